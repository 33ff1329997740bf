#include "internal/core/run.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_sysproxy.h"

namespace tovlen::core {
namespace {

using Events = std::vector<std::string>;

// Engines that write every call into one log, so a test sees the order across both engines.
class FakeEngines {
 public:
  struct Failures {
    std::optional<std::string> bridge = std::nullopt;
    std::optional<std::string> parse = std::nullopt;
    std::optional<std::string> create = std::nullopt;
    std::optional<std::string> start = std::nullopt;
  };

  Engines engines() {
    return Engines{
        .startBridge = [this](std::string_view config) -> Result<void> {
          record("bridge start " + std::string(config));
          if (fail.bridge) {
            return Fail(*fail.bridge);
          }
          return {};
        },
        .stopBridge = [this] { record("bridge stop"); },
        .newContext =
            [this] {
              record("context");
              auto context = std::make_shared<primary_engine::Context>(proxy_);
              context->OnCancel([this] { record("cancel"); });
              return context;
            },
        .parse = [this](const primary_engine::Context&,
                        std::string_view document) -> Result<primary_engine::Options> {
          record("parse " + std::string(document));
          if (fail.parse) {
            return Fail(*fail.parse);
          }
          return primary_engine::Options{};
        },
        .create = [this](std::shared_ptr<primary_engine::Context>, primary_engine::Options)
            -> Result<std::unique_ptr<primary_engine::Engine>> {
          record("create");
          if (fail.create) {
            return Fail(*fail.create);
          }
          return std::unique_ptr<primary_engine::Engine>(new Engine(*this));
        },
    };
  }

  Events take() {
    Events out;
    out.swap(events_);
    return out;
  }

  Failures fail;

 private:
  class Engine final : public primary_engine::Engine {
   public:
    explicit Engine(FakeEngines& fake) : fake_(fake) {}
    Result<void> Start() override {
      fake_.record("start");
      if (fake_.fail.start) {
        return Fail(*fake_.fail.start);
      }
      return {};
    }
    void Close() override { fake_.record("close"); }
    std::vector<std::uint16_t> ListenPorts() const override { return {}; }

   private:
    FakeEngines& fake_;
  };

  void record(std::string event) { events_.push_back(std::move(event)); }

  std::shared_ptr<testing::FakeSysproxy> proxy_ = std::make_shared<testing::FakeSysproxy>();
  Events events_;
};

class ControlTest : public ::testing::Test {
 protected:
  FakeEngines fake;
  Control control{fake.engines()};
};

TEST_F(ControlTest, BridgeStartsFirstAndStopsLast) {
  ASSERT_TRUE(control.Start("P", "B").has_value());
  EXPECT_EQ(fake.take(),
            (Events{"bridge stop", "bridge start B", "context", "parse P", "create", "start"}));
  control.Stop();
  EXPECT_EQ(fake.take(), (Events{"close", "cancel", "bridge stop"}));
}

TEST_F(ControlTest, StopWhileIdleDoesNothingButAskTheRunner) {
  control.Stop();
  control.Stop();
  EXPECT_EQ(fake.take(), (Events{"bridge stop", "bridge stop"}));
}

TEST_F(ControlTest, EmptyBridgeConfigurationStartsOnlyThePrimary) {
  ASSERT_TRUE(control.Start("P", "").has_value());
  EXPECT_EQ(fake.take(), (Events{"bridge stop", "context", "parse P", "create", "start"}));
  control.Stop();
  EXPECT_EQ(fake.take(), (Events{"close", "cancel", "bridge stop"}));
}

TEST_F(ControlTest, StartWhileRunningStopsTheOldEnginesFirst) {
  ASSERT_TRUE(control.Start("P1", "B1").has_value());
  fake.take();
  ASSERT_TRUE(control.Start("P2", "B2").has_value());
  EXPECT_EQ(fake.take(), (Events{"close", "cancel", "bridge stop", "bridge start B2", "context",
                                 "parse P2", "create", "start"}));
}

// Each failure: its error unchanged, and afterwards nothing runs.
TEST_F(ControlTest, FailuresLeaveNothingRunning) {
  struct Case {
    const char* name;
    FakeEngines::Failures fail;
    Events events;
  };
  const Case cases[] = {
      {"bridge", {.bridge = "bridge engine: bad"}, {"bridge stop", "bridge start B"}},
      {"parse",
       {.parse = "engine: bad document"},
       {"bridge stop", "bridge start B", "context", "parse P", "cancel", "bridge stop"}},
      {"create",
       {.create = "engine: bad options"},
       {"bridge stop", "bridge start B", "context", "parse P", "create", "cancel", "bridge stop"}},
      {"start",
       {.start = "engine: set system proxy: refused"},
       {"bridge stop", "bridge start B", "context", "parse P", "create", "start", "cancel", "close",
        "bridge stop"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngines f;
    Control ctl(f.engines());
    f.fail = c.fail;
    auto started = ctl.Start("P", "B");
    ASSERT_FALSE(started.has_value());
    const std::string want = c.fail.bridge   ? *c.fail.bridge
                             : c.fail.parse  ? *c.fail.parse
                             : c.fail.create ? *c.fail.create
                                             : *c.fail.start;
    EXPECT_EQ(started.error().text(), want);
    EXPECT_EQ(f.take(), c.events);
    // Nothing is left to close.
    ctl.Stop();
    EXPECT_EQ(f.take(), (Events{"bridge stop"}));
  }
}

TEST_F(ControlTest, FailedStartAfterARunningOneStillStopsTheOldEngines) {
  ASSERT_TRUE(control.Start("P1", "B1").has_value());
  fake.take();
  fake.fail.parse = "engine: bad document";
  ASSERT_FALSE(control.Start("P2", "B2").has_value());
  EXPECT_EQ(fake.take(), (Events{"close", "cancel", "bridge stop", "bridge start B2", "context",
                                 "parse P2", "cancel", "bridge stop"}));
}

}  // namespace
}  // namespace tovlen::core
