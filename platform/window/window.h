#pragma once

// The window shell: one GTK window holding a web view that shows nothing but the program's own
// embedded pages, served from the "tovlen" URI scheme. Native methods are bound to the page as
// `window.api`, events reach it through `window.tovlen.on` (docs/page-interface.md).
//
// Threads: Run owns the GTK main loop on the calling thread. Each page call, each menu click and
// the start-up callback run in a thread of their own; the Context may be used from any thread,
// its calls are carried onto the main loop.

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/json.h"

namespace tovlen::window {

// One embedded file, by its path relative to the pages' root ("index.html", "fonts/a.woff2").
struct Asset {
  std::string_view Path;
  std::string_view Data;
};

// The MIME type the scheme serves for `path`, by its extension.
std::string_view MimeType(std::string_view path);

// The handle the start-up callback receives. Safe from any thread; once the application has quit
// every call does nothing.
class Context {
 public:
  virtual ~Context() = default;
  // Pushes event `name` to the page with one argument, `json` (a JSON text).
  virtual void Emit(std::string_view name, std::string json) = 0;
  // Opens `url` in the user's default browser.
  virtual void Open(std::string_view url) = 0;
  // Unminimises the window, then shows and raises it.
  virtual void Show() = 0;
  // Ends the main loop; Run calls the shutdown callback and returns.
  virtual void Quit() = 0;
};

// A bound method: gets the call's arguments (a JSON array) and answers a JSON text, or empty text
// for a method without a result.
using Method = std::function<Result<std::string>(const json::Tree& args)>;

// A menu entry: a submenu when `Items` is not empty, else an item. An item acts by its role, or
// calls `Click` in a thread of its own. `Key` is an accelerator in GTK's notation
// ("<Primary>k"), empty for none.
struct MenuItem {
  enum class Role { None, Quit, Undo, Redo, Cut, Copy, Paste, Delete, SelectAll };
  std::string Label;
  std::string Key;
  Role Act = Role::None;
  std::function<void()> Click;
  std::vector<MenuItem> Items;
};

// The standard application menu (Quit, Ctrl+Q) under the application's name, and the standard
// Edit menu acting on the web view.
MenuItem AppMenu(std::string_view name);
MenuItem EditMenu();

// The data of a later launch handed to the running instance.
struct Launch {
  std::vector<std::string> Args;
  std::string Cwd;
};

// The single-instance lock: a Unix socket named after the identifier in the user's runtime folder
// ($XDG_RUNTIME_DIR, else a private folder of the user's own in TMPDIR or /tmp), guarded by a lock
// file beside it. Only peers of the same user are heard.
// The detail of Take's error when another instance holds the lock but could not be handed the
// launch (it does not answer, say): the caller must not act as if it ran alone.
struct HeldElsewhere {};

class SingleInstance {
 public:
  // Takes the lock for `id`. When another instance holds it, hands `launch` over to it and
  // answers nullptr; the caller should then end.
  static Result<std::unique_ptr<SingleInstance>> Take(std::string_view id, const Launch& launch);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Each later launch from now on calls `handler` in the lock's own thread; launches that came
  // before are dropped.
  void Listen(std::function<void(const Launch&)> handler);

 private:
  struct Impl;
  explicit SingleInstance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct Options {
  std::string Title;
  int Width = 800;
  int Height = 600;
  int MinWidth = 0;
  int MinHeight = 0;
  std::span<const Asset> Assets;  // must hold "index.html", which is the first page
  std::map<std::string, Method, std::less<>> Bind;
  std::vector<MenuItem> Menu;
  SingleInstance* Lock = nullptr;  // when given, later launches call OnSecondInstance
  std::function<void(std::shared_ptr<Context>)> OnStartup;   // once the window exists, own thread
  std::function<void(std::shared_ptr<Context>)> OnShutdown;  // when the application quits
  std::function<void(const Launch&)> OnSecondInstance;       // in the lock's thread
};

// Opens the window and runs the main loop until the application quits (the window is closed,
// Quit is chosen, or SIGINT/SIGTERM arrives). Fails when there is no display.
Result<void> Run(Options options);

// The languages the user prefers, from LANGUAGE, LC_ALL, LC_MESSAGES and LANG as gettext reads
// them, as language tags ("ru-RU", "ru"); empty when only the C locale is named.
std::vector<std::string> PreferredLanguages();

}  // namespace tovlen::window
