#pragma once

// The bridge engine: a small in-process proxy engine with SOCKS inbounds and VLESS outbounds,
// configured by one JSON document (camelCase keys, "loglevel" in lower case).
//
// Life cycle: Load a document into a Config, Create an Instance from it, Start it, Close it.
// Before every socket that any instance dials, the dialer control hooks registered with
// RegisterDialerControl run in registration order; the first one that fails aborts the dial.

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <string_view>

#include "platform/bridge_engine/config.h"
#include "platform/error/error.h"

namespace tovlen::bridge_engine {

// The raw connection of a socket about to be dialled, handed to the dialer control hooks.
class RawConn {
 public:
  virtual ~RawConn() = default;
  // Runs `fn` with the socket's descriptor.
  virtual Result<void> Control(const std::function<void(std::uintptr_t fd)>& fn) = 0;
};

// A dialer control hook: the network ("tcp4" or "tcp6"), the address dialled ("ip:port") and the
// socket's raw connection. An error aborts the dial.
using DialerControl =
    std::function<Result<void>(std::string_view network, std::string_view address, RawConn& conn)>;

// Adds `hook` for the rest of the process; hooks run in the order of registration.
Result<void> RegisterDialerControl(DialerControl hook);

// Runs the registered hooks for one socket; the first error is returned.
Result<void> RunDialerControls(std::string_view network, std::string_view address, RawConn& conn);

// Reads a whole configuration document from `in`.
Result<Config> Load(std::istream& in);

// A running (or runnable) engine made from one Config.
class Instance {
 public:
  virtual ~Instance() = default;
  // Opens the inbounds and begins serving. Fails when a listener cannot be opened.
  virtual Result<void> Start() = 0;
  // Stops serving, closes every connection and releases what the instance holds.
  virtual Result<void> Close() = 0;
};

// Makes an instance (its logs opened) from a loaded configuration.
Result<std::unique_ptr<Instance>> Create(Config config);

}  // namespace tovlen::bridge_engine
