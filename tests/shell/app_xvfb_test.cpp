// The Window in the real window shell on a private X server: the window's options, a page call,
// a "view" event and the menu's Ctrl+K, with the Session's parts faked.

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app_test_pages/assets.h"
#include "platform/json/json.h"
#include "tests/support/fake_session_deps.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"
#include "window.h"

namespace tovlen {
namespace {

class Reports {
 public:
  void Put(const std::string& what, json::Tree value) {
    std::lock_guard lock(mu_);
    seen_[what] = std::move(value);
    cv_.notify_all();
  }
  // Waits for `what`; false after a generous limit, so a broken page fails instead of hanging.
  bool Await(const std::string& what) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return seen_.contains(what); });
  }
  bool Has(const std::string& what) {
    std::lock_guard lock(mu_);
    return seen_.contains(what);
  }
  std::string Get(const std::string& what) {
    std::lock_guard lock(mu_);
    return seen_.contains(what) ? json::Write(seen_[what]) : "";
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, json::Tree> seen_;
};

std::string x(const std::vector<std::string>& argv) {
  return testing::Run(argv).out;
}

TEST(AppXvfb, WindowPageAndMenu) {
  testing::Xvfb server;
  ASSERT_FALSE(server.display().empty());
  ::setenv("DISPLAY", server.display().c_str(), 1);
  testing::TempDir dir;
  ::setenv("HOME", dir.path().c_str(), 1);

  auto opened = store::Store::Open(dir / "Tovlen");
  ASSERT_TRUE(opened.has_value());
  auto store = std::move(*opened);
  store->Update([](store::State& s) { s.Country = "DE"; });
  testing::CallLog log;
  testing::FakeDeps deps(log, *store);
  auto w = std::make_shared<Window>(
      store.get(), Window::Tools{.newer = [](std::string_view) { return std::string(); },
                                 .pin = [] { return false; }});
  session::Deps d = deps.Make();
  auto record = d.Emit;
  auto push = w->Emitter();
  d.Emit = [record, push](session::View v) {
    record(v);
    push(v);
  };
  auto session = session::Session::New(std::move(d));
  w->SetSession(session);

  Reports reports;
  std::string info, hints;
  log.Hold("me");
  window::Options options = w->ShellOptions();
  options.Assets = testpages::Assets();
  options.Bind["Report"] = [&](const json::Tree& args) -> Result<std::string> {
    reports.Put(args.at(0).get<std::string>(), args.at(1));
    return "";
  };
  auto startup = options.OnStartup;
  options.OnStartup = [&, startup](std::shared_ptr<window::Context> ctx) {
    startup(ctx);
    std::thread([&, ctx] {
      if (reports.Await("ready")) {
        log.Open("me");
        info = x({"xwininfo", "-name", "Tovlen"});
        hints = x({"xprop", "-name", "Tovlen", "WM_NORMAL_HINTS"});
        w->Choose("NL");
        reports.Await("view:idle:NL");
        x({"xdotool", "search", "--sync", "--name", "^Tovlen$", "windowfocus", "--sync", "key",
           "ctrl+k"});
        reports.Await("view:connected:NL");
      }
      ctx->Quit();
    }).detach();
  };

  auto ran = window::Run(std::move(options));
  ASSERT_TRUE(ran.has_value()) << ran.error().text();

  // The page's first View came before the start-up Refresh answered (the test held it).
  EXPECT_EQ(reports.Get("first"), R"({"access":"unknown","country":"DE","exit":"","expiresAt":"",)"
                                  R"("phase":"idle","problem":""})");
  EXPECT_EQ(reports.Get("version"), "\"1.0.0\"");
  EXPECT_EQ(reports.Get("platform"), "\"linux\"");
  EXPECT_TRUE(reports.Has("view:idle:NL"));
  EXPECT_EQ(reports.Get("view:connected:NL").find(R"("exit":"DE")") != std::string::npos, true)
      << reports.Get("view:connected:NL");
  // Ctrl+K went through Connect: the configuration of the chosen route was asked for.
  EXPECT_EQ(log.Count("config"), 1u);
  // The start-up callback started one Refresh; the quit disconnected.
  EXPECT_GE(log.Count("me"), 1u);
  EXPECT_EQ(session->View().Phase, "idle");
  EXPECT_FALSE(store->Get().ProxyOn);

  EXPECT_NE(info.find("\"Tovlen\""), std::string::npos) << info;
  EXPECT_NE(info.find("Width: 420"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 820"), std::string::npos) << info;
  EXPECT_NE(hints.find("minimum size: 380 by 720"), std::string::npos) << hints;
}

}  // namespace
}  // namespace tovlen
