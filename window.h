#pragma once

// The Window: the one object bound to the page. It forwards to the Session, reads and changes
// the State, runs the update check, starts Dock pinning and opens links through the window
// shell's context.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/session/session.h"
#include "internal/store/store.h"
#include "platform/window/window.h"

namespace tovlen {

// The named links, in order: "renew", "support", "privacy", "terms".
const std::vector<std::pair<std::string, std::string>>& links();

class Window : public std::enable_shared_from_this<Window> {
 public:
  // The update check and Dock pinning; tests hand in their own.
  struct Tools {
    std::function<std::string(std::string_view version)> newer;
    std::function<bool()> pin;
  };
  static Tools Real();

  explicit Window(store::Store* state, Tools tools = Real());

  // Set once, before the window shell runs.
  void SetSession(std::shared_ptr<session::Session> session) { session_ = std::move(session); }
  // Stores the window context; from then on links open and events reach the page.
  void SetContext(std::shared_ptr<window::Context> ctx);
  // The stored window context, or nullptr before the start-up callback.
  std::shared_ptr<window::Context> Context() const;

  // The bound methods.
  session::View View() const;
  std::string Version() const;
  void Refresh();
  void Connect();
  void Disconnect();
  void Choose(std::string_view route);
  bool Redeem(std::string_view code);
  std::string Platform() const;
  bool Setup() const;
  void Agree(bool pin);
  bool Update();
  void Open(std::string_view name);
  bool Telegram();

  // The methods above by name, as the window shell binds them to the page. The Window must be
  // held by a shared_ptr.
  std::map<std::string, window::Method, std::less<>> Bindings();

  // The Session's Emit: pushes each View to the page as event "view" once the window context is
  // stored, and drops it before. Holds the Window weakly, since the Session it goes into is
  // held by the Window.
  std::function<void(session::View)> Emitter();

  // The window shell's options for this Window: title "Tovlen", 420 by 820, at least 380 by 720,
  // the Window bound to the page, the application menu, and the callbacks: at start-up store the
  // context and start one Refresh; at quit Disconnect; on a later launch unminimise and show.
  // The caller adds the pages and the single-instance lock.
  window::Options ShellOptions();

 private:
  void open(const std::string& url);

  mutable std::mutex mu_;  // guards ctx_ and update_
  std::shared_ptr<window::Context> ctx_;
  std::shared_ptr<session::Session> session_;  // set before any call arrives, then only read
  store::Store* const state_;
  std::string update_;
  const Tools tools_;
};

}  // namespace tovlen
