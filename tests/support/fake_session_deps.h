#pragma once

// Fakes for the Session's injected parts: a Backend whose answers the test scripts, engines that
// remember whether they run, an exit check, a Sleep that records instead of sleeping, and an
// Emit that keeps every View. Every call goes through one CallLog, so tests can read the order
// of calls and hold any of them.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/api/status.h"
#include "internal/session/session.h"
#include "internal/store/store.h"
#include "tests/support/call_log.h"

namespace tovlen::testing {

class FakeBackend : public session::Backend {
 public:
  explicit FakeBackend(CallLog& log) : log_(log) {}

  // Scripts, each given the index of the call among its kind. Defaults succeed.
  std::function<Result<std::string>(std::size_t)> config = [](std::size_t) {
    return Result<std::string>("{}");
  };
  std::function<Result<std::string>(std::size_t)> link = [](std::size_t) {
    return Result<std::string>("https://t.me/bot?start=x");
  };
  std::function<Result<api::Me>(std::size_t)> me = [](std::size_t) {
    return Result<api::Me>(api::Me{.Status = "active", .ExpiresAt = "2027-01-01T00:00:00Z"});
  };
  std::function<Result<void>(std::size_t)> redeem = [](std::size_t) { return Result<void>(); };

  Result<std::string> Config(std::string_view country) override {
    return config(log_.Enter("config", "config:" + std::string(country)));
  }
  Result<std::string> LinkTelegram() override { return link(log_.Enter("link")); }
  Result<api::Me> Me() override { return me(log_.Enter("me")); }
  Result<void> Redeem(std::string_view code) override {
    return redeem(log_.Enter("redeem", "redeem:" + std::string(code)));
  }

 private:
  CallLog& log_;
};

inline Error StatusError(int code) {
  return api::Status{.Code = code, .Title = "t"}.Error();
}

// The Session's Deps around a Store, with every call recorded in `log`.
class FakeDeps {
 public:
  FakeDeps(CallLog& log, store::Store& store) : log_(log), backend(log), store_(store) {}

  std::function<Result<wire::Prepared>(std::size_t)> prepare = [](std::size_t) {
    return Result<wire::Prepared>(
        wire::Prepared{.Primary = "primary",
                       .Bridge = "bridge",
                       .Probe = {.Port = 1080, .Username = "u", .Password = "p"}});
  };
  std::function<Result<void>(std::size_t)> start = [](std::size_t) { return Result<void>(); };
  std::function<Result<std::string>(std::size_t)> check = [](std::size_t) {
    return Result<std::string>("DE");
  };

  session::Deps Make() {
    return session::Deps{
        .API = &backend,
        .Store = &store_,
        .Prepare = [this](const std::string&) { return prepare(log_.Enter("prepare")); },
        .Start =
            [this](const std::string& primary, const std::string& bridge) {
              // ProxyOn must be on disk before any engine starts.
              const bool flagged = store_.Get().ProxyOn;
              const auto i = log_.Enter("start", "start:" + primary + "," + bridge +
                                                     (flagged ? ",proxyOn" : ",proxyOff"));
              auto r = start(i);
              running = r.has_value();
              return r;
            },
        .Stop =
            [this] {
              log_.Enter("stop");
              running = false;
            },
        .Check =
            [this](const wire::Probe& probe) {
              return check(log_.Enter("check", "check:" + std::to_string(probe.Port)));
            },
        .Emit =
            [this](session::View v) {
              {
                std::lock_guard lock(mu_);
                views_.push_back(v);
              }
              log_.Enter("emit", "emit:" + v.Phase + "/" + v.Problem);
            },
        .Sleep =
            [this](std::chrono::milliseconds d) {
              log_.Enter("sleep", "sleep:" + std::to_string(d.count()));
            },
    };
  }

  std::vector<session::View> Views() const {
    std::lock_guard lock(mu_);
    return views_;
  }

 private:
  CallLog& log_;

 public:
  FakeBackend backend;
  std::atomic<bool> running{false};  // whether the fake engines run

 private:
  store::Store& store_;
  mutable std::mutex mu_;  // guards views_
  std::vector<session::View> views_;
};

}  // namespace tovlen::testing
