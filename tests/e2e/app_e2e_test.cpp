// The whole application as a user meets it: the real program on a private X server, driven
// with xdotool (keys and clicks), against the local stand-in service (tovlen-service) on the
// local deployment's ports. What the program did is read from outside: the service's log and
// admin state, the state file, and the GNOME proxy setting (GSettings keyfile backend).
// Screenshots of the main states go to <build>/e2e-screens.
//
// The program is a separate process, so a test waits for what it does by polling with a
// generous limit; nothing here asserts how fast anything happens.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

namespace tovlen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kAdminPort = 18408;
constexpr int kSitePort = 18407;
constexpr std::string_view kCode = "TOVL-2026-DEMO";

// Where the page puts its controls, in window coordinates (the menu bar above the page
// included), read off screenshots of the 420 by 820 window.
struct Point {
  int x, y;
};
constexpr Point kAgree{210, 573};
constexpr Point kRouteOpen{210, 757};
constexpr Point kMenuOpen{379, 62};
constexpr Point kCountryNL{307, 315};
constexpr Point kTelegram{210, 157};
constexpr Point kCodeField{166, 213};
constexpr Point kRedeem{346, 213};
constexpr Point kBack{45, 53};

fs::path built(std::string_view path) {
  return fs::path(std::getenv("TOVLEN_BINARY_DIR")) / path;
}
fs::path source(std::string_view path) {
  return fs::path(std::getenv("TOVLEN_SOURCE_DIR")) / path;
}

// Polls `done` every 100 ms until it holds; false after `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// One plain HTTP exchange with 127.0.0.1:`port`; the whole answer, empty when none came.
std::string exchange(int port, const std::string& method, const std::string& path,
                     const std::string& body = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                          "Content-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
        answer.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  ::close(fd);
  return answer;
}

std::string admin(const std::string& method, const std::string& path,
                  const std::string& body = "") {
  return exchange(kAdminPort, method, path, body);
}

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// The stand-in service and the X server, shared by every test of the suite.
class E2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_dir_ = new testing::TempDir();
    xvfb_ = new testing::Xvfb();
    service_ = new testing::Child({built("tests/support/service/tovlen-service").string(), "--log",
                                   (suite_dir_->path() / "service.log").string()},
                                  {}, false);
    fs::create_directories(built("e2e-screens"));
  }
  static void TearDownTestSuite() {
    service_->Signal(SIGTERM);
    service_->Wait();
    delete service_;
    delete xvfb_;
    delete suite_dir_;
  }

  void SetUp() override {
    ASSERT_FALSE(xvfb_->display().empty()) << "no X server";
    ASSERT_TRUE(eventually([] { return contains(admin("GET", "/state"), "200 OK"); }))
        << "the stand-in service did not come up (are its ports free?)";
    ASSERT_TRUE(contains(admin("POST", "/reset"), "200 OK"));
    mark_ = log().size();
    for (const char* d : {"home", "config", "run", "data/applications"}) {
      fs::create_directories(dir_ / d);
    }
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    // The default browser, for the links the program opens: a script that notes each URL.
    testing::WriteFile(dir_ / "open.sh",
                       "#!/bin/sh\necho \"$1\" >> '" + (dir_ / "opened").string() + "'\n");
    fs::permissions(dir_ / "open.sh", fs::perms::owner_all);
    testing::WriteFile(dir_ / "data/applications/opener.desktop",
                       "[Desktop Entry]\nType=Application\nName=Opener\nExec=" +
                           (dir_ / "open.sh").string() + " %u\nMimeType=x-scheme-handler/https;\n");
    testing::WriteFile(dir_ / "config/mimeapps.list",
                       "[Default Applications]\nx-scheme-handler/https=opener.desktop\n");
  }

  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "service log of this test:\n"
                << log().substr(mark_) << "\nthe program's errors:\n"
                << testing::ReadFile(dir_ / "tovlen.err") << "\n";
    }
  }

  std::vector<std::string> env() const {
    return {"DISPLAY=" + xvfb_->display(),
            "HOME=" + (dir_ / "home").string(),
            "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
            "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
            "XDG_DATA_HOME=" + (dir_ / "data").string(),
            "GSETTINGS_BACKEND=keyfile",
            "SSL_CERT_FILE=" + source("tests/support/pki/bundle.pem").string(),
            "NO_AT_BRIDGE=1",
            "WAYLAND_DISPLAY",
            "LANG=en_US.UTF-8",
            "LANGUAGE"};
  }

  // The service's log since this test began.
  static std::string log() { return testing::ReadFile(suite_dir_->path() / "service.log"); }
  std::string logNow() const { return log().substr(mark_); }
  bool logged(std::string_view part) const { return contains(logNow(), part); }

  std::string state() const { return testing::ReadFile(dir_ / "config/Tovlen/state.json"); }

  std::string gsettings(const std::string& schema, const std::string& key) const {
    return testing::Run({"gsettings", "get", schema, key}, env()).out;
  }
  std::string proxyMode() const { return gsettings("org.gnome.system.proxy", "mode"); }

  // Starts the program and waits for its window.
  void launch() {
    app_ = std::make_unique<testing::Child>(std::vector<std::string>{built("tovlen").string()},
                                            env(), false, (dir_ / "tovlen.err").string());
    auto found = testing::Run(
        {"timeout", "120", "xdotool", "search", "--sync", "--onlyvisible", "--name", "^Tovlen$"},
        env());
    if (found.status != 0) {
      // Where the program stands, for the failure report.
      auto stacks = testing::Run(
          {"gdb", "-p", std::to_string(app_->pid()), "-batch", "-ex", "thread apply all bt"}, {});
      std::cerr << "no window; the program's threads:\n" << stacks.out << "\n";
    }
    ASSERT_EQ(found.status, 0) << "no window";
    window_ = found.out.substr(0, found.out.find('\n'));
    // The page asks for the update manifest once its script runs.
    ASSERT_TRUE(eventually([&] { return logged("GET /dl/desktop.json"); })) << "no page";
  }

  void key(const std::string& keys) {
    ASSERT_EQ(
        testing::Run({"xdotool", "windowfocus", "--sync", window_, "key", keys}, env()).status, 0);
  }
  void click(Point p) {
    ASSERT_EQ(testing::Run({"xdotool", "mousemove", "--window", window_, std::to_string(p.x),
                            std::to_string(p.y), "click", "1"},
                           env())
                  .status,
              0);
  }
  void type(std::string_view text) {
    // Typed through the focused window: the page ignores synthetic key events.
    ASSERT_EQ(testing::Run({"xdotool", "windowfocus", "--sync", window_, "type", "--delay", "30",
                            std::string(text)},
                           env())
                  .status,
              0);
  }
  void screenshot(const std::string& name) {
    // Bounded: the capture waits for ever on a window that went away.
    testing::Run({"timeout", "30", "import", "-window", window_,
                  built("e2e-screens/" + name + ".png").string()},
                 env());
  }

  // Clicks "agree" until the state file has it: the sheet may not be painted yet when the
  // page has just loaded. Never clicks again once agreed, since the big button lies below.
  void agree() {
    bool agreed = false;
    for (int i = 0; i < 30 && !agreed; ++i) {
      click(kAgree);
      agreed = eventually([&] { return contains(state(), R"("agreed":true)"); },
                          std::chrono::seconds(2));
    }
    ASSERT_TRUE(agreed) << "the setup sheet was not agreed: " << state();
  }

  // Ctrl+K, then the tunnel through `country`'s server is proven and the system proxy set.
  void connect(std::string_view country) {
    key("ctrl+k");
    std::string proof = "200 {\"country\":\"" + std::string(country) + "\"";
    ASSERT_TRUE(eventually([&] { return logged(proof); })) << "no exit check through " << country;
    ASSERT_TRUE(eventually([&] { return proxyMode() == "'manual'\n"; })) << proxyMode();
    ASSERT_TRUE(eventually([&] { return contains(state(), R"("proxyOn":true)"); })) << state();
  }

  // curl through the system proxy setting to the local site.
  testing::Ran fetchSite() const {
    std::string host = gsettings("org.gnome.system.proxy.http", "host");
    std::string port = gsettings("org.gnome.system.proxy.http", "port");
    host = host.substr(1, host.find('\'', 1) - 1);
    port = port.substr(0, port.find('\n'));
    return testing::Run({"curl", "-sS", "--max-time", "30", "-x", "http://" + host + ":" + port,
                         "http://127.0.0.1:" + std::to_string(kSitePort) + "/"},
                        {});
  }

  void quit() {
    key("ctrl+q");
    ASSERT_EQ(app_->Wait(), 0);
  }

  static testing::TempDir* suite_dir_;
  static testing::Xvfb* xvfb_;
  static testing::Child* service_;

  testing::TempDir dir_;
  std::size_t mark_ = 0;
  std::unique_ptr<testing::Child> app_;
  std::string window_;
};

testing::TempDir* E2E::suite_dir_ = nullptr;
testing::Xvfb* E2E::xvfb_ = nullptr;
testing::Child* E2E::service_ = nullptr;

// First start: the setup sheet; agreeing stores it. Ctrl+K lowers the bridge over the smart
// route: the system proxy points at local-in and a fetch through that setting crosses the whole
// tunnel (it reaches the site from the exit server's address). Ctrl+D raises it again.
TEST_F(E2E, ConnectAndDisconnect) {
  launch();
  ASSERT_TRUE(eventually([&] { return logged("GET /v1/me 200"); }));
  screenshot("setup");
  agree();
  screenshot("idle");

  connect("DE");
  EXPECT_TRUE(logged("GET /v1/config?mode=smart&caps=grpc 200"));
  auto site = fetchSite();
  EXPECT_EQ(site.status, 0);
  EXPECT_TRUE(contains(site.out, "reached from 127.0.0.11 (DE)")) << site.out;
  screenshot("connected");

  key("ctrl+d");
  EXPECT_TRUE(eventually([&] { return proxyMode() == "'none'\n"; })) << proxyMode();
  EXPECT_TRUE(eventually([&] { return !contains(state(), "proxyOn"); })) << state();
  screenshot("raised");
  quit();
}

// A country picked on the route sheet is stored, and the next connect asks for its
// configuration and leaves through its server.
TEST_F(E2E, ChosenCountryIsConnected) {
  launch();
  agree();
  click(kRouteOpen);
  click(kCountryNL);
  ASSERT_TRUE(eventually([&] { return contains(state(), R"("country":"NL")"); })) << state();
  connect("NL");
  EXPECT_TRUE(logged("GET /v1/config?mode=country&country=NL&caps=grpc 200"));
  screenshot("connected-nl");
  quit();
  // Quitting while connected switched the system proxy off.
  EXPECT_EQ(proxyMode(), "'none'\n");
  EXPECT_FALSE(contains(state(), "proxyOn")) << state();
}

// The known code typed into the menu is redeemed; the account turns active.
TEST_F(E2E, RedeemedCodeMakesAccessActive) {
  launch();
  // A first start: nothing agreed yet, the setup sheet covers the page.
  EXPECT_FALSE(contains(state(), "agreed")) << state();
  screenshot("setup");
  agree();
  click(kMenuOpen);
  click(kCodeField);
  type(kCode);
  click(kRedeem);
  ASSERT_TRUE(eventually([&] { return logged("POST /v1/codes/redeem 200"); }));
  EXPECT_TRUE(contains(admin("GET", "/state"), R"("redeemed":true)"));
  // The Session refreshes the account after the code was taken.
  EXPECT_TRUE(eventually([&] {
    std::string after = logNow().substr(logNow().find("POST /v1/codes/redeem 200"));
    return contains(after, "GET /v1/me 200");
  }));
  click(kBack);
  screenshot("active");
  quit();
}

// The messenger sign-in opens the bot link in the browser; once the admin confirms it the
// polling of the account finds access active.
TEST_F(E2E, ConfirmedMessengerLinkMakesAccessActive) {
  launch();
  agree();
  click(kMenuOpen);
  click(kTelegram);
  ASSERT_TRUE(eventually([&] { return logged("POST /v1/link/telegram 200"); }));
  ASSERT_TRUE(
      eventually([&] { return contains(testing::ReadFile(dir_ / "opened"), "https://t.me/"); }));
  ASSERT_TRUE(contains(admin("POST", "/confirm"), "200 OK"));
  std::size_t before = logNow().size();
  EXPECT_TRUE(eventually([&] { return contains(logNow().substr(before), "GET /v1/me 200"); }));
  EXPECT_TRUE(contains(admin("GET", "/state"), R"("status":"active")"));
  click(kBack);
  screenshot("linked");
  quit();
}

// The service answers the configuration with 402: the connect fails with the access problem
// and leaves the system proxy alone.
TEST_F(E2E, PaymentRequiredShowsTheAccessProblem) {
  ASSERT_TRUE(contains(admin("POST", "/config-status", R"({"status":402})"), "200 OK"));
  launch();
  agree();
  key("ctrl+k");
  ASSERT_TRUE(eventually([&] { return logged("GET /v1/config?mode=smart&caps=grpc 402"); }));
  EXPECT_FALSE(contains(state(), "proxyOn")) << state();
  EXPECT_NE(proxyMode(), "'manual'\n");
  screenshot("access");
  quit();
}

// Killed while connected, the program leaves the proxy set; the next start releases it before
// its window opens.
TEST_F(E2E, KilledWhileConnectedIsReleasedAtTheNextStart) {
  launch();
  agree();
  connect("DE");
  app_->Signal(SIGKILL);
  app_->Wait();
  EXPECT_EQ(proxyMode(), "'manual'\n");
  EXPECT_TRUE(contains(state(), R"("proxyOn":true)")) << state();

  launch();
  EXPECT_EQ(proxyMode(), "'none'\n");
  EXPECT_FALSE(contains(state(), "proxyOn")) << state();
  quit();
}

// A second launch shows the first window and exits 0; one window stays.
TEST_F(E2E, SecondLaunchHandsOverToTheFirst) {
  launch();
  agree();
  ASSERT_EQ(testing::Run({"xdotool", "windowunmap", "--sync", window_}, env()).status, 0);
  testing::Ran second = testing::Run({built("tovlen").string()}, env());
  EXPECT_EQ(second.status, 0);
  auto shown = testing::Run(
      {"timeout", "60", "xdotool", "search", "--sync", "--onlyvisible", "--name", "^Tovlen$"},
      env());
  EXPECT_EQ(shown.out, window_ + "\n");
  quit();
}

}  // namespace
}  // namespace tovlen
