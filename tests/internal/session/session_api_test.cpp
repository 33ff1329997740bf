// The Session's account operations against the real API client and a stand-in backend over TLS
// on loopback; the engine functions are fakes.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/session/api_backend.h"
#include "internal/session/session.h"
#include "tests/support/call_log.h"
#include "tests/support/fake_session_deps.h"
#include "tests/support/https_server.h"
#include "tests/support/temp_dir.h"

namespace tovlen::session {
namespace {

using testing::HttpRequest;
using testing::HttpResponse;

// The backend's account: what "/me" answers, changed by the test and by "/codes/redeem".
struct Account {
  std::mutex mu;  // guards everything below
  std::string status = "none";
  int meStatus = 200;
  int redeemStatus = 200;
  int linkStatus = 200;
  int mes = 0;
  // -1 never matches, because the count is raised to 1 before it is first compared.
  int activateAfterMes = -1;  // "/me" flips to "active" after this many answers
};

class SessionApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::TrustTestRoots(); }

  SessionApiTest() : server_([this](const HttpRequest& r) { return answer(r); }) {}

  void SetUp() override {
    store_ = std::move(*store::Store::Open(dir_.path()));
    client_ = std::make_unique<api::Client>();
    client_->HTTP =
        secure::Client(secure::Settings{{testing::Pin("root"), testing::Pin("intermediate")}},
                       std::chrono::seconds(10));
    client_->Store = store_.get();
    client_->Base = server_.Url("/v1");
    client_->Platform = "macos";
    client_->Version = "1.0.0";
    client_->Sleep = [](std::chrono::milliseconds) {};
    backend_ = std::make_unique<ApiBackend>(*client_);
    deps_ = std::make_unique<testing::FakeDeps>(log_, *store_);
    auto d = deps_->Make();
    // Only the account calls go to the real client. The swap has to come before Session::New,
    // which takes the dependencies over.
    d.API = backend_.get();
    session_ = Session::New(std::move(d));
  }

  // The server calls this for each request. The lock makes an answer and its change to the account
  // one step for the test's thread, which alters the same fields.
  HttpResponse answer(const HttpRequest& r) {
    std::lock_guard lock(account_.mu);
    // Registration is answered ahead of the token check, since a new device has no token to send.
    // The targets below need exactly "Bearer tok" or get 401.
    if (r.target == "/v1/devices") {
      return {.status = 200, .body = R"({"token":"tok"})"};
    }
    if (r.Header("Authorization") != "Bearer tok") {
      return {.status = 401, .body = R"({"title":"who"})"};
    }
    if (r.target == "/v1/me") {
      if (account_.meStatus != 200) {
        return {.status = account_.meStatus, .body = R"({"title":"no"})"};
      }
      // With activateAfterMes = 3 the answers say "none", "none", "active": the flip comes before
      // the body is built, so the third answer already carries it. Refused answers return earlier
      // and are not counted.
      if (++account_.mes == account_.activateAfterMes) {
        account_.status = "active";
      }
      return {.status = 200,
              .body = R"({"subscription":{"status":")" + account_.status +
                      R"(","expiresAt":"2027-02-01T00:00:00Z","graceUntil":null}})"};
    }
    if (r.target == "/v1/codes/redeem") {
      // The account turns active before the reply goes out, so the refresh that follows a taken
      // code finds it.
      if (account_.redeemStatus == 200) {
        account_.status = "active";
      }
      return {.status = account_.redeemStatus, .body = "{}"};
    }
    if (r.target == "/v1/link/telegram") {
      return {.status = account_.linkStatus, .body = R"({"url":"https://t.me/bot?start=abc"})"};
    }
    return {.status = 404};
  }

  // A running poller holds a reference to the session beside the fixture's own, so the count falls
  // to 1 only when polling has ended.
  void waitPollingEnded() {
    while (session_.use_count() > 1) {
      std::this_thread::yield();
    }
  }

  testing::TempDir dir_;
  Account account_;
  // Stays below account_: its handler reads the account, so it must be built after it and
  // destroyed before it.
  testing::HttpServer server_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<api::Client> client_;
  std::unique_ptr<ApiBackend> backend_;
  testing::CallLog log_;
  std::unique_ptr<testing::FakeDeps> deps_;
  std::shared_ptr<Session> session_;
};

TEST_F(SessionApiTest, RefreshRegistersAndReadsTheAccount) {
  session_->Refresh();
  EXPECT_EQ(session_->View().Access, "none");
  EXPECT_EQ(session_->View().ExpiresAt, "2027-02-01T00:00:00Z");
  EXPECT_EQ(store_->Get().Token, "tok");
}

// The order of the cases matters: the last one leaves "bridge", which the good answer at the end
// must keep. Ending on 402 would leave "access", which a good answer clears.
TEST_F(SessionApiTest, RefreshProblemsFollowTheAnswers) {
  for (const auto& [status, problem] :
       {std::pair{402, "access"}, {503, "bridge"}, {404, "bridge"}}) {
    {
      // The lock ends with this block, before Refresh. Holding it longer would block answer(),
      // which needs the same mutex, while Refresh waits for that answer.
      std::lock_guard lock(account_.mu);
      account_.meStatus = status;
    }
    session_->Refresh();
    EXPECT_EQ(session_->View().Problem, problem) << status;
    EXPECT_EQ(session_->View().Access, "unknown") << status;
  }
  {
    std::lock_guard lock(account_.mu);
    account_.meStatus = 200;
  }
  session_->Refresh();
  EXPECT_EQ(session_->View().Problem, "bridge");  // only "network" and "access" are cleared
}

TEST_F(SessionApiTest, RedeemTakesACodeAndRefreshes) {
  EXPECT_TRUE(session_->Redeem("CODE-1"));
  EXPECT_EQ(session_->View().Access, "active");
  const auto requests = server_.requests();
  // Requests are counted from the end because registration may come first. Without this check,
  // size() - 2 would wrap around on a shorter list.
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[requests.size() - 2].target, "/v1/codes/redeem");
  EXPECT_EQ(requests[requests.size() - 2].body, R"({"code":"CODE-1"})");
  EXPECT_EQ(requests.back().target, "/v1/me");
}

// Here every refusal but 402 gives "code", where a failed refresh gives "bridge". Each new refusal
// also replaces the problem shown before it.
TEST_F(SessionApiTest, RedeemRefusedNamesTheProblem) {
  for (const auto& [status, problem] : {std::pair{402, "access"}, {400, "code"}, {500, "code"}}) {
    {
      std::lock_guard lock(account_.mu);
      account_.redeemStatus = status;
    }
    EXPECT_FALSE(session_->Redeem("x"));
    EXPECT_EQ(session_->View().Problem, problem) << status;
  }
}

TEST_F(SessionApiTest, TelegramLinkStartsPollingUntilActive) {
  {
    std::lock_guard lock(account_.mu);
    account_.activateAfterMes = 3;
  }
  auto link = session_->Telegram();
  ASSERT_TRUE(link.has_value()) << link.error().text();
  EXPECT_EQ(*link, "https://t.me/bot?start=abc");
  waitPollingEnded();
  EXPECT_EQ(session_->View().Access, "active");
  std::lock_guard lock(account_.mu);
  // Exactly three: the poller asks no more once the View shows "active".
  EXPECT_EQ(account_.mes, 3);
}

TEST_F(SessionApiTest, TelegramRefusedStartsNoPolling) {
  {
    std::lock_guard lock(account_.mu);
    account_.linkStatus = 402;
  }
  auto link = session_->Telegram();
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(session_->View().Problem, "access");
  // Checked without waiting, since a poller would already have had to take its reference for
  // Telegram to leave one running.
  EXPECT_EQ(session_.use_count(), 1);
}

}  // namespace
}  // namespace tovlen::session
