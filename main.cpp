// Start-up: the settings folder, the Store, the single-instance lock and the release of a system
// proxy an earlier run left set, then the API client, the Window and the Session wired together
// and handed to the window shell, whose main loop runs until the application quits.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "check.h"
#include "deploy/values.h"
#include "internal/api/client.h"
#include "internal/core/run.h"
#include "internal/secure/pin.h"
#include "internal/session/api_backend.h"
#include "internal/session/session.h"
#include "internal/store/store.h"
#include "internal/wire/config.h"
#include "pages/assets.h"
#include "platform/sysproxy/sysproxy.h"
#include "platform/window/window.h"
#include "shell.h"
#include "window.h"

namespace tovlen {
namespace {

constexpr std::string_view kInstance = "me.tovlen.desktop";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The user's configuration directory by the platform's rule, or TMPDIR ("/tmp" when empty)
// when it cannot be told, with the product's folder inside.
std::filesystem::path settingsFolder() {
  std::filesystem::path base;
  std::string home = env("HOME");
#if defined(__APPLE__)
  if (!home.empty()) {
    base = std::filesystem::path(home) / "Library" / "Application Support";
  }
#else
  std::string xdg = env("XDG_CONFIG_HOME");
  if (!xdg.empty() && std::filesystem::path(xdg).is_absolute()) {
    base = xdg;
  } else if (!home.empty()) {
    base = std::filesystem::path(home) / ".config";
  }
#endif
  if (base.empty()) {
    std::string tmp = env("TMPDIR");
    base = tmp.empty() ? std::filesystem::path("/tmp") : std::filesystem::path(tmp);
  }
  return (base / deploy::kProduct).lexically_normal();
}

// The API's name for the platform the program is built for; empty for one the table lacks.
std::string apiPlatform() {
  std::string_view os = shell::platform();
  if (os == "darwin") {
    return "macos";
  }
  if (os == "windows" || os == "linux") {
    return std::string(os);
  }
  return "";
}

std::vector<std::string> seeds(std::string_view list) {
  std::vector<std::string> out;
  if (list.empty()) {
    return out;
  }
  for (;;) {
    size_t comma = list.find(',');
    out.emplace_back(list.substr(0, comma));
    if (comma == std::string_view::npos) {
      return out;
    }
    list.remove_prefix(comma + 1);
  }
}

// A new credential for each call: 24 lower-case hexadecimal characters from 12 random bytes.
std::string secret() {
  return store::secret(12);
}

void sleepFor(std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
}

// Everything start-up makes. It lives until the process ends and is never torn down: page calls
// and background tasks may still be running when the main loop returns.
struct App {
  std::unique_ptr<store::Store> store;
  api::Client client;
  std::unique_ptr<session::ApiBackend> backend;
  std::shared_ptr<Window> window;
  std::shared_ptr<session::Session> session;
  std::unique_ptr<window::SingleInstance> lock;
  std::unique_ptr<core::Control> engines;
};

int start(int argc, char** argv) {
  const std::filesystem::path folder = settingsFolder();

  static App* app = new App();
  auto opened = store::Store::Open(folder);
  if (!opened) {
    return 1;
  }
  app->store = std::move(*opened);

  // A running instance owns the system proxy and ProxyOn: hand this launch over to it.
  window::Launch launch;
  launch.Args.assign(argv, argv + argc);
  std::error_code ec;
  launch.Cwd = std::filesystem::current_path(ec).string();
  auto lock = window::SingleInstance::Take(kInstance, launch);
  if (lock && *lock == nullptr) {
    return 0;
  }
  if (!lock && lock.error().as<window::HeldElsewhere>() != nullptr) {
    // Another instance runs but did not take this launch: the proxy and ProxyOn stay its own.
    return 1;
  }
  if (lock) {
    app->lock = std::move(*lock);
  }
  // Without a usable lock the program runs alone, as if no other instance ran.

  app->engines = std::make_unique<core::Control>(core::RealEngines(sysproxy::Default()));
  if (app->store->Get().ProxyOn) {
    releaseSystemProxy(*app->engines);
    app->store->Update([](store::State& s) { s.ProxyOn = false; });
  }

  app->client.HTTP = secure::Client(std::chrono::seconds(10));
  app->client.Store = app->store.get();
  app->client.Base = std::string(deploy::kBase);
  app->client.Seeds = seeds(deploy::kFallbacks);
  app->client.Platform = apiPlatform();
  app->client.Version = std::string(deploy::kVersion);
  app->client.Sleep = sleepFor;
  app->backend = std::make_unique<session::ApiBackend>(app->client);

  app->window = std::make_shared<Window>(app->store.get());

  session::Deps deps;
  deps.API = app->backend.get();
  deps.Store = app->store.get();
  deps.Prepare = [folder](const std::string& server) -> Result<wire::Prepared> {
    wire::Env e;
    e.Port = freePort();
    e.Cache = (folder / "cache.db").string();
    e.FreePort = freePort;
    e.Secret = secret;
    e.Log = (folder / "wire.log").string();
    return wire::Prepare(server, e);
  };
  core::Control* engines = app->engines.get();
  deps.Start = [engines](const std::string& primary, const std::string& bridge) {
    return engines->Start(primary, bridge);
  };
  deps.Stop = [engines] { engines->Stop(); };
  deps.Check = [](const wire::Probe& probe) { return exitCheck(probe); };
  deps.Emit = app->window->Emitter();
  deps.Sleep = sleepFor;
  app->session = session::Session::New(std::move(deps));
  app->window->SetSession(app->session);

  window::Options options = app->window->ShellOptions();
  options.Assets = pages::Assets();
  options.Lock = app->lock.get();
  // An error of the run (no display, say) is not reported: the program simply ends.
  (void)window::Run(std::move(options));
  return 0;
}

}  // namespace
}  // namespace tovlen

int main(int argc, char** argv) {
  int status = tovlen::start(argc, argv);
  // Page calls and background tasks may still be running (a request waiting on the network,
  // say); ending without the static destructors keeps them from running into torn-down
  // libraries. Everything that must outlive the run was finished by the shutdown callback.
  std::fflush(nullptr);
  std::_Exit(status);
}
