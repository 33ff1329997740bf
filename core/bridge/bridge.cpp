/*
 * Keeps one engine instance behind one mutex and a replaceable Protector pointer behind another.
 * Start registers the dial hook on its first run, fills the slot, then loads, creates and starts
 * the instance; Stop closes it and clears the slot. The hook takes only the slot's lock, so a dial
 * can be answered while Start or Stop still holds the other one.
 */
#include "core/bridge/bridge.h"

#include <sstream>
#include <string>
#include <utility>

namespace tovlen::bridge {

Engine EngineOps() {
  return Engine{
      .registerDialerControl = bridge_engine::RegisterDialerControl,
      .load = [](std::istream& in) { return bridge_engine::Load(in); },
      .create = bridge_engine::Create,
  };
}

Runner::Runner(Engine engine) : engine_(std::move(engine)) {}

Result<void> Runner::Start(std::string_view config, std::shared_ptr<Protector> protector) {
  std::lock_guard lock(mu_);
  if (instance_) {
    return Fail("bridge: already running");
  }
  // The hook captures this runner, which must therefore outlive the engine's use of it. The flag
  // keeps later Starts from registering a second hook.
  if (!registered_) {
    registered_ = true;
    (void)engine_.registerDialerControl(
        [this](std::string_view network, std::string_view address, bridge_engine::RawConn& conn) {
          return protect(network, address, conn);
        });
  }
  // Filled before the instance is created, so a dial made while it starts already finds the
  // Protector. A null argument leaves the slot as it is.
  if (protector) {
    storeSlot(std::move(protector));
  }
  std::istringstream in{std::string(config)};
  auto loaded = engine_.load(in);
  if (!loaded) {
    return std::unexpected(loaded.error());
  }
  auto instance = engine_.create(std::move(*loaded));
  if (!instance) {
    return std::unexpected(instance.error());
  }
  // Until here the instance is only a local, so a failed start leaves instance_ null and the next
  // Start is not refused.
  if (auto started = (*instance)->Start(); !started) {
    (void)(*instance)->Close();
    return started;
  }
  instance_ = std::move(*instance);
  return {};
}

void Runner::Stop() {
  std::lock_guard lock(mu_);
  if (instance_) {
    (void)instance_->Close();
    instance_.reset();
  }
  // Cleared after Close, so dials made during closing still reach the Protector. It also runs
  // without an instance, which empties a slot filled by a failed Start.
  storeSlot(nullptr);
}

Result<void> Runner::protect(std::string_view, std::string_view, bridge_engine::RawConn& conn) {
  const std::shared_ptr<Protector> protector = loadSlot();
  if (!protector) {
    return {};
  }
  bool answer = false;
  auto controlled = conn.Control([&](std::uintptr_t fd) {
    answer = protector->Protect(static_cast<std::int32_t>(static_cast<std::uint32_t>(fd)));
  });
  // Checked before the answer, which means nothing if the callback did not run.
  if (!controlled) {
    return controlled;
  }
  if (!answer) {
    return Fail("bridge: protect failed");
  }
  return {};
}

std::shared_ptr<Protector> Runner::loadSlot() {
  std::lock_guard lock(slotMu_);
  return protector_;
}

void Runner::storeSlot(std::shared_ptr<Protector> protector) {
  std::shared_ptr<Protector> old;
  {
    std::lock_guard lock(slotMu_);
    old = std::exchange(protector_, std::move(protector));
  }
  // `old` goes here, outside the lock: its destructor is the host's code.
}

namespace {

// Never destroyed: the engine keeps the registered hook, which points here, for the process.
Runner& processRunner() {
  static Runner* runner = new Runner(EngineOps());
  return *runner;
}

}  // namespace

Result<void> Start(std::string_view config, std::shared_ptr<Protector> protector) {
  return processRunner().Start(config, std::move(protector));
}

void Stop() {
  processRunner().Stop();
}

}  // namespace tovlen::bridge
