/*
 * Drives a Session over fakes that record every call in a CallLog, then checks the calls made, the
 * Views emitted and the state file on disk. The concurrency tests hold a named call in the log,
 * wait until a task has arrived there, act from another thread and release that one arrival by its
 * index, so the interleaving is fixed instead of timed. Connect is followed through config,
 * prepare, start and check, with a Disconnect placed inside each of them. The account tests cover
 * Refresh, Redeem, Telegram polling and Choose, and tell from the session's reference count
 * whether a poller is still alive.
 */
#include "internal/session/session.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "tests/support/fake_session_deps.h"
#include "tests/support/temp_dir.h"

namespace tovlen::session {
namespace {

using testing::CallLog;
using testing::FakeDeps;
using testing::StatusError;
using Strings = std::vector<std::string>;

// The directory and the log last for the whole test, while the store, the fakes and the session
// are replaced by each open(). Call counts therefore add up over several open() calls, but Views()
// starts empty again.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }

  // May be called again within a test, once tasks and polling have ended, because it destroys the
  // store and fakes the old session was made from. An empty country leaves the stored one as it
  // is.
  void open(std::string_view country = "") {
    auto opened = store::Store::Open(dir_.path());
    ASSERT_TRUE(opened.has_value());
    store_ = std::move(*opened);
    if (!country.empty()) {
      // Written before Session::New, so that the first View already shows this route.
      store_->Update([&](store::State& s) { s.Country = std::string(country); });
    }
    deps_ = std::make_unique<FakeDeps>(log_, *store_);
    session_ = Session::New(deps_->Make());
  }

  // Runs `f` on a task of its own, as the window does.
  void background(std::function<void()> f) { tasks_.emplace_back(std::move(f)); }
  // The list is cleared because TearDown joins again, and joining a std::thread twice throws.
  void joinAll() {
    for (auto& t : tasks_) {
      t.join();
    }
    tasks_.clear();
  }
  // A test that stops early at an ASSERT can leave a task held in one of these calls. They are
  // opened before the join, which would otherwise wait forever, and the join itself is needed
  // because destroying a joinable std::thread ends the program.
  void TearDown() override {
    log_.Open("config");
    log_.Open("prepare");
    log_.Open("start");
    log_.Open("check");
    log_.Open("me");
    joinAll();
  }

  // Decodes the file instead of asking the store, so it shows what was really written and not only
  // what is in memory.
  bool proxyOnInFile() {
    store::State s;
    EXPECT_TRUE(store::Decode(testing::ReadFile(dir_ / "state.json"), s).has_value());
    return s.ProxyOn;
  }
  // One entry per emitted View, in order: a failed attempt reads "failed/bridge", a View without a
  // problem just "connecting".
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const auto& v : deps_->Views()) {
      out.push_back(v.Phase + (v.Problem.empty() ? "" : "/" + v.Problem));
    }
    return out;
  }
  std::vector<std::string> calls() {
    // The engine-facing calls only, without the emits.
    std::vector<std::string> out;
    for (auto& c : log_.Log()) {
      // rfind with position 0 can match only at the start, so this is a prefix test.
      if (c.rfind("emit:", 0) != 0) {
        out.push_back(c);
      }
    }
    return out;
  }

  testing::TempDir dir_;
  CallLog log_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<FakeDeps> deps_;
  std::shared_ptr<Session> session_;
  std::vector<std::thread> tasks_;
};

TEST_F(SessionTest, FirstViewIsIdleWithTheStoredRoute) {
  EXPECT_EQ(
      ToJson(session_->View()),
      R"({"phase":"idle","access":"unknown","expiresAt":"","exit":"","problem":"","country":""})");
  open("DE");
  EXPECT_EQ(session_->View(), (View{.Phase = "idle", .Access = "unknown", .Country = "DE"}));
  // Creating a session emits nothing; the first View has to be read.
  EXPECT_TRUE(deps_->Views().empty());
}

TEST_F(SessionTest, ConnectRunsTheWholeCycle) {
  open("NL");
  session_->Connect();
  EXPECT_EQ(calls(),
            (Strings{"config:NL", "prepare", "start:primary,bridge,proxyOn", "check:1080"}));
  EXPECT_EQ(phases(), (Strings{"connecting", "connected"}));
  // The exit is what the check answered, not the chosen route "NL".
  EXPECT_EQ(session_->View().Exit, "DE");
  EXPECT_TRUE(proxyOnInFile());
  EXPECT_TRUE(deps_->running);
}

// Each case breaks one step of Connect, and its call list shows how far the attempt got. Every
// list ends in "stop", even when the engine was never started.
TEST_F(SessionTest, FailuresStopEverythingAndNameTheProblem) {
  struct Case {
    std::string name;
    std::function<void(FakeDeps&)> script;
    std::string problem;
    Strings calls;
  };
  const auto cases = std::to_array<Case>({
      {"config 402",
       [](FakeDeps& d) {
         d.backend.config = [](auto) {
           return Result<std::string>(std::unexpected(StatusError(402)));
         };
       },
       "access",
       {"config:", "stop"}},
      {"config 500",
       [](FakeDeps& d) {
         d.backend.config = [](auto) {
           return Result<std::string>(std::unexpected(StatusError(500)));
         };
       },
       "bridge",
       {"config:", "stop"}},
      {"config without answer",
       [](FakeDeps& d) {
         // An error that carries no status means that no answer came, hence "network" and not
         // "bridge".
         d.backend.config = [](auto) { return Result<std::string>(Fail("api: no address")); };
       },
       "network",
       {"config:", "stop"}},
      {"wrapped status",
       [](FakeDeps& d) {
         // Wrapping adds to the error's text, but its status must still be found: 402 remains
         // "access".
         d.backend.config = [](auto) {
           return Result<std::string>(std::unexpected(StatusError(402).Wrap("x")));
         };
       },
       "access",
       {"config:", "stop"}},
      {"preparation",
       [](FakeDeps& d) {
         d.prepare = [](auto) { return Result<wire::Prepared>(Fail("config has no probe entry")); };
       },
       "bridge",
       {"config:", "prepare", "stop"}},
      {"engine start",
       [](FakeDeps& d) { d.start = [](auto) { return Result<void>(Fail("engine: bad")); }; },
       "bridge",
       {"config:", "prepare", "start:primary,bridge,proxyOn", "stop"}},
      {"three exit checks",
       [](FakeDeps& d) {
         // Three checks with two sleeps between them. No sleep follows the last refusal; the
         // engines are stopped right away.
         d.check = [](auto) { return Result<std::string>(Fail("exit check refused")); };
       },
       "bridge",
       {"config:", "prepare", "start:primary,bridge,proxyOn", "check:1080", "sleep:2000",
        "check:1080", "sleep:2000", "check:1080", "stop"}},
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    CallLog log;
    auto store = std::move(*store::Store::Open(dir.path()));
    // Set beforehand, so that the checks below prove the failure path switches it off, also in the
    // cases that end before the engine start.
    store->Update([](store::State& s) { s.ProxyOn = true; });
    FakeDeps deps(log, *store);
    c.script(deps);
    auto session = Session::New(deps.Make());
    session->Connect();
    std::vector<std::string> seen;
    for (auto& call : log.Log()) {
      if (call.rfind("emit:", 0) != 0) {
        seen.push_back(call);
      }
    }
    EXPECT_EQ(seen, c.calls);
    EXPECT_EQ(session->View(),
              (View{.Phase = "failed", .Access = "unknown", .Problem = c.problem}));
    // "connecting" and "failed", and no View for the steps or retries between them.
    EXPECT_EQ(deps.Views().size(), 2u);
    EXPECT_FALSE(store->Get().ProxyOn);
    store::State onDisk;
    ASSERT_TRUE(store::Decode(testing::ReadFile(dir / "state.json"), onDisk).has_value());
    EXPECT_FALSE(onDisk.ProxyOn);
    EXPECT_FALSE(deps.running);
  }
}

TEST_F(SessionTest, ExitCheckRetriesTwoSecondsApart) {
  // The argument is the index of the call, from 0: checks 0 and 1 are refused and check 2 succeeds
  // with an empty answer. Empty still counts as success, so the session is connected with no exit
  // to show.
  deps_->check = [](std::size_t i) {
    return i < 2 ? Result<std::string>(Fail("exit check refused")) : Result<std::string>("");
  };
  session_->Connect();
  EXPECT_EQ(calls(), (Strings{"config:", "prepare", "start:primary,bridge,proxyOn", "check:1080",
                              "sleep:2000", "check:1080", "sleep:2000", "check:1080"}));
  EXPECT_EQ(session_->View().Phase, "connected");
  EXPECT_EQ(session_->View().Exit, "");
}

TEST_F(SessionTest, ConnectWhileConnectingOrConnectedDoesNothing) {
  // Keeps the first Connect inside its fetch, so the second one surely meets the phase
  // "connecting". The second runs on the test's own thread and would be held here too if it
  // fetched anything.
  log_.Hold("config");
  background([&] { session_->Connect(); });
  log_.WaitArrived("config");
  session_->Connect();  // connecting
  EXPECT_EQ(phases(), (Strings{"connecting"}));
  log_.Open("config");
  joinAll();
  // The whole log is compared, emits included, so the repeated Connect may not even publish an
  // unchanged View.
  const auto before = log_.Log();
  session_->Connect();  // connected
  EXPECT_EQ(log_.Log(), before);
  EXPECT_EQ(log_.Count("config"), 1u);
}

// A new attempt clears the old problem but keeps what Refresh and Choose put into the View.
TEST_F(SessionTest, ConnectFromFailedKeepsAccountAndRoute) {
  deps_->backend.me = [](auto) {
    return Result<api::Me>(api::Me{.Status = "active", .ExpiresAt = "2027"});
  };
  session_->Refresh();
  session_->Choose("DE");
  deps_->check = [](auto) { return Result<std::string>(Fail("exit check refused")); };
  session_->Connect();
  ASSERT_EQ(session_->View().Problem, "bridge");
  deps_->check = [](auto) { return Result<std::string>("DE"); };
  session_->Connect();
  const auto views = deps_->Views();
  // The last two Views are the second attempt's "connecting" and "connected".
  const View connecting = views[views.size() - 2];
  EXPECT_EQ(
      connecting,
      (View{.Phase = "connecting", .Access = "active", .ExpiresAt = "2027", .Country = "DE"}));
  EXPECT_EQ(session_->View().Phase, "connected");
}

TEST_F(SessionTest, RouteIsTheOneSeenWhenConnectStarts) {
  log_.Hold("config");
  background([&] { session_->Connect(); });
  log_.WaitArrived("config");
  // The attempt has already asked for its configuration with the empty route. The choice shows in
  // the View at once but counts only for the next Connect.
  session_->Choose("FI");
  EXPECT_EQ(session_->View().Country, "FI");
  log_.Open("config");
  joinAll();
  // Needed before the second Connect, which does nothing while connected.
  session_->Disconnect();
  session_->Connect();
  EXPECT_EQ(calls()[0], "config:");
  auto all = calls();
  EXPECT_NE(std::find(all.begin(), all.end(), "config:FI"), all.end());
}

// A Disconnect while the configuration is fetched: the later answer, good or bad, does nothing.
TEST_F(SessionTest, DisconnectDuringFetchMakesTheAttemptStale) {
  for (const bool fetchFails : {false, true}) {
    SCOPED_TRACE(fetchFails ? "fetch fails" : "fetch succeeds");
    open();
    CallLog& log = log_;
    // The log is not reset by open(), so the second round has to count from where the first one
    // ended.
    const std::size_t configsBefore = log.Count("config");
    const std::size_t stopsBefore = log.Count("stop");
    const std::size_t preparesBefore = log.Count("prepare");
    deps_->backend.config = [fetchFails](auto) {
      return fetchFails ? Result<std::string>(Fail("api: no address")) : Result<std::string>("{}");
    };
    log.Hold("config");
    background([&] { session_->Connect(); });
    log.WaitArrived("config", configsBefore + 1);
    session_->Disconnect();
    EXPECT_EQ(session_->View().Phase, "idle");
    const std::size_t emits = deps_->Views().size();
    // Arrivals are released by an index from 0, while WaitArrived takes a number of them. In the
    // second round configsBefore is 1: the test waits for 2 arrivals and releases index 1.
    log.Release("config", configsBefore);
    joinAll();
    // Ends the hold, so that the next round can begin with a fresh one.
    log.Open("config");
    EXPECT_EQ(log.Count("stop"), stopsBefore + 1);  // the Disconnect's own
    EXPECT_EQ(deps_->Views().size(), emits);
    EXPECT_EQ(session_->View().Phase, "idle");
    EXPECT_FALSE(proxyOnInFile());
    // A good answer still runs the preparation, the step before the attempt's next test.
    EXPECT_EQ(log.Count("prepare"), preparesBefore + (fetchFails ? 0 : 1));
    EXPECT_EQ(log.Count("start"), 0u);
  }
}

// The held check would succeed, so a late good answer must neither emit "connected" nor bring the
// engines back. The one "stop" is the Disconnect's.
TEST_F(SessionTest, DisconnectDuringExitCheckWins) {
  log_.Hold("check");
  background([&] { session_->Connect(); });
  log_.WaitArrived("check");
  session_->Disconnect();
  const auto emits = deps_->Views().size();
  log_.Release("check", 0);
  joinAll();
  EXPECT_EQ(deps_->Views().size(), emits);
  EXPECT_EQ(session_->View().Phase, "idle");
  EXPECT_EQ(log_.Count("check"), 1u);
  EXPECT_EQ(log_.Count("stop"), 1u);
  EXPECT_FALSE(deps_->running);
}

TEST_F(SessionTest, StaleAttemptLeavesTheNewerOneAlone) {
  // The first fetch is to fail and the second to succeed. They are released in the opposite order,
  // so the old failure arrives when the new attempt is already connected.
  deps_->backend.config = [](std::size_t i) {
    return i == 0 ? Result<std::string>(Fail("api: no address")) : Result<std::string>("{}");
  };
  log_.Hold("config");
  background([&] { session_->Connect(); });
  log_.WaitArrived("config", 1);
  session_->Disconnect();
  background([&] { session_->Connect(); });
  log_.WaitArrived("config", 2);
  log_.Release("config", 1);
  log_.WaitArrived("check", 1);
  // The second attempt has published "connected" (after "connecting", "idle", "connecting");
  // now the first one's fetch fails.
  log_.WaitArrived("emit", 4);
  ASSERT_EQ(session_->View().Phase, "connected");
  const auto emits = deps_->Views().size();
  // If the old attempt cleaned up after its failure, it would stop the newer one's engine and
  // clear ProxyOn. The checks below look for exactly that.
  log_.Release("config", 0);
  joinAll();
  EXPECT_EQ(deps_->Views().size(), emits);
  EXPECT_EQ(session_->View().Phase, "connected");
  EXPECT_EQ(log_.Count("stop"), 1u);  // the Disconnect's only
  EXPECT_TRUE(deps_->running);
  EXPECT_TRUE(proxyOnInFile());
}

// The attempt passed its test and is inside Start when Disconnect comes: Disconnect waits for
// the start and then stops what it started, so nothing runs once it has returned.
TEST_F(SessionTest, DisconnectDuringStartStopsWhatStarted) {
  log_.Hold("start");
  background([&] { session_->Connect(); });
  log_.WaitArrived("start");
  std::atomic<bool> returned{false};
  // Disconnect needs a task of its own: it waits for the start, which is released only further
  // down, so calling it from the test's thread would never return.
  background([&] {
    session_->Disconnect();
    returned = true;
  });
  // Whenever Disconnect raised the counter, it cannot return while the start is under way.
  EXPECT_FALSE(returned);
  log_.Release("start", 0);
  joinAll();
  EXPECT_TRUE(returned);
  EXPECT_FALSE(deps_->running);
  EXPECT_FALSE(proxyOnInFile());
  EXPECT_EQ(session_->View().Phase, "idle");
  EXPECT_EQ(log_.Count("stop"), 1u);
}

// Disconnect after the preparation has begun: the attempt ends at its test, before ProxyOn.
TEST_F(SessionTest, DisconnectDuringPreparationStartsNothing) {
  log_.Hold("prepare");
  background([&] { session_->Connect(); });
  log_.WaitArrived("prepare");
  // Called directly, unlike in the test above: Disconnect does not wait for a preparation under
  // way, only for a start.
  session_->Disconnect();
  log_.Release("prepare", 0);
  joinAll();
  EXPECT_EQ(log_.Count("start"), 0u);
  EXPECT_FALSE(proxyOnInFile());
  EXPECT_EQ(phases(), (Strings{"connecting", "idle"}));
}

TEST_F(SessionTest, DisconnectWhileIdleStillStopsWritesAndEmits) {
  // ProxyOn is set although no attempt is running, so Disconnect has to clear it whatever the
  // phase is.
  store_->Update([](store::State& s) { s.ProxyOn = true; });
  session_->Disconnect();
  EXPECT_EQ(calls(), (Strings{"stop"}));
  EXPECT_FALSE(proxyOnInFile());
  EXPECT_EQ(phases(), (Strings{"idle"}));
}

// A Connect that begins while a Disconnect is still stopping the engines owns the View: the
// Disconnect's emit does not put "idle" over its "connecting".
TEST_F(SessionTest, DisconnectLeavesANewerConnectShowing) {
  // Disconnect is caught between raising its claim and its emit. Connect then publishes
  // "connecting" and goes on as far as its fetch before the stop is released.
  log_.Hold("stop");
  background([&] { session_->Disconnect(); });
  log_.WaitArrived("stop");
  log_.Hold("config");
  background([&] { session_->Connect(); });
  log_.WaitArrived("config");
  log_.Release("stop", 0);
  log_.WaitArrived("emit", 2);
  EXPECT_EQ(session_->View().Phase, "connecting");
  // The second entry is the Disconnect's emit: it still publishes a View, but the one the newer
  // Connect has set.
  EXPECT_EQ(phases(), (Strings{"connecting", "connecting"}));
  log_.Open("config");
  joinAll();
  EXPECT_EQ(session_->View().Phase, "connected");
  EXPECT_TRUE(deps_->running);
  EXPECT_TRUE(proxyOnInFile());
}

// Many connects and disconnects from many tasks; after a last Disconnect nothing runs.
TEST_F(SessionTest, ConcurrentConnectsAndDisconnectsEndStopped) {
  // Checks with an even index fail, so that attempts also pass through the retry while others
  // connect and disconnect.
  deps_->check = [](std::size_t i) {
    return i % 2 ? Result<std::string>("DE") : Result<std::string>(Fail("exit check refused"));
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // The offset t keeps the threads out of step: in round 0, threads 0, 3 and 6 disconnect
        // while the other five connect.
        if ((i + t) % 3 == 0) {
          session_->Disconnect();
        } else {
          session_->Connect();
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  // Comes after the joins, so no Connect can follow it and the end state is certain whatever the
  // order was before.
  session_->Disconnect();
  EXPECT_FALSE(deps_->running);
  EXPECT_FALSE(proxyOnInFile());
  EXPECT_EQ(session_->View().Phase, "idle");
}

// A good answer clears "network" and "access" but leaves "code" in place. A failed one sets its
// own problem and leaves the access "unknown".
TEST_F(SessionTest, RefreshPutsTheAccountIntoTheView) {
  struct Case {
    std::string before;  // problem before
    Result<api::Me> answer;
    View after;
  };
  const std::array<Case, 6> cases = {{
      {"", std::unexpected(StatusError(402)), {.Access = "unknown", .Problem = "access"}},
      {"", std::unexpected(StatusError(503)), {.Access = "unknown", .Problem = "bridge"}},
      {"", Fail("api: no address"), {.Access = "unknown", .Problem = "network"}},
      {"network", api::Me{.Status = "expired"}, {.Access = "expired"}},
      {"access",
       api::Me{.Status = "active", .ExpiresAt = "2027"},
       {.Access = "active", .ExpiresAt = "2027"}},
      {"code", api::Me{.Status = "active"}, {.Access = "active", .Problem = "code"}},
  }};
  for (const auto& c : cases) {
    open();
    if (!c.before.empty()) {
      // Put the problem in place through the operation that makes it.
      deps_->backend.redeem = [&](auto) {
        return Result<void>(std::unexpected(c.before == "network"
                                                ? Error("api: no address")
                                                : StatusError(c.before == "access" ? 402 : 400)));
      };
      session_->Redeem("x");
    }
    const auto emits = deps_->Views().size();
    deps_->backend.me = [&](auto) { return c.answer; };
    session_->Refresh();
    View want = c.after;
    // The whole View is compared, and the table names only the account's fields.
    want.Phase = "idle";
    EXPECT_EQ(session_->View(), want) << c.before;
    EXPECT_EQ(deps_->Views().size(), emits + 1);
  }
}

TEST_F(SessionTest, RefreshWithoutExpiryEmptiesIt) {
  session_->Refresh();
  // Makes sure there was an expiry to lose; otherwise the last check would pass on a field that
  // was never set.
  ASSERT_FALSE(session_->View().ExpiresAt.empty());
  deps_->backend.me = [](auto) { return Result<api::Me>(api::Me{.Status = "active"}); };
  session_->Refresh();
  EXPECT_EQ(session_->View().ExpiresAt, "");
}

TEST_F(SessionTest, AnOlderRefreshAnswerNeverReplacesANewerOne) {
  // Index 0 is the refresh that began first. Its answer is let through last, when the newer one
  // already shows.
  deps_->backend.me = [](std::size_t i) {
    return Result<api::Me>(api::Me{.Status = i == 0 ? "old" : "new"});
  };
  log_.Hold("me");
  background([&] { session_->Refresh(); });
  log_.WaitArrived("me", 1);
  background([&] { session_->Refresh(); });
  log_.WaitArrived("me", 2);
  log_.Release("me", 1);
  // The newer answer must be in the View before the older is released, or the test would not fix
  // their order.
  while (session_->View().Access != "new") {
    std::this_thread::yield();
  }
  log_.Release("me", 0);
  joinAll();
  EXPECT_EQ(session_->View().Access, "new");
  // The outdated refresh emits too; only its answer is dropped.
  EXPECT_EQ(deps_->Views().size(), 2u);
}

TEST_F(SessionTest, RedeemMapsItsErrors) {
  struct Case {
    Result<void> answer;
    bool taken;
    std::string problem;
  };
  const std::array<Case, 4> cases = {{
      {{}, true, ""},
      {std::unexpected(StatusError(402)), false, "access"},
      {std::unexpected(StatusError(500)), false, "code"},
      {Fail("api: no address"), false, "network"},
  }};
  for (const auto& c : cases) {
    open();
    // Taken in each round, since the log goes on counting through open().
    const auto mes = log_.Count("me");
    deps_->backend.redeem = [&](auto) { return c.answer; };
    EXPECT_EQ(session_->Redeem("ABC-123"), c.taken);
    EXPECT_EQ(session_->View().Problem, c.problem);
    // A taken code is followed by a refresh that has ended and emitted before Redeem returns.
    EXPECT_EQ(log_.Count("me"), mes + (c.taken ? 1 : 0));
    if (c.taken) {
      EXPECT_EQ(session_->View().Access, "active");
    }
  }
  EXPECT_NE(log_.Log().end(), std::find(log_.Log().begin(), log_.Log().end(), "redeem:ABC-123"));
}

// The second code is taken and its refresh succeeds, yet "code" stays, because a refresh clears
// only "network" and "access".
TEST_F(SessionTest, RedeemAfterAFailedOneKeepsTheCodeProblem) {
  deps_->backend.redeem = [](std::size_t i) {
    return i == 0 ? Result<void>(std::unexpected(StatusError(400))) : Result<void>();
  };
  EXPECT_FALSE(session_->Redeem("bad"));
  EXPECT_TRUE(session_->Redeem("good"));
  EXPECT_EQ(session_->View().Problem, "code");
}

// Waits until the account polling has made `count` sleeps of 3 s and as many refreshes.
void waitPolls(CallLog& log, std::size_t count) {
  log.WaitArrived("me", count);
}

TEST_F(SessionTest, TelegramPollsUntilAccessIsActive) {
  // Polls 0 and 1 answer "none" and poll 2 "active", which makes three polls and no fourth.
  deps_->backend.me = [](std::size_t i) {
    return Result<api::Me>(api::Me{.Status = i < 2 ? "none" : "active"});
  };
  auto link = session_->Telegram();
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(*link, "https://t.me/bot?start=x");
  waitPolls(log_, 3);
  // The poller reads the View once more and ends; give it the chance, then check nothing more.
  while (session_.use_count() > 1) {
    std::this_thread::yield();
  }
  EXPECT_EQ(log_.Count("me"), 3u);
  EXPECT_EQ(log_.Count("sleep"), 3u);
  // The count above goes by name alone; this checks that each wait was 3000 ms.
  for (const auto& call : log_.Log()) {
    if (call.rfind("sleep:", 0) == 0) {
      EXPECT_EQ(call, "sleep:3000");
    }
  }
}

// An account already active ends the poller before its first sleep, and the single "me" is the
// Refresh's. When every refresh fails, polling goes on regardless and stops after forty rounds.
TEST_F(SessionTest, TelegramPollingEndsAtOnceWhenActiveAndAfterFortyPolls) {
  session_->Refresh();  // active
  ASSERT_TRUE(session_->Telegram().has_value());
  // Also required for the open() below, which replaces the store and fakes the poller works with.
  while (session_.use_count() > 1) {
    std::this_thread::yield();
  }
  EXPECT_EQ(log_.Count("me"), 1u);
  EXPECT_EQ(log_.Count("sleep"), 0u);

  open();
  deps_->backend.me = [](auto) { return Result<api::Me>(Fail("api: no address")); };
  ASSERT_TRUE(session_->Telegram().has_value());
  while (session_.use_count() > 1) {
    std::this_thread::yield();
  }
  // The 1 is left over from the first half, as open() keeps the log.
  EXPECT_EQ(log_.Count("me"), 1u + 40u);
  EXPECT_EQ(log_.Count("sleep"), 40u);
  EXPECT_EQ(session_->View().Problem, "network");
}

TEST_F(SessionTest, TelegramFailureSetsTheProblemAndDoesNotPoll) {
  deps_->backend.link = [](auto) { return Result<std::string>(std::unexpected(StatusError(402))); };
  auto link = session_->Telegram();
  ASSERT_FALSE(link.has_value());
  // The caller gets the backend's own error, while the View gets only the problem's name.
  EXPECT_EQ(link.error().text(), "api 402 t");
  EXPECT_EQ(session_->View().Problem, "access");
  EXPECT_EQ(session_.use_count(), 1);
  EXPECT_EQ(log_.Count("me"), 0u);
}

TEST_F(SessionTest, ChooseStoresThenShowsTheRoute) {
  session_->Choose("DE");
  EXPECT_EQ(store_->Get().Country, "DE");
  EXPECT_EQ(session_->View().Country, "DE");
  session_->Choose("");
  // An empty route is left out of the file altogether: not even the key is written.
  EXPECT_EQ(testing::ReadFile(dir_ / "state.json").find("country"), std::string::npos);
  EXPECT_EQ(deps_->Views().back().Country, "");
  EXPECT_EQ(deps_->Views().size(), 2u);
}

TEST_F(SessionTest, OverlappingChoosesLeaveStateAndViewAgreeing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Every value is different, since 25 rounds stay below the step of 100: thread 3 chooses
        // 300 to 324. If one call wrote the store last and another the View, the two would differ.
        session_->Choose(std::to_string(t * 100 + i));
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  // Which route wins is left open; only the agreement of the two is fixed.
  EXPECT_EQ(store_->Get().Country, session_->View().Country);
}

}  // namespace
}  // namespace tovlen::session
