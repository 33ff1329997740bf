#include <mutex>
#include <vector>

#include "platform/bridge_engine/engine.h"

namespace tovlen::bridge_engine {
namespace {

struct Hooks {
  std::mutex mu;  // guards list
  std::vector<DialerControl> list;
};

// Never destroyed: registrations last for the process, dials may run during exit.
Hooks& hooks() {
  static Hooks* h = new Hooks;
  return *h;
}

}  // namespace

Result<void> RegisterDialerControl(DialerControl hook) {
  if (!hook) {
    return Fail("bridge engine: empty dialer control");
  }
  std::lock_guard lock(hooks().mu);
  hooks().list.push_back(std::move(hook));
  return {};
}

Result<void> RunDialerControls(std::string_view network, std::string_view address, RawConn& conn) {
  std::vector<DialerControl> list;
  {
    // A copy, so a hook may run long (or register another) without holding the lock.
    std::lock_guard lock(hooks().mu);
    list = hooks().list;
  }
  for (const DialerControl& hook : list) {
    if (auto ok = hook(network, address, conn); !ok) {
      return ok;
    }
  }
  return {};
}

}  // namespace tovlen::bridge_engine
