#include "platform/window/window.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace tovlen::window {
namespace {

TEST(MimeType, ByExtension) {
  struct Case {
    std::string_view path, mime;
  };
  const Case cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"app.css", "text/css; charset=utf-8"},
      {"fonts/manrope.woff2", "font/woff2"},
      {"logo.svg", "image/svg+xml"},
      {"data.json", "application/json"},
      {"noextension", "application/octet-stream"},
      {"archive.html.gz", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MimeType(c.path), c.mime) << c.path;
  }
}

// Sets the locale variables for one case and puts them back afterwards.
class LocaleEnv {
 public:
  LocaleEnv(const char* language, const char* all, const char* messages, const char* lang) {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      saved_.emplace_back(
          name, v == nullptr ? std::optional<std::string>() : std::optional<std::string>(v));
    }
    set("LANGUAGE", language);
    set("LC_ALL", all);
    set("LC_MESSAGES", messages);
    set("LANG", lang);
  }
  ~LocaleEnv() {
    for (const auto& [name, value] : saved_) {
      set(name.c_str(), value ? value->c_str() : nullptr);
    }
  }

 private:
  static void set(const char* name, const char* value) {
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }
  static constexpr const char* kNames[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(PreferredLanguages, FollowGettextOrder) {
  struct Case {
    const char *language, *all, *messages, *lang;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, "ru_RU.UTF-8", {"ru-RU"}},
      {nullptr, nullptr, "de_DE.UTF-8@euro", "ru_RU.UTF-8", {"de-DE"}},
      {nullptr, "fr_FR", "de_DE", "ru_RU", {"fr-FR"}},
      {"ru:en_GB", nullptr, nullptr, "en_US.UTF-8", {"ru", "en-GB", "en-US"}},
      {"en_US:ru", nullptr, nullptr, "en_US.UTF-8", {"en-US", "ru"}},
      // LANGUAGE is ignored under the C locale, as gettext does.
      {"ru", nullptr, nullptr, "C", {}},
      {"ru", nullptr, nullptr, nullptr, {}},
      {nullptr, nullptr, nullptr, "C.UTF-8", {}},
      {nullptr, "", "", "ru_RU.UTF-8", {"ru-RU"}},
  };
  for (const Case& c : cases) {
    LocaleEnv env(c.language, c.all, c.messages, c.lang);
    EXPECT_EQ(PreferredLanguages(), c.want)
        << (c.language ? c.language : "-") << " " << (c.all ? c.all : "-") << " "
        << (c.messages ? c.messages : "-") << " " << (c.lang ? c.lang : "-");
  }
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* v = std::getenv("XDG_RUNTIME_DIR");
    saved_ = v ? std::optional<std::string>(v) : std::nullopt;
    std::filesystem::create_directory(dir_ / "run");
    std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }

  testing::TempDir dir_;
  std::optional<std::string> saved_;
};

TEST_F(SingleInstanceTest, LaterLaunchIsHandedToTheHolder) {
  auto first = SingleInstance::Take("me.example.test", {{"first"}, "/"});
  ASSERT_TRUE(first.has_value()) << first.error().text();
  ASSERT_NE(*first, nullptr);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Launch> heard;
  (*first)->Listen([&](const Launch& launch) {
    std::lock_guard lock(mu);
    heard.push_back(launch);
    cv.notify_all();
  });

  auto second = SingleInstance::Take("me.example.test", {{"tovlen", "--x", "a b"}, "/work dir"});
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_EQ(*second, nullptr);
  // The hand-over waits for the holder's answer, so the launch has been heard already.
  std::lock_guard lock(mu);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].Args, (std::vector<std::string>{"tovlen", "--x", "a b"}));
  EXPECT_EQ(heard[0].Cwd, "/work dir");
}

TEST_F(SingleInstanceTest, LaunchBeforeListenIsDroppedAndLockFreesOnEnd) {
  {
    auto first = SingleInstance::Take("me.example.test", {});
    ASSERT_TRUE(first.has_value() && *first);
    auto second = SingleInstance::Take("me.example.test", {});
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, nullptr);
  }
  // The holder is gone, so its leftover socket does not stop the next one from taking the lock.
  auto again = SingleInstance::Take("me.example.test", {});
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_NE(*again, nullptr);
}

// The lock is held but nobody answers on its socket (a hung instance, say): the launch is not
// told to run alone.
TEST_F(SingleInstanceTest, HolderThatDoesNotAnswerIsStillAHolder) {
  const std::string lock = (dir_ / "run" / "me.example.test.lock").string();
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto second = SingleInstance::Take("me.example.test", {});
  ::close(fd);
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().as<HeldElsewhere>(), nullptr) << second.error().text();
  EXPECT_EQ(second.error().text(), "window: cannot reach the running instance");
}

TEST_F(SingleInstanceTest, RuntimeFolderOpenToOthersIsNotUsed) {
  std::filesystem::permissions(dir_ / "run", std::filesystem::perms::all);
  ::setenv("TMPDIR", dir_.path().c_str(), 1);
  auto first = SingleInstance::Take("me.example.test", {});
  ::unsetenv("TMPDIR");
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "run" / "me.example.test.sock"));
  auto fallback = dir_ / ("me.example.test-" + std::to_string(::getuid()));
  EXPECT_TRUE(std::filesystem::exists(fallback / "me.example.test.sock"));
  EXPECT_EQ(std::filesystem::status(fallback).permissions(), std::filesystem::perms::owner_all);
}

TEST_F(SingleInstanceTest, BadNamesAreRefused) {
  for (std::string_view id : {"", "../x", "a/b", ".hidden"}) {
    EXPECT_FALSE(SingleInstance::Take(id, {}).has_value()) << id;
  }
}

}  // namespace
}  // namespace tovlen::window
