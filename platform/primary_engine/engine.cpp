/*
 * Builds and runs the engine: Create turns parsed options into outbounds, a tag table and a
 * router, Start brings up listeners, loops and threads, and Close takes them down again. Groups
 * hold env_ by reference, so they see the cache pointer that Start fills in after they were made.
 * Work is spread over a few single-threaded loops, and Tracker lets code on one loop close a
 * connection that lives on another. Context supplies the type registries, the system-proxy backend
 * and a one-way cancelled flag that Start checks.
 */
#include "platform/primary_engine/engine.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "platform/primary_engine/cache.h"
#include "platform/primary_engine/internal.h"
#include "platform/primary_engine/log.h"
#include "platform/primary_engine/mixed.h"
#include "platform/primary_engine/route.h"

namespace tovlen::primary_engine {

// ---- Context

struct Context::State {
  mutable std::mutex mu;  // guards cancelled and callbacks
  bool cancelled = false;
  std::map<int, std::function<void()>> callbacks;
  // Ids start at 1, which leaves 0 for OnCancel to return when it ran the callback at once.
  int next = 1;
};

Context::Context(std::shared_ptr<sysproxy::Backend> proxy)
    : registries_(std::make_unique<Registries>()),
      proxy_(std::move(proxy)),
      state_(std::make_unique<State>()) {}

// Defined here because Registries and State are incomplete in the header, where unique_ptr could
// not delete them.
Context::~Context() = default;

// The first call takes the callbacks out under the lock and runs them after releasing it, so a
// callback may itself call OnCancel or RemoveOnCancel without deadlock. Once they are swapped out,
// RemoveOnCancel no longer holds a callback back. Later calls do nothing.
void Context::Cancel() {
  std::map<int, std::function<void()>> callbacks;
  {
    std::lock_guard lock(state_->mu);
    if (state_->cancelled) {
      return;
    }
    state_->cancelled = true;
    callbacks.swap(state_->callbacks);
  }
  for (auto& [id, f] : callbacks) {
    f();
  }
}

bool Context::cancelled() const {
  std::lock_guard lock(state_->mu);
  return state_->cancelled;
}

int Context::OnCancel(std::function<void()> f) {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled) {
      const int id = state_->next++;
      state_->callbacks.emplace(id, std::move(f));
      return id;
    }
  }
  // Reached when the context is already cancelled. No entry was stored, so a later
  // RemoveOnCancel(0) erases nothing.
  f();
  return 0;
}

void Context::RemoveOnCancel(int id) {
  std::lock_guard lock(state_->mu);
  state_->callbacks.erase(id);
}

std::shared_ptr<Context> NewContext(std::shared_ptr<sysproxy::Backend> proxy) {
  auto context = std::make_shared<Context>(std::move(proxy));
  // The accessor gives a const reference, but the Registries object itself is not const, so
  // filling it through the cast is well defined. It happens before the context is handed to
  // anyone.
  auto& r = const_cast<Registries&>(context->registries());
  RegisterMixed(r);
  RegisterDirect(r);
  RegisterBlock(r);
  RegisterSocks(r);
  RegisterGroups(r);
  return context;
}

// ---- Tracker

std::uint64_t Tracker::Add(std::shared_ptr<Conn> conn) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = next_++;
  conns_.emplace(id, std::move(conn));
  return id;
}

void Tracker::Remove(std::uint64_t id) {
  std::lock_guard lock(mu_);
  conns_.erase(id);
}

std::size_t Tracker::size() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

// Closes on the connection's own executor instead of the caller's thread, because a socket must
// not be used from two threads at once. The captured shared_ptr keeps the Conn past
// Tracker::Remove, but its socket pointers do not own anything, so `alive` is checked before they
// are followed.
void Tracker::CloseOn(const std::shared_ptr<Conn>& conn) {
  asio::post(conn->executor, [conn] {
    if (!conn->alive) {
      return;
    }
    asio::error_code ec;
    conn->client->close(ec);
    conn->upstream->close(ec);
  });
}

// May hold mu_ for the whole walk because asio::post never runs the close inside the call. The
// break keeps a path that matches twice from posting two closes.
void Tracker::CloseThrough(const void* group, const std::string& member) {
  std::lock_guard lock(mu_);
  for (const auto& [id, conn] : conns_) {
    for (const auto& [g, m] : conn->path) {
      if (g == group && m == member) {
        CloseOn(conn);
        break;
      }
    }
  }
}

// ---- Engine

namespace {

class EngineImpl final : public Engine {
 public:
  EngineImpl(std::shared_ptr<Context> context, Options options)
      : context_(std::move(context)), options_(std::move(options)) {}
  ~EngineImpl() override { Close(); }

  Result<void> Build() {
    const Registries& reg = context_->registries();
    env_.log = &log_;
    env_.tracker = &tracker_;
    env_.context = context_.get();
    env_.find = [this](const std::string& tag) -> Outbound* {
      auto it = by_tag_.find(tag);
      return it == by_tag_.end() ? nullptr : it->second;
    };
    for (const auto& o : options_.outbounds) {
      auto type = reg.outbounds.find(o.type);
      if (type == reg.outbounds.end()) {
        return Fail("engine: outbound type \"" + o.type + "\" not supported");
      }
      auto outbound = type->second.create(o, env_);
      if (!outbound) {
        return std::unexpected(outbound.error());
      }
      outbounds_.push_back(std::move(*outbound));
      if (!o.tag.empty()) {
        by_tag_.emplace(o.tag, outbounds_.back().get());
      }
    }
    if (outbounds_.empty()) {
      return Fail("engine: outbounds: at least one outbound is needed");
    }
    std::vector<Router::Entry> rules;
    for (const auto& rule : options_.route.rules) {
      rules.push_back({rule, by_tag_.at(rule.outbound)});
    }
    // The first outbound is the final one unless route.final_outbound names another: with
    // outbounds "a" and "b" and a final of "b", "b" replaces "a".
    Outbound* final_outbound = outbounds_.front().get();
    std::string final_tag = options_.outbounds.front().tag;
    if (!options_.route.final_outbound.empty()) {
      final_outbound = by_tag_.at(options_.route.final_outbound);
      final_tag = options_.route.final_outbound;
    }
    router_ = Router(std::move(rules), final_outbound, final_tag);
    for (const auto& in : options_.inbounds) {
      if (!context_->registries().inbounds.contains(in.type)) {
        return Fail("engine: inbound type \"" + in.type + "\" not supported");
      }
    }
    return {};
  }

  Result<void> Start() override {
    if (closed_) {
      return Fail("engine: closed");
    }
    if (started_) {
      return Fail("engine: already started");
    }
    if (context_->cancelled()) {
      return Fail("engine: context cancelled");
    }
    // Set before the steps that can fail, so one engine gets one attempt; a further Start is
    // refused even when this one fails.
    started_ = true;
    if (auto r = log_.Open(options_.log); !r) {
      return r;
    }
    if (options_.cache_file.enabled) {
      cache_ = Cache::Open(options_.cache_file.path, log_);
      env_.cache = cache_.get();
    }
    // hardware_concurrency() may return 0 when the count is unknown; the clamp turns that into 1
    // loop, and 16 cores into 4.
    const unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    for (unsigned i = 0; i < n; ++i) {
      loops_.push_back(std::make_unique<asio::io_context>(1));
      // The guard keeps run() from returning while its loop has nothing to do.
      guards_.emplace_back(loops_.back()->get_executor());
    }
    MixedInbound::Deps deps{&log_, &tracker_, &router_, [this]() -> asio::io_context& {
                              return *loops_[next_loop_.fetch_add(1) % loops_.size()];
                            }};
    for (std::size_t i = 0; i < options_.inbounds.size(); ++i) {
      inbounds_.push_back(std::make_unique<MixedInbound>(options_.inbounds[i], deps));
      if (auto r = inbounds_.back()->Listen(*loops_.front()); !r) {
        Close();
        return r;
      }
    }
    // Outbounds start before the threads do, so the measuring coroutines they spawn wait in the
    // queue until every group has linked its members and chosen a pick.
    for (auto& outbound : outbounds_) {
      if (auto r = outbound->Start(loops_.front()->get_executor()); !r) {
        Close();
        return r;
      }
    }
    for (auto& loop : loops_) {
      threads_.emplace_back([loop = loop.get()] { loop->run(); });
    }
    for (auto& inbound : inbounds_) {
      inbound->StartAccepting();
      log_.Info("[" + inbound->options().tag + "] listening on " +
                net::Destination{inbound->options().listen, inbound->port()}.text());
    }
    for (std::size_t i = 0; i < inbounds_.size(); ++i) {
      const auto& in = *inbounds_[i];
      if (!in.options().set_system_proxy) {
        continue;
      }
      asio::error_code ec;
      auto listen = asio::ip::make_address(in.options().listen, ec);
      const std::string host =
          listen.is_unspecified() ? std::string("127.0.0.1") : in.options().listen;
      if (!context_->proxy()) {
        Close();
        return Fail("engine: set system proxy: no system proxy backend");
      }
      if (auto r = context_->proxy()->Set(host, in.port()); !r) {
        log_.Error("[" + in.options().tag + "] set system proxy: " + r.error().text());
        Close();
        return Fail(r.error().Wrap("engine: set system proxy"));
      }
      // Set only after a successful Set, so Close leaves the system proxy alone when this engine
      // never changed it.
      proxy_set_ = true;
    }
    return {};
  }

  // The order matters: the proxy goes off first, then the loops stop and their threads are joined,
  // and only then are objects destroyed that those threads were using. It must not run on one of
  // the loop threads, since a thread cannot join itself.
  void Close() override {
    if (closed_) {
      return;
    }
    closed_ = true;
    if (proxy_set_) {
      if (auto r = context_->proxy()->Off(); !r) {
        log_.Warn("switch system proxy off: " + r.error().text());
      }
      proxy_set_ = false;
    }
    for (auto& guard : guards_) {
      guard.reset();
    }
    for (auto& loop : loops_) {
      loop->stop();
    }
    for (auto& thread : threads_) {
      thread.join();
    }
    threads_.clear();
    for (auto& inbound : inbounds_) {
      inbound->Release();
    }
    // Destroying the loops destroys every connection still suspended in them, and with it
    // their sockets.
    guards_.clear();
    // The inbounds outlive the loops, so they still exist while the suspended coroutines are
    // destroyed. The cache goes last, when no loop is left to run a group's Switch.
    loops_.clear();
    inbounds_.clear();
    cache_.reset();
    env_.cache = nullptr;
  }

  std::vector<std::uint16_t> ListenPorts() const override {
    std::vector<std::uint16_t> ports;
    for (const auto& in : inbounds_) {
      ports.push_back(in->port());
    }
    return ports;
  }

 private:
  std::shared_ptr<Context> context_;
  Options options_;
  Log log_;
  std::unique_ptr<Cache> cache_;
  Tracker tracker_;
  Env env_;
  std::vector<std::unique_ptr<Outbound>> outbounds_;
  std::map<std::string, Outbound*> by_tag_;
  Router router_;
  // Declared after everything the connections use, so that the loops go first.
  std::vector<std::unique_ptr<MixedInbound>> inbounds_;
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::atomic<unsigned> next_loop_{0};
  bool started_ = false;
  bool closed_ = false;
  bool proxy_set_ = false;
};

}  // namespace

Result<std::unique_ptr<Engine>> Create(std::shared_ptr<Context> context, Options options) {
  if (!context) {
    return Fail("engine: no context");
  }
  auto engine = std::make_unique<EngineImpl>(std::move(context), std::move(options));
  if (auto r = engine->Build(); !r) {
    return std::unexpected(r.error());
  }
  return std::unique_ptr<Engine>(std::move(engine));
}

}  // namespace tovlen::primary_engine
