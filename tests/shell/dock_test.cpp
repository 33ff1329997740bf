// Dock pinning from a copied program inside fake bundles, with stand-in "defaults" and "killall"
// programs on PATH that record their arguments.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace tovlen::shell {
namespace {

namespace fs = std::filesystem;

class PinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin());
    stand("defaults", 0);
    stand("killall", 0);
  }

  fs::path bin() const { return dir_ / "bin"; }

  // A stand-in command that writes its arguments, each ended by a NUL, to <name>.args and ends
  // with `status`.
  void stand(const std::string& name, int status) {
    fs::path script = bin() / name;
    testing::WriteFile(script, "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"" + (dir_ / name).string() +
                                   ".args\"\necho noise\necho noise >&2\nexit " +
                                   std::to_string(status) + "\n");
    fs::permissions(script, fs::perms::owner_all);
  }
  void remove(const std::string& name) { fs::remove(bin() / name); }

  // The recorded arguments of `name`, or nothing when it did not run.
  std::optional<std::vector<std::string>> args(const std::string& name) const {
    fs::path file = dir_ / (name + ".args");
    if (!fs::exists(file)) {
      return std::nullopt;
    }
    std::string text = testing::ReadFile(file);
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nul; (nul = text.find('\0', start)) != std::string::npos; start = nul + 1) {
      out.push_back(text.substr(start, nul - start));
    }
    return out;
  }

  // Copies the probe program to `folder` (made as needed) and runs it there.
  std::string pinFrom(const fs::path& folder) {
    fs::create_directories(folder);
    fs::path exe = folder / "Tovlen";
    fs::copy_file(probe(), exe, fs::copy_options::overwrite_existing);
    auto ran = testing::Run({exe.string()}, {"PATH=" + bin().string()});
    EXPECT_EQ(ran.status, 0);
    return ran.out;
  }

  static fs::path probe() {
    return fs::path(std::getenv("TOVLEN_BINARY_DIR")) / "tests" / "shell" / "dock_probe";
  }

  testing::TempDir dir_;
};

TEST_F(PinTest, AppendsTheTileThenRestartsTheDock) {
  fs::path bundle = dir_ / "Fast & <Safe>.app";
  EXPECT_EQ(pinFrom(bundle / "Contents" / "MacOS"), "true\n");
  std::string escaped = (dir_ / "Fast &amp; &lt;Safe&gt;.app").string();
  EXPECT_EQ(args("defaults"),
            (std::vector<std::string>{
                "write", "com.apple.dock", "persistent-apps", "-array-add",
                "<dict><key>tile-data</key><dict><key>file-data</key><dict><key>_CFURLString</key>"
                "<string>" +
                    escaped +
                    "</string><key>_CFURLStringType</key><integer>0</integer></dict></dict>"
                    "</dict>"}));
  EXPECT_EQ(args("killall"), (std::vector<std::string>{"Dock"}));
}

TEST_F(PinTest, OutsideABundleNothingRuns) {
  const fs::path folders[] = {
      dir_ / "plain" / "Contents" / "MacOS",
      dir_ / "X.APP" / "Contents" / "MacOS",  // the suffix is lower-case only
      dir_ / "X.app" / "Contents",            // one level short
      dir_ / "X.app" / "Contents" / "MacOS" / "deeper",
  };
  for (const auto& folder : folders) {
    EXPECT_EQ(pinFrom(folder), "false\n") << folder;
  }
  EXPECT_FALSE(args("defaults").has_value());
  EXPECT_FALSE(args("killall").has_value());
}

TEST_F(PinTest, DefaultsFailingLeavesTheDockAlone) {
  stand("defaults", 1);
  EXPECT_EQ(pinFrom(dir_ / "X.app" / "Contents" / "MacOS"), "false\n");
  EXPECT_TRUE(args("defaults").has_value());
  EXPECT_FALSE(args("killall").has_value());
}

TEST_F(PinTest, KillallFailingAnswersFalse) {
  stand("killall", 1);
  EXPECT_EQ(pinFrom(dir_ / "X.app" / "Contents" / "MacOS"), "false\n");
  EXPECT_TRUE(args("defaults").has_value());
  EXPECT_TRUE(args("killall").has_value());
}

TEST_F(PinTest, MissingCommandsAnswerFalse) {
  remove("defaults");
  EXPECT_EQ(pinFrom(dir_ / "X.app" / "Contents" / "MacOS"), "false\n");
  EXPECT_FALSE(args("killall").has_value());
  stand("defaults", 0);
  remove("killall");
  EXPECT_EQ(pinFrom(dir_ / "X.app" / "Contents" / "MacOS"), "false\n");
  EXPECT_TRUE(args("defaults").has_value());
}

}  // namespace
}  // namespace tovlen::shell
