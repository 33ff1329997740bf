/*
 * Exercises the API client over real loopback HTTP: scripted servers act as its base addresses,
 * and ports where nothing listens act as unreachable ones. A test puts a token, entries or a
 * preferred address into the store, builds a client over those addresses and makes a call. It then
 * compares the result with the requests the servers received, the pauses the fixture recorded and
 * what the client left in the store. Store and pause list outlive a single table row, so rows that
 * depend on them reset them first. ClientTest begins with a stored token, which keeps
 * registrations out of the request counts, while RegistrationTest begins without one and uses
 * Backend to issue and check tokens.
 */
#include "internal/api/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "tests/internal/api/fixture.h"

namespace tovlen::api {
namespace {

using Ms = std::vector<std::chrono::milliseconds>;

// 0 means the error holds no Status, as when no base could be reached or a 200 answer could not be
// decoded. The tables below use 0 in that sense.
int statusOf(const Error& e) {
  const Status* s = e.as<Status>();
  return s == nullptr ? 0 : s->Code;
}

// With a token already stored, the first request a server sees is the one under test. Without it
// the client would first POST to /devices and shift the counts and recorded requests.
class ClientTest : public ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    setToken("tok");
  }
};

// ----- base list, passes and failover -----

TEST_F(ClientTest, BasesAreTriedPreferredThenBaseEntriesSeedsWithoutRepeats) {
  // Every base answers 405, so one POST walks the whole list in order.
  std::mutex mu;
  // Filled by the handlers of all three servers, hence the lock. It is declared before the servers
  // because their handlers hold references to it and to the mutex.
  std::vector<std::string> hits;
  auto named = [&](std::string name) {
    // The name is captured by value because the returned handler outlives this call's parameter.
    return [&, name](const HttpRequest&) {
      std::lock_guard lock(mu);
      hits.push_back(name);
      return HttpResponse{.status = 405};
    };
  };
  HttpServer a(named("A")), b(named("B")), c(named("C"));
  const std::string A = a.Url("/v1"), B = b.Url("/v1"), C = c.Url("/v1");
  struct Case {
    std::string preferred;
    std::vector<std::string> want;
  };
  // Base A, entries {B, A} and seeds {C, "", B} give A, B, A, C, B once the empty seed is skipped;
  // dropping repeats leaves A, B, C. With C preferred, C moves to the front and its later mention
  // is dropped.
  const Case cases[] = {{"", {"A", "B", "C"}}, {C, {"C", "A", "B"}}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.preferred);
    store_->Update([&](store::State& s) {
      s.Preferred = tc.preferred;
      s.Entries = {B, A};
    });
    hits.clear();
    auto api = client(A, {C, "", B});
    auto r = api->Redeem("X");
    ASSERT_FALSE(r);
    EXPECT_EQ(statusOf(r.error()), 405);
    EXPECT_EQ(hits, tc.want);
    EXPECT_EQ(store_->Get().Preferred, tc.preferred);  // a POST never moves Preferred
  }
}

TEST_F(ClientTest, GetPassesAndFailover) {
  using Script = std::function<HttpResponse(const HttpRequest&)>;
  auto always = [](int status) {
    return Script([=](const HttpRequest&) { return HttpResponse{.status = status, .body = "{}"}; });
  };
  // One GET against a list of bases. A GET makes up to three passes over the list, pausing 400 ms
  // and then 800 ms between them, so two pauses in a row of the table mean that all three passes
  // were used.
  struct Case {
    const char* name;
    std::vector<Script> bases;  // empty Script: a port where nothing listens
    int status;                 // of the error; 0: no Status; 200: success
    std::vector<int> requests;  // per base
    Ms pauses;
    int preferred;  // index of the base Preferred ends at, -1 for unchanged
  };
  // An unreachable base or a 405 sends the GET on to the next base, and a pass that runs out of
  // bases is followed by a pause. A 503 ends the pass at once, so the 200 behind it is not
  // reached: three requests to the first base, none to the second. A 404 is final, with no pause
  // and no further base. Preferred moves to the base that gave the 503, 404 or 200, but only where
  // the list has more than one.
  const Case cases[] = {
      {"no base answers", {{}, {}}, 0, {0, 0}, {400ms, 800ms}, -1},
      {"503 ends each pass; the last pass returns it",
       {always(503), always(200)},
       503,
       {3, 0},
       {400ms, 800ms},
       0},
      {"unreachable then 404", {{}, always(404), always(200)}, 404, {0, 1, 0}, {}, 1},
      {"only base answers 405", {always(405)}, 405, {3}, {400ms, 800ms}, -1},
      {"503 once then 200",
       {Sequence({{.status = 503}, {.status = 200, .body = "{}"}})},
       200,
       {2},
       {400ms},
       -1},
      {"unreachable then 200", {{}, always(200)}, 200, {0, 1}, {}, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Both carry over from the previous row. A leftover Preferred would put that row's address at
    // the head of this row's list.
    sleeps_.clear();
    store_->Update([](store::State& s) { s.Preferred.clear(); });
    std::vector<std::unique_ptr<HttpServer>> servers;
    std::vector<std::unique_ptr<testing::ClosedPort>> closed;
    std::vector<std::string> urls;
    for (const auto& script : tc.bases) {
      if (script) {
        servers.push_back(std::make_unique<HttpServer>(script));
        urls.push_back(servers.back()->Url("/v1"));
      } else {
        // The null entry keeps servers lined up with tc.bases and tc.requests, so the count below
        // can use one index for all three; a closed port counts as 0 requests.
        servers.push_back(nullptr);
        closed.push_back(std::make_unique<testing::ClosedPort>());
        urls.push_back(closed.back()->Url("/v1"));
      }
    }
    auto api = client(urls[0], std::vector<std::string>(urls.begin() + 1, urls.end()));
    auto r = api->Me();
    if (tc.status == 200) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(statusOf(r.error()), tc.status) << r.error().text();
    }
    for (std::size_t i = 0; i < servers.size(); ++i) {
      int n = servers[i] ? static_cast<int>(servers[i]->requests().size()) : 0;
      EXPECT_EQ(n, tc.requests[i]) << "base " << i;
    }
    EXPECT_EQ(sleeps(), tc.pauses);
    // For -1 the expected value is the empty string, because Preferred was cleared before the
    // call.
    EXPECT_EQ(store_->Get().Preferred, tc.preferred < 0 ? "" : urls[tc.preferred]);
  }
}

// Having no address does not shorten a GET: it still goes through its three passes and both pauses
// before it fails.
TEST_F(ClientTest, EmptyBaseListIsNoAddressAfterThePauses) {
  auto api = client("");
  auto r = api->Me();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "api: no address");
  EXPECT_EQ(sleeps(), (Ms{400ms, 800ms}));
  auto post = api->Redeem("X");
  ASSERT_FALSE(post);
  EXPECT_EQ(post.error().text(), "api: no address");
  // Still the two pauses of the GET above: the POST failed at once and added none.
  EXPECT_EQ(sleeps().size(), 2u);
}

// Unlike a GET, a redeem that cannot connect is not offered to the next base and not repeated
// after a pause. The second server would answer 200, so its empty request list proves the stop.
TEST_F(ClientTest, PostStopsAtTheFirstUnreachableBase) {
  testing::ClosedPort closed;
  HttpServer second(Sequence({{.status = 200}}));
  auto api = client(closed.Url("/v1"), {second.Url("/v1")});
  auto r = api->Redeem("X");
  ASSERT_FALSE(r);
  EXPECT_EQ(statusOf(r.error()), 0);
  EXPECT_TRUE(second.requests().empty());
  EXPECT_TRUE(sleeps().empty());
}

// These two answers are the ones shown to let a redeem go on to another base. The second base
// succeeds, yet Preferred stays empty, where a GET would have moved it.
TEST_F(ClientTest, PostMovesOnAfter405And413) {
  for (int status : {405, 413}) {
    SCOPED_TRACE(status);
    HttpServer first(Sequence({{.status = status, .body = R"({"title":"no"})"}}));
    HttpServer second(Sequence({{.status = 200}}));
    auto api = client(first.Url("/v1"), {second.Url("/v1")});
    EXPECT_TRUE(api->Redeem("X"));
    EXPECT_EQ(second.requests().size(), 1u);
    EXPECT_EQ(store_->Get().Preferred, "");
  }
}

TEST_F(ClientTest, SingleBaseNeverWritesPreferred) {
  HttpServer only(Sequence({{.status = 200, .body = "{}"}}));
  auto api = client(only.Url("/v1"));
  ASSERT_TRUE(api->Me());
  EXPECT_EQ(store_->Get().Preferred, "");
}

TEST_F(ClientTest, StatusCarriesTheTitle) {
  // The member is spelled "Title" here and "title" elsewhere; both are found, so the lookup
  // ignores case.
  HttpServer server(Sequence({{.status = 402, .body = R"({"Title":"Payment required","x":1})"}}));
  auto r = client(server.Url("/v1"))->Me();
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().as<Status>(), nullptr);
  EXPECT_EQ(r.error().as<Status>()->Title, "Payment required");
  EXPECT_EQ(r.error().text(), "api 402 Payment required");
  // The text is built as "api", code and title, so an empty title leaves a trailing space.
  EXPECT_EQ((Status{.Code = 500, .Title = ""}).Error().text(), "api 500 ");
  EXPECT_EQ(title("not json"), "");
  EXPECT_EQ(title(R"({"title":5})"), "");
  EXPECT_EQ(title(""), "");
}

TEST_F(ClientTest, LongAnswerIsCutAt4MiBWithoutError) {
  // One MiB over the limit. The client keeps 4 * 1024 * 1024 = 4194304 bytes and still reports
  // success, so a caller cannot tell from the result that the text was cut.
  const std::string big(5 * 1024 * 1024, 'c');
  HttpServer server([&](const HttpRequest&) { return HttpResponse{.body = big}; });
  auto r = client(server.Url("/v1"))->Config("");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->size(), 4194304u);
}

TEST_F(ClientTest, RequestHeadersAndUrl) {
  // One scripted answer serves both calls: Me accepts an object without a subscription, and
  // LinkTelegram reads the url from it.
  HttpServer server(Sequence({{.status = 200, .body = R"({"url":"https://t.me/x"})"}}));
  auto api = client(server.Url("/v1"));
  ASSERT_TRUE(api->Me());
  ASSERT_TRUE(api->LinkTelegram());
  auto got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].target, "/v1/me");
  EXPECT_EQ(got[0].Header("Accept"), "application/json");
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer tok");
  EXPECT_FALSE(got[0].Has("Content-Type"));
  EXPECT_EQ(got[1].method, "POST");
  EXPECT_EQ(got[1].target, "/v1/link/telegram");
  EXPECT_EQ(got[1].Header("Content-Type"), "application/json");
  // An operation without parameters still sends an empty JSON object, not an empty body.
  EXPECT_EQ(got[1].body, "{}");
}

// ----- registration and renewal -----

class RegistrationTest : public ApiFixture {};

// A backend for one base: "/devices" hands out tokens from `tokens` in turn; the other paths
// answer 200 with "{}" for a token in `good`, and 401 otherwise.
struct Backend {
  // Must hold at least one answer: size() - 1 wraps round for an empty vector, and the index below
  // would then be out of range.
  std::vector<HttpResponse> tokens;
  std::vector<std::string> good;
  // Guards next, since the server may run the handler for several requests at once. The two
  // vectors are filled in before the server starts.
  std::mutex mu;
  std::size_t next = 0;

  HttpResponse operator()(const HttpRequest& r) {
    std::lock_guard lock(mu);
    if (r.target.ends_with("/devices")) {
      // Once the list is used up its last answer repeats: with one entry the index is min(0, 0),
      // then min(1, 0), and so on.
      return tokens[std::min(next++, tokens.size() - 1)];
    }
    for (const auto& t : good) {
      if (r.Header("Authorization") == "Bearer " + t) {
        return {.status = 200, .body = "{}"};
      }
    }
    return {.status = 401, .body = R"({"title":"unauthorized"})"};
  }
};

// The token is pasted in without escaping, so it must not contain quotes or backslashes. The extra
// member checks that unknown ones are ignored.
HttpResponse tokenAnswer(std::string token) {
  return {.status = 200, .body = R"({"token":")" + token + R"(","other":1})"};
}

TEST_F(RegistrationTest, FirstRequestRegistersTheDevice) {
  // Backend holds a mutex and cannot be copied, so the handler captures a shared pointer to it
  // instead.
  auto backend = std::make_shared<Backend>();
  backend->tokens = {tokenAnswer("fresh")};
  backend->good = {"fresh"};
  HttpServer server([backend](const HttpRequest& r) { return (*backend)(r); });
  testing::ClosedPort closed;
  // Two bases: the registration fails over and moves Preferred.
  auto api = client(closed.Url("/v1"), {server.Url("/v1")});
  ASSERT_TRUE(api->Me());

  auto got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  // Read after the call, so it holds the device identity and the token that the client used and
  // stored.
  const store::State state = store_->Get();
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/v1/devices");
  EXPECT_FALSE(got[0].Has("Authorization"));
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  // Compared as whole text, so the order of the members and the absence of spaces are checked too.
  EXPECT_EQ(got[0].body, R"({"appVersion":"1.0.0","deviceId":")" + state.DeviceID +
                             R"(","deviceSecret":")" + state.DeviceSecret +
                             R"(","platform":"macos"})");
  EXPECT_EQ(got[1].target, "/v1/me");
  EXPECT_EQ(got[1].Header("Authorization"), "Bearer fresh");
  EXPECT_EQ(state.Token, "fresh");
  // The closed base came first, so a registration, unlike a redeem, goes on past an unreachable
  // base.
  EXPECT_EQ(state.Preferred, server.Url("/v1"));
}

TEST_F(RegistrationTest, A401RenewsTheTokenOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> good;
    int status;  // 0: success
    int registrations;
  };
  const Case cases[] = {
      {"the repeat succeeds", {"new"}, 0, 1},
      {"a second 401 is the result", {}, 401, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The previous row leaves "new" in the store; without this reset the first request would not
    // be refused as stale.
    setToken("old");
    auto backend = std::make_shared<Backend>();
    backend->tokens = {tokenAnswer("new")};
    backend->good = tc.good;
    HttpServer server([backend](const HttpRequest& r) { return (*backend)(r); });
    auto r = client(server.Url("/v1"))->Redeem("CODE-1");
    if (tc.status == 0) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(statusOf(r.error()), tc.status);
    }
    auto redeems = to(server, "/v1/codes/redeem");
    // The order is redeem with "old", 401, registration, redeem with "new". A second 401 ends it
    // there and becomes the result, with no further registration. The POST body is sent again
    // unchanged.
    ASSERT_EQ(redeems.size(), 2u);
    EXPECT_EQ(redeems[0].Header("Authorization"), "Bearer old");
    EXPECT_EQ(redeems[1].Header("Authorization"), "Bearer new");
    EXPECT_EQ(redeems[1].body, R"({"code":"CODE-1"})");
    EXPECT_EQ(static_cast<int>(to(server, "/v1/devices").size()), tc.registrations);
    // The new token is kept even when the repeated request was refused.
    EXPECT_EQ(store_->Get().Token, "new");
  }
}

TEST_F(RegistrationTest, RegistrationWithoutATokenSendsNothingFurther) {
  struct Case {
    const char* name;
    HttpResponse answer;
    std::string text;
    int status;
  };
  const Case cases[] = {
      {"empty object", {.status = 200, .body = "{}"}, "api: no token in the answer", 0},
      {"not JSON", {.status = 200, .body = "<html>"}, "api: no token in the answer", 0},
      {"empty token", {.status = 200, .body = R"({"token":""})"}, "api: no token in the answer", 0},
      {"refused", {.status = 402, .body = R"({"title":"pay"})"}, "api 402 pay", 402},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // With nothing stored, registration comes before the first Me. With "old" stored, Me goes out
    // first and its 401 triggers the registration, because the backend's good list is empty.
    for (const std::string& stored : {std::string(), std::string("old")}) {
      SCOPED_TRACE(stored);
      setToken(stored);
      auto backend = std::make_shared<Backend>();
      backend->tokens = {tc.answer};
      HttpServer server([backend](const HttpRequest& r) { return (*backend)(r); });
      auto r = client(server.Url("/v1"))->Me();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), tc.text);
      EXPECT_EQ(statusOf(r.error()), tc.status);
      // Only the request with the stale token went out, never one after the registration.
      EXPECT_EQ(to(server, "/v1/me").size(), stored.empty() ? 0u : 1u);
      // A failed registration leaves the store as it was: the old token is neither cleared nor
      // replaced by an empty one.
      EXPECT_EQ(store_->Get().Token, stored);
    }
  }
}

TEST_F(RegistrationTest, SecretsStayOutOfErrorTexts) {
  setToken("secret-token-value");
  // Me gets the 401 and the registration that follows gets the 500, so both the token and the
  // device secret have been sent by the time the error text is made.
  HttpServer server(Sequence({{.status = 401}, {.status = 500}}));
  auto r = client(server.Url("/v1"))->Me();
  ASSERT_FALSE(r);
  const store::State state = store_->Get();
  EXPECT_EQ(r.error().text().find("secret-token-value"), std::string::npos);
  EXPECT_EQ(r.error().text().find(state.DeviceSecret), std::string::npos);
}

// ----- operations -----

class OperationsTest : public ClientTest {};

TEST_F(OperationsTest, ConfigPaths) {
  struct Case {
    std::string route, target;
  };
  // An empty route asks for the smart mode, and anything else is sent as a country. In the last
  // row the space becomes +, & and / become %26 and %2F, é becomes its two UTF-8 bytes %C3%A9, and
  // ~ - _ . stay as they are.
  const Case cases[] = {
      {"", "/v1/config?mode=smart&caps=grpc"},
      {"DE", "/v1/config?mode=country&country=DE&caps=grpc"},
      {"a b&c/é~-_.", "/v1/config?mode=country&country=a+b%26c%2F%C3%A9~-_.&caps=grpc"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.route);
    HttpServer server(Sequence({{.status = 200, .body = "config text"}}));
    auto r = client(server.Url("/v1"))->Config(tc.route);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, "config text");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, tc.target);
  }
}

TEST_F(OperationsTest, ConfigLearnsEntries) {
  const std::vector<std::string> earlier = {"https://old.example/v1"};
  std::string ten;
  std::vector<std::string> first_eight;
  for (int i = 0; i < 10; ++i) {
    std::string u = "https://h" + std::to_string(i) + ".example/v1";
    ten += (i ? "," : "") + u;
    if (i < 8) {
      first_eight.push_back(u);
    }
  }
  struct Case {
    const char* name;
    int status;
    // Optional, to tell a missing header from one that is present but empty; both must leave the
    // stored entries alone.
    std::optional<std::string> header;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"trimmed parts",
       200,
       " https://a.example/v1 ,\thttps://b.example/v1\t",
       {"https://a.example/v1", "https://b.example/v1"}},
      {"at most eight", 200, ten, first_eight},
      {"wrong forms dropped",
       200,
       "http://a.example/v1,https://b.example/v2,https://c.example/v1/,HTTPS://d.example/v1,"
       "https://e.example/v1",
       {"https://e.example/v1"}},
      {"repeats kept",
       200,
       "https://a.example/v1,https://a.example/v1",
       {"https://a.example/v1", "https://a.example/v1"}},
      {"no header", 200, std::nullopt, earlier},
      {"empty header", 200, "", earlier},
      {"nothing usable", 200, "http://a.example/v1, ,", earlier},
      {"not a success", 402, "https://a.example/v1", earlier},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    store_->Update([&](store::State& s) { s.Entries = earlier; });
    HttpResponse answer{.status = tc.status, .body = "cfg"};
    if (tc.header) {
      answer.headers.emplace_back("x-api-entries", *tc.header);
    }
    HttpServer server(Sequence({answer}));
    auto r = client(server.Url("/v1"))->Config("");
    EXPECT_EQ(r.has_value(), tc.status == 200);
    EXPECT_EQ(store_->Get().Entries, tc.want);
  }
}

TEST_F(OperationsTest, RepeatedEntryIsTriedOnce) {
  std::atomic<int> hits{0};
  HttpServer server([&](const HttpRequest&) {
    ++hits;
    return HttpResponse{.status = 405};
  });
  // The same address now stands in the list four times: as base, as seed and as two entries. The
  // 405 matters, because it is an answer that sends a redeem on, so any repeat left in the list
  // would raise the count.
  store_->Update([&](store::State& s) { s.Entries = {server.Url("/v1"), server.Url("/v1")}; });
  auto r = client(server.Url("/v1"), {server.Url("/v1")})->Redeem("X");
  ASSERT_FALSE(r);
  EXPECT_EQ(hits.load(), 1);
}

TEST_F(OperationsTest, MeDecodesTheAccount) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    api::Me want;
  };
  // Null or absent members decode to empty strings, and a missing or null subscription is still a
  // success with an empty account. A member of the wrong type fails the whole call. Dates are
  // passed through as text: "2030-01-09" comes back without a time added.
  const Case cases[] = {
      {"active, null and absent",
       R"({"subscription":{"status":"active","expiresAt":null},"x":[1]})",
       true,
       {"active", "", ""}},
      {"all members",
       R"({"Subscription":{"status":"grace","expiresAt":"2030-01-02T00:00:00Z","graceUntil":"2030-01-09"}})",
       true,
       {"grace", "2030-01-02T00:00:00Z", "2030-01-09"}},
      {"no subscription", R"({"other":true})", true, {}},
      {"null subscription", R"({"subscription":null})", true, {}},
      {"not JSON", "<html>", false, {}},
      {"expiresAt of another type", R"({"subscription":{"expiresAt":5}})", false, {}},
      {"subscription of another type", R"({"subscription":"active"})", false, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HttpServer server(Sequence({{.status = 200, .body = tc.body}}));
    auto r = client(server.Url("/v1"))->Me();
    if (tc.ok) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->Status, tc.want.Status);
      EXPECT_EQ(r->ExpiresAt, tc.want.ExpiresAt);
      EXPECT_EQ(r->GraceUntil, tc.want.GraceUntil);
    } else {
      ASSERT_FALSE(r);
      // The HTTP answer was a 200, so a decoding failure must not look like a refusal by the
      // service.
      EXPECT_EQ(r.error().as<Status>(), nullptr);
    }
  }
}

// Success is decided by the status alone; the body may be empty or not JSON at all.
TEST_F(OperationsTest, RedeemTakesAnySuccess) {
  for (const char* body : {"", "whatever", R"({"ok":true})"}) {
    SCOPED_TRACE(body);
    HttpServer server(Sequence({{.status = 204, .body = body}}));
    auto r = client(server.Url("/v1"))->Redeem("AB<&>-1");
    EXPECT_TRUE(r) << r.error().text();
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/v1/codes/redeem");
    EXPECT_EQ(server.requests()[0].body, R"({"code":"AB\u003c\u0026\u003e-1"})");
  }
}

TEST_F(OperationsTest, LinkTelegram) {
  struct Case {
    std::string body;
    bool ok;
    std::string want;
  };
  // An answer without a url is a success with an empty string, so callers have to check for that
  // themselves; only text that is not JSON makes the call fail.
  const Case cases[] = {
      {R"({"url":"https://t.me/bot?start=x","other":1})", true, "https://t.me/bot?start=x"},
      {R"({"other":1})", true, ""},
      {"nope", false, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    HttpServer server(Sequence({{.status = 200, .body = tc.body}}));
    auto r = client(server.Url("/v1"))->LinkTelegram();
    ASSERT_EQ(r.has_value(), tc.ok);
    if (tc.ok) {
      EXPECT_EQ(*r, tc.want);
    }
  }
}

}  // namespace
}  // namespace tovlen::api
