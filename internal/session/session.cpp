/*
 * Runs connect attempts and account calls against one shared View. attempt_ numbers the attempts:
 * Connect and Disconnect both raise it, and an attempt whose number no longer matches neither
 * starts engines nor publishes. flight_ keeps the starting and stopping of engines apart, while
 * mu_ covers only the View and the counters and is released before requests, sleeps and Emit.
 * Changes to the View go through set or setIfCurrent, except Connect's first one, and what is
 * emitted is a copy.
 */
#include "internal/session/session.h"

#include <thread>
#include <utility>

#include "platform/json/json.h"

namespace tovlen::session {
namespace {

using namespace std::chrono_literals;

constexpr int kExitChecks = 3;
constexpr auto kExitCheckPause = 2s;
// Forty pauses of 3 s make about 120 s of polling, plus the time the refreshes take.
constexpr int kPolls = 40;
constexpr auto kPollPause = 3s;

}  // namespace

std::string ToJson(const View& v) {
  return json::ObjectWriter()
      .Text("phase", v.Phase)
      .Text("access", v.Access)
      .Text("expiresAt", v.ExpiresAt)
      .Text("exit", v.Exit)
      .Text("problem", v.Problem)
      .Text("country", v.Country)
      .Done();
}

std::string problem(const Error& error) {
  if (const auto* status = error.as<api::Status>()) {
    return status->Code == 402 ? "access" : "bridge";
  }
  return "network";
}

Session::Session(Deps deps) : deps_(std::move(deps)) {
  view_.Phase = "idle";
  view_.Access = "unknown";
  view_.Country = deps_.Store->Get().Country;
}

std::shared_ptr<Session> Session::New(Deps deps) {
  // The constructor is private, so make_shared cannot be used; shared ownership is needed for
  // shared_from_this in Telegram.
  return std::shared_ptr<Session>(new Session(std::move(deps)));
}

View Session::View() const {
  std::lock_guard lock(mu_);
  return view_;
}

void Session::set(const std::function<void(session::View&)>& change) {
  session::View copy;
  {
    std::lock_guard lock(mu_);
    change(view_);
    copy = view_;
  }
  // Called after mu_ is released, so an Emit that reads View() does not deadlock.
  deps_.Emit(std::move(copy));
}

bool Session::current(std::int64_t attempt) const {
  std::lock_guard lock(mu_);
  return attempt_ == attempt;
}

bool Session::setIfCurrent(std::int64_t attempt,
                           const std::function<void(session::View&)>& change) {
  session::View copy;
  {
    std::lock_guard lock(mu_);
    if (attempt_ != attempt) {
      return false;
    }
    change(view_);
    copy = view_;
  }
  deps_.Emit(std::move(copy));
  return true;
}

void Session::Connect() {
  std::int64_t attempt = 0;
  std::string route;
  session::View copy;
  {
    // The phase test, the raise and "connecting" in one hold: a Disconnect can then not slip in
    // between and leave a stale attempt's "connecting" showing, which no one would end.
    std::lock_guard lock(mu_);
    if (view_.Phase == "connecting" || view_.Phase == "connected") {
      return;
    }
    attempt = ++attempt_;
    // Copied under the lock: a Choose during this attempt affects only the next one.
    route = view_.Country;
    view_.Phase = "connecting";
    view_.Problem.clear();
    view_.Exit.clear();
    copy = view_;
  }
  deps_.Emit(std::move(copy));

  auto server = deps_.API->Config(route);
  if (!server) {
    fail(attempt, problem(server.error()));
    return;
  }
  auto prepared = deps_.Prepare(*server);
  if (!prepared) {
    fail(attempt, "bridge");
    return;
  }
  switch (launch(attempt, *prepared)) {
    case Launch::kStale:
      return;
    case Launch::kFailed:
      fail(attempt, "bridge");
      return;
    case Launch::kStarted:
      break;
  }
  for (int tries = 1; tries <= kExitChecks; ++tries) {
    if (!current(attempt)) {
      break;
    }
    auto country = deps_.Check(prepared->Probe);
    // Tests for success only: an empty country still counts as connected and leaves Exit empty.
    if (country) {
      setIfCurrent(attempt, [&](session::View& v) {
        v.Phase = "connected";
        v.Exit = *country;
      });
      return;
    }
    // No pause after the last check: three checks have two pauses, 4 s in all.
    if (tries < kExitChecks) {
      deps_.Sleep(kExitCheckPause);
    }
  }
  fail(attempt, "bridge");
}

Session::Launch Session::launch(std::int64_t attempt, const wire::Prepared& prepared) {
  std::lock_guard flight(flight_);
  if (!current(attempt)) {
    return Launch::kStale;
  }
  // The flag is on disk before any engine starts, so a crash leaves a trace to release.
  deps_.Store->Update([](store::State& s) { s.ProxyOn = true; });
  // On an error ProxyOn stays set until fail, or the Disconnect that made the attempt stale,
  // clears it.
  return deps_.Start(prepared.Primary, prepared.Bridge) ? Launch::kStarted : Launch::kFailed;
}

void Session::fail(std::int64_t attempt, std::string_view code) {
  {
    std::lock_guard flight(flight_);
    // Without this test a stale attempt could stop the engines of a newer one.
    if (!current(attempt)) {
      return;
    }
    deps_.Stop();
    deps_.Store->Update([](store::State& s) { s.ProxyOn = false; });
  }
  // flight_ is free again, so a Disconnect may have raised the counter meanwhile; then "failed" is
  // not shown.
  setIfCurrent(attempt, [&](session::View& v) {
    v.Phase = "failed";
    v.Problem = std::string(code);
  });
}

void Session::Disconnect() {
  std::int64_t mine = 0;
  {
    std::lock_guard lock(mu_);
    mine = ++attempt_;
  }
  {
    std::lock_guard flight(flight_);
    deps_.Stop();
    deps_.Store->Update([](store::State& s) { s.ProxyOn = false; });
  }
  // A Connect that began after this raise owns the View: its "connecting" stays. The View is
  // emitted either way.
  set([&](session::View& v) {
    // Compares directly because set already holds mu_, which current() would lock a second time.
    if (attempt_ != mine) {
      return;
    }
    v.Phase = "idle";
    v.Exit.clear();
    v.Problem.clear();
  });
}

void Session::Refresh() {
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mu_);
    ticket = ++refreshStarted_;
  }
  auto me = deps_.API->Me();
  // Overlapping refreshes: an answer applies only when no refresh begun later has applied its
  // own, so an older answer never replaces a newer one. Each refresh still emits once.
  set([&](session::View& v) {
    // Example: refreshes 1 and 2 overlap and 2 applies first, so refreshApplied_ is 2 and answer 1
    // is dropped, as 1 < 2. Failed answers count as well.
    if (ticket < refreshApplied_) {
      return;
    }
    refreshApplied_ = ticket;
    if (!me) {
      v.Problem = problem(me.error());
      return;
    }
    v.Access = me->Status;
    v.ExpiresAt = me->ExpiresAt;
    if (v.Problem == "network" || v.Problem == "access") {
      v.Problem.clear();
    }
  });
}

void Session::Choose(std::string_view route) {
  std::lock_guard lock(choose_);
  const std::string value(route);
  deps_.Store->Update([&](store::State& s) { s.Country = value; });
  set([&](session::View& v) { v.Country = value; });
}

bool Session::Redeem(std::string_view code) {
  auto taken = deps_.API->Redeem(code);
  if (taken) {
    Refresh();
    return true;
  }
  std::string p = "network";
  if (const auto* status = taken.error().as<api::Status>()) {
    // Unlike problem(), which would give "bridge", any other status here is blamed on the code.
    p = status->Code == 402 ? "access" : "code";
  }
  set([&](session::View& v) { v.Problem = p; });
  return false;
}

Result<std::string> Session::Telegram() {
  auto link = deps_.API->LinkTelegram();
  if (!link) {
    set([&](session::View& v) { v.Problem = problem(link.error()); });
    return std::unexpected(link.error());
  }
  // The polling keeps the Session alive for as long as it runs.
  std::thread([self = shared_from_this()] { self->poll(); }).detach();
  return *link;
}

void Session::poll() {
  for (int polls = 0; polls < kPolls; ++polls) {
    // Tested before the pause, so an account already active costs no request.
    if (View().Access == "active") {
      return;
    }
    deps_.Sleep(kPollPause);
    Refresh();
  }
}

}  // namespace tovlen::session
