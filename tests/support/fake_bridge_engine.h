#pragma once

// A stand-in for the bridge engine behind the runner: counts and records each operation, fails
// the ones a test asks it to, and keeps the registered dialer control hooks so a test can play
// the engine's part in a dial.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/bridge/bridge.h"

namespace tovlen::testing {

class FakeBridgeEngine {
 public:
  struct Failures {
    std::optional<std::string> load = std::nullopt;
    std::optional<std::string> create = std::nullopt;
    std::optional<std::string> start = std::nullopt;
  };

  // The operations for a Runner; they refer to this fake, which must outlive the Runner.
  bridge::Engine ops() {
    return bridge::Engine{
        .registerDialerControl = [this](bridge_engine::DialerControl hook) -> Result<void> {
          std::lock_guard lock(mu_);
          hooks_.push_back(std::move(hook));
          events_.push_back("register");
          return {};
        },
        .load = [this](std::istream& in) -> Result<bridge_engine::Config> {
          std::lock_guard lock(mu_);
          std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
          events_.push_back("load " + text);
          if (fail.load) {
            return Fail(*fail.load);
          }
          return bridge_engine::Config{};
        },
        .create =
            [this](bridge_engine::Config) -> Result<std::unique_ptr<bridge_engine::Instance>> {
          std::lock_guard lock(mu_);
          events_.push_back("create");
          if (fail.create) {
            return Fail(*fail.create);
          }
          return std::unique_ptr<bridge_engine::Instance>(new Instance(*this, ++made_));
        },
    };
  }

  // Runs the registered hooks as the engine does before a dial.
  Result<void> dial(bridge_engine::RawConn& conn) {
    std::vector<bridge_engine::DialerControl> hooks;
    {
      std::lock_guard lock(mu_);
      hooks = hooks_;
    }
    for (auto& hook : hooks) {
      if (auto ok = hook("tcp", "127.0.0.1:1", conn); !ok) {
        return ok;
      }
    }
    return {};
  }

  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::size_t registrations() {
    std::lock_guard lock(mu_);
    return hooks_.size();
  }

  Failures fail;  // set before the Start it is meant for

 private:
  class Instance final : public bridge_engine::Instance {
   public:
    Instance(FakeBridgeEngine& fake, int n) : fake_(fake), n_(n) {}
    Result<void> Start() override {
      std::lock_guard lock(fake_.mu_);
      fake_.events_.push_back("start " + std::to_string(n_));
      if (fake_.fail.start) {
        return Fail(*fake_.fail.start);
      }
      return {};
    }
    Result<void> Close() override {
      std::lock_guard lock(fake_.mu_);
      fake_.events_.push_back("close " + std::to_string(n_));
      return Fail("fake: close errors are not looked at");
    }

   private:
    FakeBridgeEngine& fake_;
    int n_;
  };

  std::mutex mu_;  // guards hooks_, events_ and made_
  std::vector<bridge_engine::DialerControl> hooks_;
  std::vector<std::string> events_;
  int made_ = 0;
};

// A raw connection whose control call runs the function with `fd`, fails, or returns without
// running it.
class FakeRawConn final : public bridge_engine::RawConn {
 public:
  enum class Mode { kRun, kFail, kSkip };
  explicit FakeRawConn(std::uintptr_t fd, Mode mode = Mode::kRun) : fd_(fd), mode_(mode) {}
  Result<void> Control(const std::function<void(std::uintptr_t)>& fn) override {
    ++calls;
    if (mode_ == Mode::kFail) {
      return Fail("fake: control failed");
    }
    if (mode_ == Mode::kRun) {
      fn(fd_);
    }
    return {};
  }
  int calls = 0;

 private:
  std::uintptr_t fd_;
  Mode mode_;
};

}  // namespace tovlen::testing
