#pragma once

// The client's state machine: one View of what the page shows, the connect cycle (configuration,
// preparation, ProxyOn, engine start, exit check), disconnect, and the account operations. Every
// part it acts on is injected through Deps.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/api/status.h"
#include "internal/store/store.h"
#include "internal/wire/config.h"
#include "platform/error/error.h"

namespace tovlen::session {

// What the page shows. Phase: "idle", "connecting", "connected" or "failed". Problem: empty,
// "network", "access", "bridge" or "code".
struct View {
  std::string Phase{};
  std::string Access{};
  std::string ExpiresAt{};
  std::string Exit{};
  std::string Problem{};
  std::string Country{};

  bool operator==(const View&) const = default;
};

// The View as the page gets it: one object with all six keys, in field order.
std::string ToJson(const View& view);

// The Session's view of the backend API client.
class Backend {
 public:
  virtual ~Backend() = default;
  // The engine configuration of a route (a country code, empty for the smart route).
  virtual Result<std::string> Config(std::string_view country) = 0;
  // The messenger link that ties the account to the messenger bot.
  virtual Result<std::string> LinkTelegram() = 0;
  virtual Result<api::Me> Me() = 0;
  virtual Result<void> Redeem(std::string_view code) = 0;
};

struct Deps {
  Backend* API = nullptr;
  store::Store* Store = nullptr;
  // Turns the server configuration into the engines' configurations and the probe.
  std::function<Result<wire::Prepared>(const std::string& server)> Prepare{};
  // Stops what runs, then starts the engines; after an error nothing runs.
  std::function<Result<void>(const std::string& primary, const std::string& bridge)> Start{};
  // Stops both engines and gives the system proxy back.
  std::function<void()> Stop{};
  // Fetches the exit-check endpoint through the probe; gives the exit country (may be empty).
  std::function<Result<std::string>(const wire::Probe& probe)> Check{};
  // Hands a copy of the View on towards the page.
  std::function<void(View view)> Emit{};
  std::function<void(std::chrono::milliseconds)> Sleep{};
};

// The problem code for an error: "access" for a Status 402, "bridge" for another Status,
// "network" for anything else.
std::string problem(const Error& error);

class Session : public std::enable_shared_from_this<Session> {
 public:
  // The first View: "idle", access "unknown", the stored route. Emits nothing.
  static std::shared_ptr<Session> New(Deps deps);

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A copy of the current View.
  session::View View() const;

  // Runs one connect attempt to its end; does nothing while connecting or connected.
  void Connect();
  // Makes every running attempt stale, stops the engines, clears ProxyOn, publishes "idle".
  // Once it has returned no engine runs until the next Connect starts its own.
  void Disconnect();

  // Reads the account into the View.
  void Refresh();
  // Stores the route for the next connect and shows it.
  void Choose(std::string_view route);
  // Hands a code to the backend; true when it was taken (the account is refreshed first).
  bool Redeem(std::string_view code);
  // Asks for the messenger link and starts polling the account until access is "active".
  Result<std::string> Telegram();

 private:
  explicit Session(Deps deps);

  void set(const std::function<void(session::View&)>& change);
  bool current(std::int64_t attempt) const;
  // Publishes `change` only while `attempt` is current; the test and the change are one step.
  bool setIfCurrent(std::int64_t attempt, const std::function<void(session::View&)>& change);
  enum class Launch { kStale, kFailed, kStarted };
  // Sets ProxyOn and starts the engines, unless the attempt has gone stale.
  Launch launch(std::int64_t attempt, const wire::Prepared& prepared);
  // The failure step: only a current attempt stops the engines, clears ProxyOn and publishes.
  void fail(std::int64_t attempt, std::string_view code);
  void poll();

  const Deps deps_;

  // Lock order: flight_ before the Store's and the engines' own locks; mu_ is taken only for
  // short holds and never while another lock of this class is wanted.
  mutable std::mutex mu_;  // guards view_, attempt_ and the refresh counters
  session::View view_;
  std::int64_t attempt_ = 0;
  std::uint64_t refreshStarted_ = 0;  // refreshes begun
  std::uint64_t refreshApplied_ = 0;  // the newest refresh whose answer is in view_

  // Held by an attempt over its current-test, ProxyOn and Start, and over the test and the
  // teardown of its failure; and by Disconnect over its Stop and ProxyOn, after it has raised
  // the counter. So an attempt that Disconnect made stale either never starts its engines or has
  // started them before Disconnect stops them: once Disconnect returns, nothing runs.
  std::mutex flight_;
  // Serialises Choose calls so the stored route and the View's route always agree.
  std::mutex choose_;
};

}  // namespace tovlen::session
