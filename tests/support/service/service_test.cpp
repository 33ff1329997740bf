/*
 * Checks the service through a real API client over servers on port 0, and by calling its handlers
 * directly. options() replaces clock, random source and probe port with fixed or counted values,
 * so tokens and dates can be compared exactly. The fixture gives each test its own Service,
 * directory and store; base() puts a server in front of the service and client() aims a client at
 * one or more of them. Tests then flip switches on service_ and look at the client's result, the
 * store and State().
 */
#include "tests/support/service/service.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "internal/api/client.h"
#include "internal/secure/pin.h"
#include "internal/store/store.h"
#include "internal/wire/config.h"
#include "platform/json/json.h"
#include "platform/primary_engine/engine.h"
#include "tests/support/https_server.h"
#include "tests/support/temp_dir.h"

namespace tovlen::testing::service {
namespace {

using namespace std::chrono_literals;

// 2026-12-31T00:00:00Z
constexpr auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1798675200));

Options options() {
  // Copies of a std::function copy its captures, so a plain int would count separately in each
  // copy; the shared pointer keeps one sequence "r1", "r2" and so on. It is atomic because server
  // threads draw from it.
  auto counter = std::make_shared<std::atomic<int>>(0);
  Options o;
  // Ports and keys differ between the routes, so a test can tell which one a configuration came
  // from.
  o.routes = {{"", 1111, "key-smart"}, {"NL", 2222, "key-nl"}};
  o.exits = {{"127.0.0.12", "NL"}};
  o.entries = "https://127.0.0.1:9/v1, https://127.0.0.1:10/v1";
  o.manifest = {.version = "1.0.1", .mac = "https://127.0.0.1:18401/dl/Tovlen.dmg"};
  o.probe_port = [] { return 2080; };
  o.random = [counter] { return "r" + std::to_string(++*counter); };
  o.now = [] { return kNow; };
  return o;
}

// One Service behind one or more bases on port 0, and a real API client over them.
class ServiceFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { TrustTestRoots(); }

  void SetUp() override {
    auto opened = store::Store::Open(dir_.path());
    ASSERT_TRUE(opened) << opened.error().text();
    store_ = std::move(*opened);
  }

  std::unique_ptr<HttpServer> base() {
    // The handler needs the port, which is known only once the server exists. The shared value is
    // filled right after construction, before the caller can learn the URL.
    auto port = std::make_shared<std::atomic<int>>(0);
    auto server = std::make_unique<HttpServer>(
        [this, port](const HttpRequest& r) { return service_.Api(r, port->load()); });
    port->store(server->port());
    return server;
  }

  // The first base becomes Base and the rest Seeds, so bases must not be empty.
  std::unique_ptr<api::Client> client(std::vector<std::string> bases) {
    auto c = std::make_unique<api::Client>();
    c->HTTP = secure::Client(secure::Settings{.pins = {Pin("root"), Pin("intermediate")}}, 10s);
    c->Store = store_.get();
    c->Base = bases.front();
    c->Seeds.assign(bases.begin() + 1, bases.end());
    c->Platform = "macos";
    c->Version = "1.0.0";
    c->Sleep = [](std::chrono::milliseconds) {};
    return c;
  }

  // Gives 0 for an error that is no api::Status, so it cannot pass for an expected HTTP status.
  static int code(const Error& e) {
    const api::Status* s = e.as<api::Status>();
    return s == nullptr ? 0 : s->Code;
  }

  Service service_{options()};
  // Members are destroyed in reverse order, so the store goes before the directory it was opened
  // in. The servers are locals of the test bodies and are gone before service_, which their
  // handlers use.
  TempDir dir_;
  std::unique_ptr<store::Store> store_;
};

TEST_F(ServiceFixture, RegistersTheDeviceAndAnswersTheAccount) {
  auto server = base();
  auto api = client({server->Url("/v1")});
  auto me = api->Me();
  ASSERT_TRUE(me) << me.error().text();
  EXPECT_EQ(me->Status, "expired");
  EXPECT_EQ(me->ExpiresAt, "2026-12-01T00:00:00Z");
  EXPECT_EQ(me->GraceUntil, "");
  // The client registered by itself on its first call, and its token is the first random value.
  EXPECT_EQ(store_->Get().Token, "r1");
  EXPECT_EQ(service_.State().registrations, 1);
  EXPECT_EQ(service_.State().devices, 1);

  std::string p = std::to_string(server->port());
  // Comparing the whole log also shows that the client registers before it asks /me, not after a
  // 401.
  std::vector<std::string> want = {"api " + p + " POST /v1/devices 200",
                                   "api " + p + " GET /v1/me 200"};
  EXPECT_EQ(service_.Log(), want);
}

// The switch answers one request 401: the client registers again, the repeat carries the new
// token, and the old token is dead from then on.
TEST_F(ServiceFixture, RejectOnceMakesTheClientRenewItsToken) {
  auto server = base();
  auto api = client({server->Url("/v1")});
  ASSERT_TRUE(api->Me());
  service_.RejectOnce();
  auto me = api->Me();
  ASSERT_TRUE(me) << me.error().text();
  // Registrations rise to 2 while devices stays 1: the client came back with the same id and
  // secret.
  EXPECT_EQ(service_.State().registrations, 2);
  EXPECT_EQ(service_.State().devices, 1);
  EXPECT_FALSE(service_.State().reject_once);
  EXPECT_EQ(store_->Get().Token, "r2");

  // The switch is already used up, so this 401 comes from the token lookup: the second
  // registration erased r1.
  HttpRequest stale{
      .method = "GET", .target = "/v1/me", .headers = {{"Authorization", "Bearer r1"}}};
  EXPECT_EQ(service_.Api(stale, server->port()).status, 401);
  HttpRequest none{.method = "GET", .target = "/v1/me"};
  EXPECT_EQ(service_.Api(none, server->port()).status, 401);
}

TEST_F(ServiceFixture, RefusesAnotherSecretForAKnownDevice) {
  auto post = [&](std::string body) {
    // No server is involved; port 1 only feeds the down check and the log line.
    return service_.Api({.method = "POST", .target = "/v1/devices", .body = std::move(body)}, 1);
  };
  EXPECT_EQ(post(R"({"deviceId":"d","deviceSecret":"s"})").status, 200);
  EXPECT_EQ(post(R"({"deviceId":"d","deviceSecret":"s"})").status, 200);
  EXPECT_EQ(post(R"({"deviceId":"d","deviceSecret":"other"})").status, 403);
  EXPECT_EQ(post(R"({"deviceId":"d"})").status, 400);
  EXPECT_EQ(post("not json").status, 400);
  // The 403 and both 400s return before the counter, so only the two accepted posts count.
  EXPECT_EQ(service_.State().registrations, 2);
}

// The configurations go through the client's own preparation: each has a probe, and both exit
// outbounds of the selector are bridged to the route's REALITY server.
TEST_F(ServiceFixture, ConfigurationsOfEachRoutePrepare) {
  auto server = base();
  auto api = client({server->Url("/v1")});
  struct Case {
    std::string route;
    int port;
    std::string key;
  };
  for (const Case& c : {Case{"", 1111, "key-smart"}, Case{"NL", 2222, "key-nl"}}) {
    SCOPED_TRACE(c.route);
    auto text = api->Config(c.route);
    ASSERT_TRUE(text) << text.error().text();
    // Counts the calls of FreePort, which hands out 4000 and then 4001; the check below wants
    // exactly two.
    int ports = 0;
    wire::Env env{.Port = 3000,
                  .Cache = (dir_ / "cache.db").string(),
                  .FreePort = [&] { return 4000 + ports++; },
                  .Secret = [] { return std::string("x"); }};
    auto prepared = wire::Prepare(*text, env);
    ASSERT_TRUE(prepared) << prepared.error().text();
    EXPECT_EQ(prepared->Probe.Port, 2080);
    EXPECT_FALSE(prepared->Probe.Username.empty());
    EXPECT_EQ(ports, 2);

    auto bridge = json::Parse(prepared->Bridge);
    ASSERT_TRUE(bridge);
    ASSERT_EQ((*bridge)["outbounds"].size(), 2u);
    for (const auto& out : (*bridge)["outbounds"]) {
      // Both exits lead to the route's one server: port 1111 for the smart route, 2222 for NL.
      EXPECT_EQ(out["settings"]["vnext"][0]["port"], c.port);
      EXPECT_EQ(out["streamSettings"]["realitySettings"]["publicKey"], c.key);
    }
    auto primary = json::Parse(prepared->Primary);
    ASSERT_TRUE(primary);
    // The service sends a "selector" in this place, so the preparation has changed its type. The
    // direct outbound is still at index 3, behind the group and the two exits.
    EXPECT_EQ((*primary)["outbounds"][0]["type"], "urltest");
    EXPECT_EQ((*primary)["outbounds"][3]["type"], "direct");
    EXPECT_EQ((*primary)["route"]["final"], "proxy");
    // The primary engine takes the whole prepared document.
    auto context = primary_engine::NewContext(nullptr);
    auto parsed = primary_engine::Parse(*context, prepared->Primary);
    EXPECT_TRUE(parsed) << parsed.error().text();
  }
  // The header's one comma-separated text ends up in the store as two URLs.
  EXPECT_EQ(store_->Get().Entries,
            (std::vector<std::string>{"https://127.0.0.1:9/v1", "https://127.0.0.1:10/v1"}));

  // No route has this code, so the service's Config() returns an empty text, which becomes a 404.
  auto unknown = api->Config("XX");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(code(unknown.error()), 404);
}

TEST_F(ServiceFixture, ConfigStatusSwitchAnswersInPlaceOfTheConfiguration) {
  auto server = base();
  auto api = client({server->Url("/v1")});
  service_.SetConfigStatus(402);
  auto refused = api->Config("");
  ASSERT_FALSE(refused);
  EXPECT_EQ(code(refused.error()), 402);
  // The words after the number are the title in the service's JSON answer.
  EXPECT_EQ(refused.error().text(), "api 402 payment required");
  service_.SetConfigStatus(0);
  EXPECT_TRUE(api->Config(""));
}

TEST_F(ServiceFixture, TheKnownCodeRedeemsOnce) {
  auto server = base();
  auto api = client({server->Url("/v1")});
  auto wrong = api->Redeem("XXXX-XXXX-XXXX");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(code(wrong.error()), 404);
  // A refused code must leave the account as it was.
  EXPECT_NE(api->Me()->Status, "active");

  ASSERT_TRUE(api->Redeem("TOVL-2026-DEMO"));
  auto me = api->Me();
  ASSERT_TRUE(me);
  EXPECT_EQ(me->Status, "active");
  // The fixed clock plus the default grant of 24 * 30 hours: 2026-12-31 and 30 days. Counting from
  // the old expiry, 2026-12-01, would give 2026-12-31 instead.
  EXPECT_EQ(me->ExpiresAt, "2027-01-30T00:00:00Z");

  auto again = api->Redeem("TOVL-2026-DEMO");
  ASSERT_FALSE(again);
  EXPECT_EQ(code(again.error()), 409);
}

TEST_F(ServiceFixture, AConfirmedMessengerLinkMakesAccessActive) {
  auto server = base();
  auto api = client({server->Url("/v1")});
  EXPECT_FALSE(service_.Confirm());  // nothing pending yet
  auto link = api->LinkTelegram();
  ASSERT_TRUE(link) << link.error().text();
  // r1 went to the registration that the client made first, so the nonce is r2.
  EXPECT_EQ(*link, "https://t.me/tovlen_bot?start=r2");
  EXPECT_EQ(service_.State().link, "pending");
  // Asking for a link grants nothing until it is confirmed.
  EXPECT_EQ(api->Me()->Status, "expired");

  EXPECT_TRUE(service_.Confirm());
  EXPECT_EQ(service_.State().link, "confirmed");
  auto me = api->Me();
  ASSERT_TRUE(me);
  EXPECT_EQ(me->Status, "active");
  EXPECT_EQ(me->ExpiresAt, "2027-01-30T00:00:00Z");
  EXPECT_FALSE(service_.Confirm());
}

// A base that is down drops the request: the client moves on and prefers the next base.
TEST_F(ServiceFixture, ADownBaseMakesTheClientFailOver) {
  auto a = base();
  auto b = base();
  auto api = client({a->Url("/v1"), b->Url("/v1")});
  service_.SetDown(a->port(), true);
  auto me = api->Me();
  ASSERT_TRUE(me) << me.error().text();
  EXPECT_EQ(store_->Get().Preferred, b->Url("/v1"));
  // Just one request: after the drop the client sent the rest to the second base without trying
  // this one again.
  EXPECT_EQ(a->requests().size(), 1u);  // the registration, dropped
  service_.SetDown(a->port(), false);
  EXPECT_TRUE(service_.State().down.empty());
}

TEST_F(ServiceFixture, EveryBaseServesTheManifest) {
  auto server = base();
  auto http = secure::Client(secure::Settings{.pins = {Pin("root"), Pin("intermediate")}}, 10s);
  // The manifest lies outside /v1 and is answered before the token check, so no token is sent.
  auto got = http->Do({.url = server->Url("/dl/desktop.json")});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->status, 200);
  // The exact text is compared, so key order matters: the keys come out sorted, not in the order
  // manifest() lists them. The unset windows URL is still sent, as an empty text.
  EXPECT_EQ(got->body,
            R"({"mac":"https://127.0.0.1:18401/dl/Tovlen.dmg","version":"1.0.1","windows":""})");
}

// The exit check's country comes from the address the connection arrives from, here through a
// real socket bound to 127.0.0.12 before it connects.
TEST_F(ServiceFixture, TheExitCountryFollowsThePeerAddress) {
  // Plain HTTP, because ask() writes its request straight to a socket.
  HttpServer whoami([this](const HttpRequest& r) { return service_.Whoami(r); },
                    ServerOptions{.tls = false});
  auto ask = [&](const char* from) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the system picks a free one and only the source address is fixed. Linux
    // lets any 127.x.x.x address be bound without setup; macOS needs an alias on the loopback
    // interface first.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<std::uint16_t>(whoami.port()));
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote), 0);
    // "Connection: close" asks the server to hang up after its answer, which ends the recv loop
    // with 0. On a connection kept open the loop would wait for more.
    std::string request = "GET /v1/whoami HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), 0);
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
      answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
  };
  std::string through = ask("127.0.0.12");
  EXPECT_TRUE(through.starts_with("HTTP/1.1 200")) << through;
  EXPECT_NE(through.find(R"({"country":"NL","ip":"127.0.0.12"})"), std::string::npos) << through;
  std::string direct = ask("127.0.0.1");
  EXPECT_TRUE(direct.starts_with("HTTP/1.1 403")) << direct;
  EXPECT_EQ(whoami.requests().back().peer, "127.0.0.1");
}

TEST_F(ServiceFixture, AdminCalls) {
  struct Case {
    std::string method, target, body;
    int status;
  };
  // The cases share one service and run in this order, so the state checked after the loop is
  // their sum; a case added here can change that JSON.
  const Case cases[] = {
      {"POST", "/access", R"({"status":"active","expiresAt":"2027-02-01T00:00:00Z"})", 200},
      {"POST", "/access", R"({"expiresAt":"x"})", 400},
      {"POST", "/access", "[1]", 400},
      {"POST", "/config-status", R"({"status":402})", 200},
      {"POST", "/config-status", R"({"status":7})", 400},
      {"POST", "/unauthorized", "", 200},
      {"POST", "/confirm", "", 409},
      {"POST", "/down", R"({"port":18402,"down":true})", 200},
      {"POST", "/down", R"({"port":18402})", 400},
      {"GET", "/reset", "", 404},
      {"POST", "/nothing", "", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    EXPECT_EQ(service_.Admin({.method = c.method, .target = c.target, .body = c.body}).status,
              c.status);
  }
  auto state = json::Parse(service_.Admin({.method = "GET", .target = "/state"}).body);
  ASSERT_TRUE(state);
  // The refused status 7 left 402 in place, and rejectOnce is still true because admin calls do
  // not pass the token check.
  EXPECT_EQ(
      json::Write(*state),
      R"({"configStatus":402,"devices":0,"down":[18402],"expiresAt":"2027-02-01T00:00:00Z",)"
      R"("link":"none","redeemed":false,"registrations":0,"rejectOnce":true,"status":"active"})");

  EXPECT_EQ(service_.Admin({.method = "POST", .target = "/reset"}).status, 200);
  Snapshot s = service_.State();
  EXPECT_EQ(s.status, "expired");
  EXPECT_EQ(s.config_status, 0);
  EXPECT_FALSE(s.reject_once);
  EXPECT_TRUE(s.down.empty());

  // A reset keeps the log, so lines from before it are still there.
  std::string log = service_.Admin({.method = "GET", .target = "/log"}).body;
  EXPECT_NE(log.find("admin POST /access 200\n"), std::string::npos) << log;
}

TEST(Query, ValuesAreDecoded) {
  struct Case {
    std::string query, name, want;
  };
  // The last case names country without an "=", which reads as empty just like an absent name. The
  // one before holds an escape with bad digits and one cut short.
  const Case cases[] = {
      {"mode=country&country=DE&caps=grpc", "country", "DE"},
      {"mode=smart&caps=grpc", "country", ""},
      {"country=A+B%26C", "country", "A B&C"},
      {"country=%zz%4", "country", "%zz%4"},
      {"a&country", "country", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryValue(c.query, c.name), c.want) << c.query;
  }
}

}  // namespace
}  // namespace tovlen::testing::service
