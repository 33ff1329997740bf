#pragma once

// The bridge engine runner: runs at most one bridge engine instance in the process and carries
// the dialer protection hook, which asks the host's Protector (when one was given) to protect
// every socket the engine dials.

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/bridge_engine/engine.h"
#include "platform/error/error.h"

namespace tovlen::bridge {

// Implemented by a host of the runner.
class Protector {
 public:
  virtual ~Protector() = default;
  // True when the socket was protected and may be used.
  virtual bool Protect(std::int32_t fd) = 0;
};

// The engine operations the runner drives; EngineOps() gives the real bridge engine's.
struct Engine {
  std::function<Result<void>(bridge_engine::DialerControl)> registerDialerControl;
  std::function<Result<bridge_engine::Config>(std::istream&)> load;
  std::function<Result<std::unique_ptr<bridge_engine::Instance>>(bridge_engine::Config)> create;
};
Engine EngineOps();

class Runner {
 public:
  explicit Runner(Engine engine);
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Starts an instance from `config`; fails with "bridge: already running" while one runs.
  // A given Protector is put in the slot first and stays there until Stop, even when the start
  // fails. Load, create and start errors are returned unchanged.
  Result<void> Start(std::string_view config, std::shared_ptr<Protector> protector);
  // Closes the running instance, if any, and empties the Protector slot.
  void Stop();

  // The dialer control hook registered with the engine.
  Result<void> protect(std::string_view network, std::string_view address,
                       bridge_engine::RawConn& conn);

 private:
  const Engine engine_;
  std::mutex mu_;  // guards instance_ and registered_; held through Start and Stop
  std::unique_ptr<bridge_engine::Instance> instance_;
  bool registered_ = false;
  // The Protector slot. protect reads it without mu_; a reader's copy keeps its Protector alive.
  // slotMu_ guards protector_ and is held only to copy or replace the pointer, never around a
  // call (libstdc++ 12's atomic<shared_ptr> is invisible to TSan, so this is the atomic access).
  std::shared_ptr<Protector> loadSlot();
  void storeSlot(std::shared_ptr<Protector> protector);
  std::mutex slotMu_;
  std::shared_ptr<Protector> protector_;
};

// The process's runner over the real bridge engine.
Result<void> Start(std::string_view config, std::shared_ptr<Protector> protector);
void Stop();

}  // namespace tovlen::bridge
