#include "internal/secure/pin.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "deploy/values.h"
#include "tests/support/https_server.h"

namespace tovlen::secure {
namespace {

using namespace std::chrono_literals;
using testing::Cert;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpServer;
using testing::Pin;

constexpr std::string_view kPinError = "certificate chain does not end at a pinned root";

HttpResponse ok(const HttpRequest&) {
  return {.status = 200, .body = "hello"};
}

Settings pins(std::string_view a,
              std::string_view b = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=") {
  return Settings{.pins = {std::string(a), std::string(b)}};
}

class PinTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::TrustTestRoots(); }
};

TEST_F(PinTest, DeployedPinsAreThoseOfTheTestPki) {
  EXPECT_EQ(deploy::kPin1, Pin("root"));
  EXPECT_EQ(deploy::kPin2, Pin("intermediate"));
  Settings tls = TLS();
  EXPECT_EQ(tls.pins[0], deploy::kPin1);
  EXPECT_EQ(tls.pins[1], deploy::kPin2);
}

TEST_F(PinTest, PinnedKeyAnywhereInTheVerifiedChain) {
  struct Case {
    const char* name;
    Cert cert;
    Settings tls;
    bool host_localhost;
    bool accepted;
  };
  const Case cases[] = {
      {"deployed pins", Cert::Pinned, TLS(), false, true},
      {"pin on the root", Cert::Pinned, pins(Pin("root")), false, true},
      {"pin on the intermediate", Cert::Pinned, pins(Pin("intermediate")), false, true},
      {"pin on the leaf", Cert::Pinned, pins(Pin("leaf")), false, true},
      {"second pin matches", Cert::Pinned, pins("x", Pin("root")), false, true},
      {"by host name", Cert::Pinned, TLS(), true, true},
      {"trusted but unpinned chain", Cert::Unpinned, TLS(), false, false},
      {"pin of another trusted root", Cert::Pinned, pins(Pin("other-root")), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server(ok, {.cert = c.cert});
    auto client = Client(c.tls, 5s);
    std::string url = server.Url("/x");
    if (c.host_localhost) {
      url = "https://localhost:" + std::to_string(server.port()) + "/x";
    }
    auto r = client->Do({.url = url});
    if (c.accepted) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "hello");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), kPinError);
      EXPECT_TRUE(server.requests().empty());
    }
  }
}

TEST_F(PinTest, NormalVerificationStaysOn) {
  // Only the other root is trusted now: a pin on the server's own leaf does not help.
  ::setenv("SSL_CERT_FILE", testing::PkiFile("other-root.pem").c_str(), 1);
  HttpServer server(ok);
  auto r = Client(pins(Pin("leaf"), Pin("root")), 5s)->Do({.url = server.Url("/x")});
  testing::TrustTestRoots();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text(), kPinError);
  EXPECT_TRUE(r.error().text().starts_with("secure: ")) << r.error().text();
  EXPECT_TRUE(server.requests().empty());
}

// Proves that the legacy server really speaks TLS 1.1, so its refusal below is the client's.
bool handshakeAtMostTls11(int port) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
  SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    ok = SSL_connect(ssl) == 1 && SSL_version(ssl) == TLS1_1_VERSION;
    SSL_free(ssl);
  }
  ::close(fd);
  SSL_CTX_free(ctx);
  return ok;
}

TEST_F(PinTest, ServerOfferingAtMostTls11IsRefused) {
  HttpServer server(ok, {.legacy = true});
  ASSERT_TRUE(handshakeAtMostTls11(server.port()));
  auto r = Client(5s)->Do({.url = server.Url("/x")});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text(), kPinError);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(PinTest, TimeOutBoundsTheWholeRequest) {
  struct Case {
    const char* name;
    HttpResponse response;
  };
  const Case cases[] = {
      {"answer comes too late", {.status = 200, .body = "late", .delay = 60s}},
      {"body trickles past the time-out",
       {.status = 200, .body = std::string(1000, 'x'), .trickle = 50ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server([&](const HttpRequest&) { return c.response; });
    auto r = Client(400ms)->Do({.url = server.Url("/slow")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "secure: timed out");
  }
}

TEST_F(PinTest, TimeOutBoundsTheHandshake) {
  // A server without TLS never answers the client's hello.
  HttpServer silent(ok, {.tls = false});
  std::string url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/x";
  auto r = Client(400ms)->Do({.url = url});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "secure: timed out");
}

TEST_F(PinTest, BodyLimitCutsWithoutError) {
  const std::string big(5 * 1024 * 1024, 'b');
  HttpServer server([&](const HttpRequest&) { return HttpResponse{.body = big}; });
  auto client = Client(10s);
  auto cut = client->Do({.url = server.Url("/big"), .max_body = 4194304});
  ASSERT_TRUE(cut) << cut.error().text();
  EXPECT_EQ(cut->status, 200);
  EXPECT_EQ(cut->body.size(), 4194304u);
  auto whole = client->Do({.url = server.Url("/big")});
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(whole->body.size(), big.size());
}

// A reader that has what it needs ends the exchange; the rest of the body is never read.
TEST_F(PinTest, EnoughEndsTheBodyEarlyWithoutError) {
  HttpServer server([](const HttpRequest&) {
    return HttpResponse{.status = 403, .body = "abcdefghij", .trickle = 50ms};
  });
  std::vector<int> statuses;
  auto r = Client(5s)->Do({.url = server.Url("/x"), .enough = [&](int status, std::string_view b) {
                             statuses.push_back(status);
                             return b.size() >= 3;
                           }});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, "abc");
  ASSERT_FALSE(statuses.empty());
  EXPECT_TRUE(std::ranges::all_of(statuses, [](int s) { return s == 403; }));
}

// With keep_partial an answer whose body breaks off still counts; without, it is an error.
// An answer that never came is an error either way.
TEST_F(PinTest, KeepPartialTakesAnAnswerWhoseBodyBrokeOff) {
  HttpServer trickle([](const HttpRequest&) {
    return HttpResponse{.status = 200, .body = std::string(1000, 'x'), .trickle = 50ms};
  });
  auto partial = Client(400ms)->Do({.url = trickle.Url("/x"), .keep_partial = true});
  ASSERT_TRUE(partial) << partial.error().text();
  EXPECT_EQ(partial->status, 200);
  EXPECT_LT(partial->body.size(), 1000u);
  auto strict = Client(400ms)->Do({.url = trickle.Url("/x")});
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().text(), "secure: timed out");

  HttpServer late([](const HttpRequest&) { return HttpResponse{.body = "late", .delay = 60s}; });
  auto none = Client(400ms)->Do({.url = late.Url("/x"), .keep_partial = true});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "secure: timed out");
}

TEST_F(PinTest, SendsTheRequestAsGivenAndReadsTheAnswer) {
  HttpServer server([](const HttpRequest&) {
    return HttpResponse{.status = 404, .headers = {{"X-Api-Entries", "a, b"}}, .body = "{}"};
  });
  auto r =
      Client(5s)->Do({.method = "POST",
                      .url = server.Url("/v1/codes/redeem?q=1"),
                      .headers = {{"Accept", "application/json"}, {"Authorization", "Bearer t"}},
                      .body = R"({"code":"A-B"})"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "{}");
  EXPECT_EQ(r->Header("x-api-entries"), "a, b");
  EXPECT_EQ(r->Header("X-Missing"), "");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& got = requests[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/v1/codes/redeem?q=1");
  EXPECT_EQ(got.body, R"({"code":"A-B"})");
  EXPECT_EQ(got.Header("Accept"), "application/json");
  EXPECT_EQ(got.Header("Authorization"), "Bearer t");
  EXPECT_FALSE(got.Has("Expect"));
}

TEST_F(PinTest, KeepsConnectionsAliveWithoutAProxy) {
  HttpServer server(ok);
  auto client = Client(5s);
  for (int i = 0; i < 3; ++i) {
    auto r = client->Do({.url = server.Url("/x")});
    ASSERT_TRUE(r) << r.error().text();
  }
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(PinTest, RedirectsAreFollowedToHttpsOnly) {
  HttpServer plain(ok, {.tls = false});
  HttpServer secure_target(ok);
  HttpServer to_plain([&](const HttpRequest&) {
    return HttpResponse{.status = 302, .headers = {{"Location", plain.Url("/x")}}};
  });
  HttpServer to_https([&](const HttpRequest&) {
    return HttpResponse{.status = 302, .headers = {{"Location", secure_target.Url("/y")}}};
  });
  auto client = Client(5s);

  auto refused = client->Do({.url = to_plain.Url("/")});
  EXPECT_FALSE(refused);
  EXPECT_TRUE(plain.requests().empty());

  auto followed = client->Do({.url = to_https.Url("/")});
  ASSERT_TRUE(followed) << followed.error().text();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "hello");
  ASSERT_EQ(secure_target.requests().size(), 1u);
  EXPECT_EQ(secure_target.requests()[0].target, "/y");

  // A plain-HTTP URL is not fetched at all.
  EXPECT_FALSE(client->Do({.url = plain.Url("/x")}));
  EXPECT_TRUE(plain.requests().empty());
}

TEST_F(PinTest, RefusedConnectionIsAnError) {
  testing::ClosedPort closed;
  auto r = Client(5s)->Do({.url = closed.Url("/x")});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("secure: ")) << r.error().text();
}

TEST_F(PinTest, NoProxyIsTakenFromTheEnvironment) {
  testing::ConnectProxy proxy;
  HttpServer server(ok);
  const std::string url = "http://127.0.0.1:" + std::to_string(proxy.port());
  const char* names[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
  for (const char* name : names) {
    ::setenv(name, url.c_str(), 1);
  }
  auto r = Client(5s)->Do({.url = server.Url("/x")});
  for (const char* name : names) {
    ::unsetenv(name);
  }
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(proxy.requests(), 0);
  EXPECT_EQ(server.requests().size(), 1u);
}

std::string basic(std::string_view credentials) {
  std::string out(4 * ((credentials.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                  reinterpret_cast<const unsigned char*>(credentials.data()),
                  static_cast<int>(credentials.size()));
  return "Basic " + out;
}

TEST_F(PinTest, ProxiedClientOpensANewTunnelPerRequestWithTheCredentials) {
  testing::ConnectProxy proxy;
  HttpServer server(ok);
  // Characters that would need escaping in a URL go through unchanged.
  Proxy through{
      .host = "127.0.0.1", .port = proxy.port(), .username = "u@s:er", .password = "p/w@:%"};
  auto client = Client(5s, through);
  for (int i = 0; i < 2; ++i) {
    auto r = client->Do({.url = server.Url("/v1/whoami")});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello");
  }
  auto tunnels = proxy.tunnels();
  ASSERT_EQ(tunnels.size(), 2u);
  for (const auto& t : tunnels) {
    EXPECT_EQ(t.target, "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(t.authorization, basic("u@s:er:p/w@:%"));
  }
  EXPECT_EQ(server.connections(), 2);
}

// Hosts that the environment exempts from proxies still go through the given proxy.
TEST_F(PinTest, ProxiedClientIgnoresTheEnvironmentsExemptions) {
  testing::ConnectProxy proxy;
  HttpServer server(ok);
  const char* names[] = {"NO_PROXY", "no_proxy"};
  for (const char* name : names) {
    ::setenv(name, "*", 1);
  }
  auto r = Client(5s, Proxy{.host = "127.0.0.1", .port = proxy.port()})
               ->Do({.url = server.Url("/v1/whoami")});
  for (const char* name : names) {
    ::unsetenv(name);
  }
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(proxy.tunnels().size(), 1u);
}

TEST_F(PinTest, PinnedKeyCheckRunsThroughTheTunnel) {
  testing::ConnectProxy proxy;
  HttpServer server(ok, {.cert = Cert::Unpinned});
  auto r =
      Client(5s, Proxy{.host = "127.0.0.1", .port = proxy.port()})->Do({.url = server.Url("/x")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kPinError);
  EXPECT_EQ(proxy.tunnels().size(), 1u);
}

}  // namespace
}  // namespace tovlen::secure
