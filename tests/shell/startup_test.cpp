// Start-up of the program as a process: where it keeps its settings, what it does with a
// settings path it cannot use, and a second launch while the first runs.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

namespace tovlen {
namespace {

namespace fs = std::filesystem;

std::string program() {
  return (fs::path(std::getenv("TOVLEN_BINARY_DIR")) / "tovlen").string();
}

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_ / "run", ec_); }

  // The environment of a launch: no display unless one is given, its own runtime folder (so
  // the single-instance lock is this test's own), and `more`.
  std::vector<std::string> env(std::vector<std::string> more, std::string display = "") {
    std::vector<std::string> e = {"XDG_RUNTIME_DIR=" + (dir_ / "run").string(), "XDG_CONFIG_HOME",
                                  "WAYLAND_DISPLAY", "NO_AT_BRIDGE=1", "GSETTINGS_BACKEND=memory"};
    e.push_back(display.empty() ? "DISPLAY" : "DISPLAY=" + display);
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    e.insert(e.end(), more.begin(), more.end());
    return e;
  }

  // A launch whose settings folder is `cfg`/Tovlen (made here), with a keyfile settings store.
  std::vector<std::string> withSettings(const fs::path& cfg) {
    fs::create_directories(cfg / "Tovlen");
    fs::permissions(cfg / "Tovlen", fs::perms::owner_all);
    return env({"HOME=" + (dir_ / "home").string(), "XDG_CONFIG_HOME=" + cfg.string(),
                "GSETTINGS_BACKEND=keyfile"});
  }

  testing::TempDir dir_;
  std::error_code ec_;
};

TEST_F(StartupTest, SettingsFolderRules) {
  struct Case {
    std::string name;
    std::vector<std::string> env;
    fs::path folder;
  };
  fs::create_directories(dir_ / "tmp");
  const Case cases[] = {
      {"home",
       {"HOME=" + (dir_ / "home").string(), "TMPDIR"},
       dir_ / "home" / ".config" / "Tovlen"},
      {"config home",
       {"HOME=" + (dir_ / "home").string(), "XDG_CONFIG_HOME=" + (dir_ / "cfg").string()},
       dir_ / "cfg" / "Tovlen"},
      {"empty home, TMPDIR with a trailing separator",
       {"HOME=", "TMPDIR=" + (dir_ / "tmp").string() + "/"},
       dir_ / "tmp" / "Tovlen"},
      {"no home", {"HOME", "TMPDIR=" + (dir_ / "tmp2").string()}, dir_ / "tmp2" / "Tovlen"},
  };
  for (const Case& c : cases) {
    auto ran = testing::Run({program()}, env(c.env));
    // Without a display the window shell cannot run, and the program ends with 0 all the same.
    EXPECT_EQ(ran.status, 0) << c.name;
    EXPECT_TRUE(fs::is_regular_file(c.folder / "state.json")) << c.name;
    EXPECT_EQ(fs::status(c.folder).permissions(), fs::perms::owner_all) << c.name;
  }
}

TEST_F(StartupTest, BothEmptyMeansTmp) {
  const fs::path folder = "/tmp/Tovlen";
  const bool existed = fs::exists(folder);
  auto ran = testing::Run({program()}, env({"HOME=", "TMPDIR="}));
  EXPECT_EQ(ran.status, 0);
  EXPECT_TRUE(fs::is_regular_file(folder / "state.json"));
  if (!existed) {
    fs::remove_all(folder, ec_);
  }
}

// A state of an earlier run, with the system proxy pointed at an inbound of that run.
constexpr std::string_view kState =
    R"({"deviceId":"0f8fad5b-d9cb-469f-a165-70867728950e","deviceSecret":)"
    R"("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff")";

TEST_F(StartupTest, StaleProxyIsReleasedAndTheFlagCleared) {
  const fs::path cfg = dir_ / "cfg";
  const fs::path state = cfg / "Tovlen" / "state.json";
  const std::vector<std::string> e = withSettings(cfg);
  testing::WriteFile(state, std::string(kState) + R"(,"country":"DE","proxyOn":true})");
  ASSERT_EQ(
      testing::Run({"gsettings", "set", "org.gnome.system.proxy", "mode", "manual"}, e).status, 0);

  EXPECT_EQ(testing::Run({program()}, e).status, 0);
  std::string text = testing::ReadFile(state);
  EXPECT_EQ(text.find("proxyOn"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("country":"DE")"), std::string::npos) << text;
  EXPECT_EQ(testing::Run({"gsettings", "get", "org.gnome.system.proxy", "mode"}, e).out,
            "'none'\n");
}

// Another instance holds the lock but does not take the launch: this one ends with 1 and leaves
// that instance's proxy and flag alone.
TEST_F(StartupTest, HolderThatDoesNotAnswerKeepsItsProxy) {
  const fs::path cfg = dir_ / "cfg";
  const fs::path state = cfg / "Tovlen" / "state.json";
  const std::vector<std::string> e = withSettings(cfg);
  const std::string before = std::string(kState) + R"(,"proxyOn":true})";
  testing::WriteFile(state, before);
  ASSERT_EQ(
      testing::Run({"gsettings", "set", "org.gnome.system.proxy", "mode", "manual"}, e).status, 0);
  int lock = ::open((dir_ / "run" / "me.tovlen.desktop.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

  EXPECT_EQ(testing::Run({program()}, e).status, 1);
  ::close(lock);
  EXPECT_EQ(testing::ReadFile(state), before);
  EXPECT_EQ(testing::Run({"gsettings", "get", "org.gnome.system.proxy", "mode"}, e).out,
            "'manual'\n");
}

TEST_F(StartupTest, WithoutTheFlagNothingIsReleasedOrWritten) {
  const fs::path cfg = dir_ / "cfg";
  const fs::path state = cfg / "Tovlen" / "state.json";
  const std::vector<std::string> e = withSettings(cfg);
  const std::string before = std::string(kState) + R"(, "country" : "DE"})";
  testing::WriteFile(state, before);

  EXPECT_EQ(testing::Run({program()}, e).status, 0);
  EXPECT_EQ(testing::ReadFile(state), before);
  EXPECT_FALSE(fs::exists(cfg / "glib-2.0" / "settings" / "keyfile"));
}

TEST_F(StartupTest, SettingsPathThatIsAFileEndsWithOne) {
  testing::Xvfb server;
  ASSERT_FALSE(server.display().empty());
  fs::create_directories(dir_ / "home" / ".config");
  testing::WriteFile(dir_ / "home" / ".config" / "Tovlen", "not a folder");
  auto ran = testing::Run({program()}, env({"HOME=" + (dir_ / "home").string()}, server.display()));
  EXPECT_EQ(ran.status, 1);
  // It ended before the window shell ran: no window, and the lock was never taken.
  EXPECT_EQ(
      testing::Run({"xdotool", "search", "--name", "^Tovlen$"}, {"DISPLAY=" + server.display()})
          .out,
      "");
  EXPECT_FALSE(fs::exists(dir_ / "run" / "me.tovlen.desktop.sock"));
}

TEST_F(StartupTest, SecondLaunchShowsTheFirstWindowAndLeavesItsState) {
  testing::Xvfb server;
  ASSERT_FALSE(server.display().empty());
  const std::vector<std::string> launch =
      env({"HOME=" + (dir_ / "home").string()}, server.display());
  const std::vector<std::string> x = {"DISPLAY=" + server.display()};

  testing::Child first({program()}, launch, false);
  ASSERT_TRUE(first.started());
  auto found = testing::Run(
      {"timeout", "60", "xdotool", "search", "--sync", "--onlyvisible", "--name", "^Tovlen$"}, x);
  ASSERT_EQ(found.status, 0);
  std::string id = found.out.substr(0, found.out.find('\n'));

  // Hide the window as a minimised one is hidden, and let the state say the proxy is on.
  ASSERT_EQ(testing::Run({"xdotool", "windowunmap", "--sync", id}, x).status, 0);
  EXPECT_EQ(testing::Run({"xdotool", "search", "--onlyvisible", "--name", "^Tovlen$"}, x).out, "");
  const fs::path state = dir_ / "home" / ".config" / "Tovlen" / "state.json";
  std::string text = testing::ReadFile(state);
  ASSERT_EQ(text.back(), '}');
  text.insert(text.size() - 1, ",\"proxyOn\":true");
  testing::WriteFile(state, text);

  auto second = testing::Run({program()}, launch);
  EXPECT_EQ(second.status, 0);
  // The first instance shows its window again; the second left the proxy flag to it.
  auto shown = testing::Run(
      {"timeout", "60", "xdotool", "search", "--sync", "--onlyvisible", "--name", "^Tovlen$"}, x);
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.out.substr(0, shown.out.find('\n')), id);
  EXPECT_EQ(testing::ReadFile(state), text);

  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
}

}  // namespace
}  // namespace tovlen
