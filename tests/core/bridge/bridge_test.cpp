#include "core/bridge/bridge.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/fake_bridge_engine.h"

namespace tovlen::bridge {
namespace {

using testing::FakeBridgeEngine;
using testing::FakeRawConn;
using Events = std::vector<std::string>;

class RecordingProtector final : public Protector {
 public:
  explicit RecordingProtector(bool answer) : answer_(answer) {}
  bool Protect(std::int32_t fd) override {
    fds.push_back(fd);
    return answer_;
  }
  std::vector<std::int32_t> fds;

 private:
  bool answer_;
};

class RunnerTest : public ::testing::Test {
 protected:
  // What the hook answers for one dial of a socket with descriptor `fd`.
  Result<void> dial(std::uintptr_t fd = 7) {
    FakeRawConn conn(fd);
    return engine.dial(conn);
  }

  FakeBridgeEngine engine;
  Runner runner{engine.ops()};
};

TEST_F(RunnerTest, StartWhileRunningFailsAndChangesNothing) {
  auto first = std::make_shared<RecordingProtector>(true);
  ASSERT_TRUE(runner.Start("one", first).has_value());
  auto second = std::make_shared<RecordingProtector>(true);
  auto again = runner.Start("two", second);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "bridge: already running");
  EXPECT_EQ(engine.events(), (Events{"register", "load one", "create", "start 1"}));

  ASSERT_TRUE(dial(3).has_value());
  EXPECT_EQ(first->fds, std::vector<std::int32_t>{3});
  EXPECT_TRUE(second->fds.empty());

  runner.Stop();
  EXPECT_EQ(engine.events().back(), "close 1");
}

TEST_F(RunnerTest, StopWhileIdleEmptiesTheSlot) {
  engine.fail.load = "fake: load";
  auto protector = std::make_shared<RecordingProtector>(false);
  ASSERT_FALSE(runner.Start("x", protector).has_value());
  runner.Stop();
  runner.Stop();
  EXPECT_TRUE(dial().has_value());
  EXPECT_TRUE(protector->fds.empty());
  EXPECT_EQ(engine.events(), (Events{"register", "load x"}));
}

// A failed start leaves its Protector in the slot, the runner idle, and every error unchanged.
TEST_F(RunnerTest, FailedStartsKeepTheProtectorUntilStop) {
  struct Case {
    const char* name;
    FakeBridgeEngine::Failures fail;
    std::string error;
    Events events;
  };
  const Case cases[] = {
      {"load", {.load = "fake: load"}, "fake: load", {"load cfg"}},
      {"create", {.create = "fake: create"}, "fake: create", {"load cfg", "create"}},
      {"start",
       {.start = "fake: start"},
       "fake: start",
       {"load cfg", "create", "start 1", "close 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBridgeEngine fake;
    Runner r(fake.ops());
    fake.fail = c.fail;
    auto protector = std::make_shared<RecordingProtector>(false);
    auto started = r.Start("cfg", protector);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().text(), c.error);
    Events want{"register"};
    want.insert(want.end(), c.events.begin(), c.events.end());
    EXPECT_EQ(fake.events(), want);

    // The next start finds the runner idle and the Protector still in the slot.
    fake.fail = {};
    ASSERT_TRUE(r.Start("cfg", nullptr).has_value());
    FakeRawConn conn(9);
    auto refused = fake.dial(conn);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "bridge: protect failed");
    EXPECT_EQ(protector->fds, std::vector<std::int32_t>{9});

    r.Stop();
    FakeRawConn after(9);
    EXPECT_TRUE(fake.dial(after).has_value());
    EXPECT_EQ(after.calls, 0);
  }
}

TEST_F(RunnerTest, EmptyConfigurationIsTheLoadersToJudge) {
  engine.fail.load = "fake: empty document";
  auto started = runner.Start("", nullptr);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().text(), "fake: empty document");
  EXPECT_EQ(engine.events(), (Events{"register", "load "}));
}

TEST_F(RunnerTest, ManyCyclesRegisterTheHookOnce) {
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(runner.Start("c", nullptr).has_value());
    runner.Stop();
  }
  EXPECT_EQ(engine.registrations(), 1u);
  // An already-running refusal happens before registration would; it adds none either.
  ASSERT_TRUE(runner.Start("c", nullptr).has_value());
  ASSERT_FALSE(runner.Start("c", nullptr).has_value());
  EXPECT_EQ(engine.registrations(), 1u);
}

TEST(RunnerProtect, AnswersByTheSlot) {
  struct Case {
    const char* name;
    std::shared_ptr<RecordingProtector> protector;
    FakeRawConn::Mode mode;
    std::string error;  // empty: success
    int controlCalls;
  };
  const Case cases[] = {
      {"empty slot", nullptr, FakeRawConn::Mode::kRun, "", 0},
      {"protected", std::make_shared<RecordingProtector>(true), FakeRawConn::Mode::kRun, "", 1},
      {"refused", std::make_shared<RecordingProtector>(false), FakeRawConn::Mode::kRun,
       "bridge: protect failed", 1},
      {"control fails", std::make_shared<RecordingProtector>(true), FakeRawConn::Mode::kFail,
       "fake: control failed", 1},
      {"control skips the function", std::make_shared<RecordingProtector>(true),
       FakeRawConn::Mode::kSkip, "bridge: protect failed", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBridgeEngine fake;
    Runner r(fake.ops());
    ASSERT_TRUE(r.Start("c", c.protector).has_value());
    FakeRawConn conn(11, c.mode);
    auto got = r.protect("tcp", "127.0.0.1:1", conn);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.error);
    }
    EXPECT_EQ(conn.calls, c.controlCalls);
  }
}

TEST(RunnerProtect, NarrowsTheDescriptorToItsLow32Bits) {
  FakeBridgeEngine fake;
  Runner r(fake.ops());
  auto protector = std::make_shared<RecordingProtector>(true);
  ASSERT_TRUE(r.Start("c", protector).has_value());
  const std::uintptr_t wide = (std::uintptr_t{1} << 32) | 5;
  const std::uintptr_t allOnes = 0xffffffffu;
  for (std::uintptr_t fd : {wide, allOnes}) {
    FakeRawConn conn(fd);
    ASSERT_TRUE(r.protect("tcp", "a", conn).has_value());
  }
  EXPECT_EQ(protector->fds, (std::vector<std::int32_t>{5, -1}));
}

}  // namespace
}  // namespace tovlen::bridge
