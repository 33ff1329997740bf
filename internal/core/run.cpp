/*
 * Binds the engine operations to the bridge runner and the primary engine, and sequences them.
 * Start and Stop take mu_ and share the private stop(), which must not lock it again. A primary
 * engine comes from context, parse, create and start, and a failure at or after parse goes through
 * one cleanup path.
 */
#include "internal/core/run.h"

#include "core/bridge/bridge.h"

namespace tovlen::core {

Engines RealEngines(std::shared_ptr<sysproxy::Backend> proxy) {
  return Engines{
      .startBridge = [](std::string_view config) { return bridge::Start(config, nullptr); },
      .stopBridge = [] { bridge::Stop(); },
      .newContext = [proxy] { return primary_engine::NewContext(proxy); },
      .parse = [](const primary_engine::Context& context,
                  std::string_view document) { return primary_engine::Parse(context, document); },
      .create =
          [](std::shared_ptr<primary_engine::Context> context, primary_engine::Options options) {
            return primary_engine::Create(std::move(context), std::move(options));
          },
  };
}

Control::Control(Engines engines) : engines_(std::move(engines)) {}

Control::~Control() {
  Stop();
}

Result<void> Control::Start(std::string_view primary, std::string_view bridge) {
  std::lock_guard lock(mu_);
  stop();
  if (!bridge.empty()) {
    if (auto started = engines_.startBridge(bridge); !started) {
      return started;
    }
  }
  std::shared_ptr<primary_engine::Context> context = engines_.newContext();
  auto cancel = [context] { context->Cancel(); };
  // cancel_ is not assigned until the engine has started, so stop() cannot reach this context and
  // it is cancelled here first.
  auto failed = [&](Error error) -> Result<void> {
    cancel();
    stop();
    return std::unexpected(std::move(error));
  };
  auto options = engines_.parse(*context, primary);
  if (!options) {
    return failed(options.error());
  }
  auto engine = engines_.create(context, std::move(*options));
  if (!engine) {
    return failed(engine.error());
  }
  // Stored before its start, so that stop() also closes an engine whose start failed.
  engine_ = std::move(*engine);
  if (auto started = engine_->Start(); !started) {
    return failed(started.error());
  }
  cancel_ = std::move(cancel);
  return {};
}

void Control::Stop() {
  std::lock_guard lock(mu_);
  stop();
}

void Control::stop() {
  if (engine_) {
    engine_->Close();  // switches the system proxy off when this engine set it
    engine_.reset();
  }
  if (cancel_) {
    cancel_();
    cancel_ = nullptr;
  }
  // Runs even when no bridge was started, for instance on the first Start.
  engines_.stopBridge();
}

}  // namespace tovlen::core
