#pragma once

// Engine control: starts and stops the tunnel's two engines together under one mutex. The
// bridge engine (through its runner) starts before the primary engine and stops after it; every
// Start first stops whatever runs. Errors of the engines come back unchanged.

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/error/error.h"
#include "platform/primary_engine/engine.h"
#include "platform/sysproxy/sysproxy.h"

namespace tovlen::core {

// The engine operations engine control drives; RealEngines() binds the real ones.
struct Engines {
  // Starts the bridge engine from its configuration, with no Protector.
  std::function<Result<void>(std::string_view config)> startBridge;
  std::function<void()> stopBridge;
  // A fresh, cancellable primary engine context.
  std::function<std::shared_ptr<primary_engine::Context>()> newContext;
  std::function<Result<primary_engine::Options>(const primary_engine::Context&, std::string_view)>
      parse;
  std::function<Result<std::unique_ptr<primary_engine::Engine>>(
      std::shared_ptr<primary_engine::Context>, primary_engine::Options)>
      create;
};

// The process's bridge engine runner and the primary engine with `proxy` as its system-proxy
// backend.
Engines RealEngines(std::shared_ptr<sysproxy::Backend> proxy);

class Control {
 public:
  explicit Control(Engines engines);
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // Stops whatever runs, then starts the bridge engine (only for a non-empty `bridge`) and the
  // primary engine. After a failure nothing runs.
  Result<void> Start(std::string_view primary, std::string_view bridge);
  // Stops both engines; never fails.
  void Stop();

 private:
  // Runs with mu_ held.
  void stop();

  const Engines engines_;
  // The engine control mutex: guards engine_ and cancel_. Taken before the runner's mutex.
  std::mutex mu_;
  std::unique_ptr<primary_engine::Engine> engine_;
  std::function<void()> cancel_;
};

}  // namespace tovlen::core
