/*
 * Carries calls from the page to the Session, the Store and the window shell. Bindings checks the
 * JSON arguments and turns results into text, ShellOptions ties the object to the shell's
 * start-up, quit and later launches, and Emitter sends Views the other way. Session work that the
 * page need not wait for runs on detached threads. The mutex covers only the context and the
 * update link, and is released before either is used.
 */
#include "window.h"

#include <thread>

#include "deploy/values.h"
#include "platform/json/json.h"
#include "shell.h"

namespace tovlen {

// Built on the first call, which the language makes thread-safe for a local static, so the
// returned reference stays valid from then on.
const std::vector<std::pair<std::string, std::string>>& links() {
  static const auto kLinks = [] {
    std::string bot = std::string(deploy::kMessengerPrefix) + std::string(deploy::kBot);
    std::string site(deploy::kSite);
    return std::vector<std::pair<std::string, std::string>>{
        {"renew", bot},
        {"support", bot + "?start=help"},
        {"privacy", site + "/privacy"},
        {"terms", site + "/terms"},
    };
  }();
  return kLinks;
}

Window::Tools Window::Real() {
  return {.newer = [](std::string_view version) { return shell::newer(version); },
          .pin = [] { return shell::pinToDock(); }};
}

Window::Window(store::Store* state, Tools tools) : state_(state), tools_(std::move(tools)) {}

void Window::SetContext(std::shared_ptr<window::Context> ctx) {
  std::lock_guard lock(mu_);
  ctx_ = std::move(ctx);
}

// Returns a shared_ptr of its own, so the caller can use the context without the lock even if
// SetContext replaces it meanwhile.
std::shared_ptr<window::Context> Window::Context() const {
  std::lock_guard lock(mu_);
  return ctx_;
}

session::View Window::View() const {
  return session_->View();
}

std::string Window::Version() const {
  return std::string(deploy::kVersion);
}

void Window::Refresh() {
  // The thread holds the Session itself, not the Window, so it can outlive this object.
  std::thread([s = session_] { s->Refresh(); }).detach();
}

void Window::Connect() {
  std::thread([s = session_] { s->Connect(); }).detach();
}

void Window::Disconnect() {
  std::thread([s = session_] { s->Disconnect(); }).detach();
}

void Window::Choose(std::string_view route) {
  session_->Choose(route);
}

bool Window::Redeem(std::string_view code) {
  return session_->Redeem(code);
}

std::string Window::Platform() const {
  return std::string(shell::platform());
}

bool Window::Setup() const {
  return state_->Get().Agreed;
}

void Window::Agree(bool pin) {
  // Agreement is recorded whether or not pinning was asked for, and Setup reports it from then on.
  // The result of pinning is dropped.
  state_->Update([](store::State& s) { s.Agreed = true; });
  if (pin) {
    std::thread([fn = tools_.pin] { fn(); }).detach();
  }
}

bool Window::Update() {
  // The check runs before the lock is taken, so a slow one does not block Context or Open. An
  // empty link means nothing newer and also clears a link found earlier.
  std::string link = tools_.newer(deploy::kVersion);
  std::lock_guard lock(mu_);
  update_ = link;
  return !update_.empty();
}

// The page passes a name, not an address. An unknown name opens nothing, and neither does "update"
// until Update has found a link.
void Window::Open(std::string_view name) {
  std::string url;
  {
    // The lock must end with this block: open() calls Context(), which locks the same
    // non-recursive mutex.
    std::lock_guard lock(mu_);
    if (name == "update" && !update_.empty()) {
      url = update_;
    }
  }
  if (url.empty()) {
    for (const auto& [key, value] : links()) {
      if (key == name) {
        url = value;
        break;
      }
    }
  }
  if (!url.empty()) {
    open(url);
  }
}

// Returns true once the link has been handed to the context. It is false without a link, with one
// that lacks the messenger prefix, or before start-up.
bool Window::Telegram() {
  auto link = session_->Telegram();
  if (!link || !link->starts_with(deploy::kMessengerPrefix)) {
    return false;
  }
  auto ctx = Context();
  if (!ctx) {
    return false;
  }
  ctx->Open(*link);
  return true;
}

void Window::open(const std::string& url) {
  if (auto ctx = Context()) {
    ctx->Open(url);
  }
}

namespace {

// Takes the first argument if it is a string and ignores further ones. Without it, "Choose" yields
// the error "window: Choose wants a text".
Result<std::string> textArg(const json::Tree& args, std::string_view method) {
  if (args.empty() || !args[0].is_string()) {
    return Fail("window: " + std::string(method) + " wants a text");
  }
  return args[0].get<std::string>();
}

std::string flag(bool value) {
  return value ? "true" : "false";
}

std::string text(std::string_view value) {
  std::string out;
  json::AppendString(out, value);
  return out;
}

}  // namespace

std::map<std::string, window::Method, std::less<>> Window::Bindings() {
  using Args = const json::Tree&;
  using R = Result<std::string>;
  std::map<std::string, window::Method, std::less<>> m;
  // Each method holds the Window, so a call still running at quit finds it alive.
  auto self = shared_from_this();
  m["View"] = [self](Args) -> R { return session::ToJson(self->View()); };
  m["Version"] = [self](Args) -> R { return text(self->Version()); };
  m["Refresh"] = [self](Args) -> R {
    self->Refresh();
    return "";
  };
  m["Connect"] = [self](Args) -> R {
    self->Connect();
    return "";
  };
  m["Disconnect"] = [self](Args) -> R {
    self->Disconnect();
    return "";
  };
  m["Choose"] = [self](Args args) -> R {
    auto route = textArg(args, "Choose");
    if (!route) {
      return std::unexpected(route.error());
    }
    self->Choose(*route);
    return "";
  };
  m["Redeem"] = [self](Args args) -> R {
    auto code = textArg(args, "Redeem");
    if (!code) {
      return std::unexpected(code.error());
    }
    return flag(self->Redeem(*code));
  };
  m["Platform"] = [self](Args) -> R { return text(self->Platform()); };
  m["Setup"] = [self](Args) -> R { return flag(self->Setup()); };
  m["Agree"] = [self](Args args) -> R {
    // Only a JSON boolean will do; 1 or "true" is refused and nothing is recorded.
    if (args.empty() || !args[0].is_boolean()) {
      return Fail("window: Agree wants a flag");
    }
    self->Agree(args[0].get<bool>());
    return "";
  };
  m["Update"] = [self](Args) -> R { return flag(self->Update()); };
  m["Open"] = [self](Args args) -> R {
    auto name = textArg(args, "Open");
    if (!name) {
      return std::unexpected(name.error());
    }
    self->Open(*name);
    return "";
  };
  m["Telegram"] = [self](Args) -> R { return flag(self->Telegram()); };
  return m;
}

std::function<void(session::View)> Window::Emitter() {
  // Locking the weak pointer keeps the Window alive for the length of one call; once it is gone,
  // Views are dropped.
  return [weak = weak_from_this()](session::View view) {
    auto self = weak.lock();
    if (!self) {
      return;
    }
    if (auto ctx = self->Context()) {
      ctx->Emit("view", session::ToJson(view));
    }
  };
}

window::Options Window::ShellOptions() {
  auto self = shared_from_this();
  window::Options o;
  o.Title = std::string(deploy::kProduct);
  o.Width = 420;
  o.Height = 820;
  o.MinWidth = 380;
  o.MinHeight = 720;
  o.Bind = Bindings();
  o.Menu = shell::appMenu(self);
  o.OnStartup = [self](std::shared_ptr<window::Context> ctx) {
    // The context must be stored before Refresh starts, or a View it emits could be dropped.
    self->SetContext(std::move(ctx));
    self->Refresh();
  };
  // Calls the Session directly, because Window::Disconnect would only start a detached thread and
  // quitting might not wait for it.
  o.OnShutdown = [self](std::shared_ptr<window::Context>) { self->session_->Disconnect(); };
  o.OnSecondInstance = [weak = weak_from_this()](const window::Launch&) {
    auto self = weak.lock();
    if (!self) {
      return;
    }
    if (auto ctx = self->Context()) {
      ctx->Show();
    }
  };
  return o;
}

}  // namespace tovlen
