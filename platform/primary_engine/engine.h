#pragma once

// The rule-based proxy engine, run in process from one JSON document (snake_case members):
// make a fresh context, Parse the document in it, Create an engine, Start, and Close (then
// Cancel the context) to stop. docs/engines.md lists what the engine implements and refuses.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/primary_engine/options.h"
#include "platform/sysproxy/sysproxy.h"

namespace tovlen::primary_engine {

struct Registries;

// What one start of an engine works in: the registries of inbound and outbound types and the
// system-proxy backend. Cancelling it stops whatever an engine made from it still runs in the
// background (group measurements); an engine cannot start in a cancelled context.
class Context {
 public:
  explicit Context(std::shared_ptr<sysproxy::Backend> proxy);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void Cancel();
  bool cancelled() const;

  // Called whenever a group takes a member (at start, from the cache or by default, and on
  // every change); for tests and diagnostics. Set before Create.
  std::function<void(const std::string& group, const std::string& member)> on_pick;
  // Called after each round of a urltest group's measurements, and when a group stops
  // measuring because nothing used it for its idle_timeout.
  std::function<void(const std::string& group)> on_measured;
  std::function<void(const std::string& group)> on_idle;

  const Registries& registries() const { return *registries_; }
  const std::shared_ptr<sysproxy::Backend>& proxy() const { return proxy_; }

  // Runs `f` when the context is cancelled (at once when it already is); the returned id
  // removes it again.
  int OnCancel(std::function<void()> f);
  void RemoveOnCancel(int id);

 private:
  struct State;
  std::unique_ptr<Registries> registries_;
  std::shared_ptr<sysproxy::Backend> proxy_;
  std::unique_ptr<State> state_;
};

// A fresh context with the built-in types; `proxy` is the system-proxy backend that mixed
// inbounds with "set_system_proxy" use (sysproxy::Default() on the desktop).
std::shared_ptr<Context> NewContext(std::shared_ptr<sysproxy::Backend> proxy);
inline void Cancel(Context& context) {
  context.Cancel();
}

// Reads the document into options. Every member the engine does not implement is refused;
// errors name the member: "engine: outbounds[2].server_port: want an integer in 1..65535".
Result<Options> Parse(const Context& context, std::string_view document);

class Engine {
 public:
  virtual ~Engine() = default;
  // Binds the inbounds, starts the io threads and the groups, and sets the system proxy for
  // inbounds that ask for it. On failure nothing is left running or listening.
  virtual Result<void> Start() = 0;
  // Stops everything and releases every socket before it returns; switches the system proxy
  // off when this engine set it. Safe to call more than once.
  virtual void Close() = 0;
  // The port each inbound listens on, in the document's order (what "listen_port" 0 became);
  // empty before Start and after Close.
  virtual std::vector<std::uint16_t> ListenPorts() const = 0;
};

// Makes an engine from parsed options; fails when the options do not fit together.
Result<std::unique_ptr<Engine>> Create(std::shared_ptr<Context> context, Options options);

}  // namespace tovlen::primary_engine
