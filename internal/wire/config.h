#pragma once

// Turns the backend's engine configuration into the configurations of the two engines and the
// probe through which the exit check proves the tunnel.

#include <functional>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace tovlen::wire {

// What the caller hands to Prepare; made anew for every call.
struct Env {
  int Port = 0;                           // listen port of the local-in inbound
  std::string Cache{};                    // path of the primary engine's cache file
  std::function<int()> FreePort{};        // a free loopback TCP port, 0 when none could be learnt
  std::function<std::string()> Secret{};  // a new random text at every call
  std::string Log{};                      // path of the bridge engine's error log
};

// The inbound through which the exit check reaches the tunnel; Port 0 means none.
struct Probe {
  int Port = 0;
  std::string Username{};
  std::string Password{};

  bool operator==(const Probe&) const = default;
};

struct Prepared {
  std::string Primary{};  // the primary engine configuration
  std::string Bridge{};   // the bridge engine configuration; empty when nothing is bridged
  wire::Probe Probe{};
};

// Adapts the server configuration `server` for this client.
Result<Prepared> Prepare(std::string_view server, const Env& env);

}  // namespace tovlen::wire
