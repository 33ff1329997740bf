// The real window on a private X server: the page's calls, events, the scheme, navigation and a
// menu accelerator, seen from the page (through a bound "Report" method) and from X.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "platform/window/window.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"
#include "window_test_pages/assets.h"

namespace tovlen::window {
namespace {

// What the page and the menu told the test, with a way to wait for a report.
class Board {
 public:
  void Put(const std::string& what, json::Tree value) {
    std::lock_guard lock(mu_);
    seen_[what] = std::move(value);
    cv_.notify_all();
  }
  void Count(const std::string& what) {
    std::lock_guard lock(mu_);
    counts_[what]++;
    cv_.notify_all();
  }
  // Waits for `what`; false after a generous limit so that a broken page fails the test
  // instead of hanging it.
  bool Await(const std::string& what) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60),
                        [&] { return seen_.contains(what) || counts_.contains(what); });
  }
  json::Tree Get(const std::string& what) {
    std::lock_guard lock(mu_);
    return seen_.contains(what) ? seen_[what] : json::Tree();
  }
  bool Has(const std::string& what) {
    std::lock_guard lock(mu_);
    return seen_.contains(what);
  }
  int Counted(const std::string& what) {
    std::lock_guard lock(mu_);
    return counts_[what];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, json::Tree> seen_;
  std::map<std::string, int> counts_;
};

std::string x(const std::vector<std::string>& argv) {
  return testing::Run(argv).out;
}

// A stand-in default browser: a desktop entry for https links whose program writes each URL it
// is given, one a line, into a pipe that the test reads.
class Browser {
 public:
  explicit Browser(const testing::TempDir& dir) {
    fifo_ = (dir / "opened").string();
    ::mkfifo(fifo_.c_str(), 0600);
    fd_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
    std::filesystem::create_directories(dir / "data" / "applications");
    std::filesystem::create_directories(dir / "config");
    auto script = dir / "browser.sh";
    testing::WriteFile(script, "#!/bin/sh\necho \"$1\" > " + fifo_ + "\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    testing::WriteFile(dir / "data" / "applications" / "test-browser.desktop",
                       "[Desktop Entry]\nType=Application\nName=Browser\nExec=" + script.string() +
                           " %u\nMimeType=x-scheme-handler/https;\n");
    testing::WriteFile(dir / "config" / "mimeapps.list",
                       "[Default Applications]\nx-scheme-handler/https=test-browser.desktop\n");
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  }
  ~Browser() { ::close(fd_); }

  // The next URL opened; empty when none comes within a generous limit.
  std::string Next() {
    while (true) {
      size_t nl = got_.find('\n');
      if (nl != std::string::npos) {
        std::string url = got_.substr(0, nl);
        got_.erase(0, nl + 1);
        return url;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) {
        return "";
      }
      char buf[512];
      ssize_t n = ::read(fd_, buf, sizeof(buf));
      if (n > 0) {
        got_.append(buf, static_cast<size_t>(n));
      } else if (n == 0) {
        // The writer closed; wait for the next one without spinning.
        ::close(fd_);
        fd_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
      }
    }
  }

 private:
  std::string fifo_;
  int fd_ = -1;
  std::string got_;
};

TEST(WindowXvfb, PageCallsEventsAndMenu) {
  testing::Xvfb server;
  ASSERT_FALSE(server.display().empty());
  ::setenv("DISPLAY", server.display().c_str(), 1);
  ::setenv("LANG", "ru_RU.UTF-8", 1);
  ::unsetenv("LANGUAGE");
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  testing::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", home.path().c_str(), 1);
  Browser browser(home);
  std::string clicked, opened;

  Board board;
  std::shared_ptr<Context> ctx;
  std::mutex ctxMu;
  std::string xwininfo, hints;

  Options options;
  options.Title = "Shell test";
  options.Width = 420;
  options.Height = 820;
  options.MinWidth = 380;
  options.MinHeight = 720;
  options.Assets = testpages::Assets();
  options.Bind["Echo"] = [](const json::Tree& args) -> Result<std::string> {
    return json::Write(args);
  };
  options.Bind["Nothing"] = [](const json::Tree&) -> Result<std::string> { return ""; };
  options.Bind["Fail"] = [](const json::Tree&) -> Result<std::string> {
    return Fail("test: it failed");
  };
  options.Bind["Report"] = [&](const json::Tree& args) -> Result<std::string> {
    board.Put(args.at(0).get<std::string>(), args.size() > 1 ? args.at(1) : json::Tree());
    return "";
  };
  MenuItem bridge;
  bridge.Label = "Test";
  MenuItem item;
  item.Label = "Press";
  item.Key = "<Primary>k";
  item.Click = [&] { board.Count("ctrl-k"); };
  bridge.Items.push_back(item);
  options.Menu = {AppMenu("Shell test"), EditMenu(), bridge};
  options.OnStartup = [&](std::shared_ptr<Context> c) {
    {
      std::lock_guard lock(ctxMu);
      ctx = c;
    }
    // The test's own steps run beside the main loop, as a user would.
    std::thread([&, c] {
      if (!board.Await("ready")) {
        c->Quit();
        return;
      }
      xwininfo = x({"xwininfo", "-name", "Shell test"});
      hints = x({"xprop", "-name", "Shell test", "WM_NORMAL_HINTS"});
      x({"xdotool", "mousemove", "--sync", "200", "150", "click", "1"});
      clicked = browser.Next();
      c->Open("https://127.0.0.1:8443/opened?a=1&b=2");
      opened = browser.Next();
      c->Emit("ping", R"({"n":1,"text":"<&>"})");
      board.Await("ping");
      x({"xdotool", "search", "--sync", "--name", "^Shell test$", "windowfocus", "--sync", "key",
         "ctrl+k"});
      board.Await("ctrl-k");
      c->Quit();
    }).detach();
  };
  bool shutdown = false;
  options.OnShutdown = [&](std::shared_ptr<Context>) { shutdown = true; };

  auto ran = window::Run(std::move(options));
  ASSERT_TRUE(ran.has_value()) << ran.error().text();
  EXPECT_TRUE(shutdown);

  EXPECT_EQ(board.Get("language"), "ru-RU");
  EXPECT_EQ(json::Write(board.Get("echo")), R"(["a\u003cb",{"n":1}])");
  EXPECT_TRUE(board.Get("nothing").is_null());
  EXPECT_EQ(board.Get("fail"), "test: it failed");
  EXPECT_EQ(board.Get("css-type"), "text/css; charset=utf-8");
  EXPECT_EQ(board.Get("js-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(board.Get("open"), true);
  EXPECT_EQ(board.Get("ready"), "tovlen://app/index.html");
  json::Tree ping = board.Get("ping");
  EXPECT_EQ(json::Write(ping),
            R"({"arg":{"n":1,"text":"\u003c\u0026\u003e"},"href":"tovlen://app/index.html"})");
  EXPECT_FALSE(board.Has("unsubscribed-called"));
  EXPECT_EQ(board.Counted("ctrl-k"), 1);

  EXPECT_EQ(clicked, "https://127.0.0.1:8443/clicked");
  EXPECT_EQ(opened, "https://127.0.0.1:8443/opened?a=1&b=2");
  EXPECT_NE(xwininfo.find("Width: 420"), std::string::npos) << xwininfo;
  EXPECT_NE(xwininfo.find("Height: 820"), std::string::npos) << xwininfo;
  EXPECT_NE(hints.find("minimum size: 380 by 720"), std::string::npos) << hints;
}

}  // namespace
}  // namespace tovlen::window
