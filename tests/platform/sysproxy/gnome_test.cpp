#include "platform/sysproxy/sysproxy.h"

#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace tovlen::sysproxy {
namespace {

// GSettings reads its environment once per process, so each case runs in a child process
// with its own keyfile backend in a temporary configuration folder.
class GnomeSysproxy : public ::testing::Test {
 protected:
  std::string keyfile() const {
    return testing::ReadFile(dir_.path() / "glib-2.0" / "settings" / "keyfile");
  }
  testing::TempDir dir_;
};

void UseKeyfile(const std::filesystem::path& config) {
  setenv("GSETTINGS_BACKEND", "keyfile", 1);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
}

TEST_F(GnomeSysproxy, SetWritesManualProxiesAndOffWritesNone) {
  EXPECT_EXIT(
      {
        UseKeyfile(dir_.path());
        auto backend = Gnome();
        if (!backend) {
          std::exit(2);
        }
        if (!(*backend)->Set("127.0.0.1", 43128)) {
          std::exit(3);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::string text = keyfile();
  EXPECT_NE(text.find("mode='manual'"), std::string::npos) << text;
  for (const char* section :
       {"[system/proxy/http]", "[system/proxy/https]", "[system/proxy/socks]"}) {
    auto at = text.find(section);
    ASSERT_NE(at, std::string::npos) << section << "\n" << text;
    auto body = text.substr(at, text.find("\n[", at + 1) - at);
    EXPECT_NE(body.find("host='127.0.0.1'"), std::string::npos) << body;
    EXPECT_NE(body.find("port=43128"), std::string::npos) << body;
  }

  EXPECT_EXIT(
      {
        UseKeyfile(dir_.path());
        auto backend = Gnome();
        std::exit(backend && (*backend)->Off() ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
  text = keyfile();
  EXPECT_NE(text.find("mode='none'"), std::string::npos) << text;
}

// The window's main loop watches the same settings file (the web view's proxy resolver opens
// the default backend there) and reloads it on every change, while the connect path writes from
// another thread. Each Set must leave complete values on disk, and they must stay there.
TEST_F(GnomeSysproxy, WritesHoldWhileTheMainLoopWatchesTheFile) {
  EXPECT_EXIT(
      {
        UseKeyfile(dir_.path());
        GSettings* watch = g_settings_new("org.gnome.system.proxy");
        GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
        auto backend = Gnome();
        if (!backend) {
          std::exit(2);
        }
        const auto complete = [&](int port) {
          std::string text = keyfile();
          std::string p = "port=" + std::to_string(port) + "\n";
          std::size_t ports = 0;
          for (auto at = text.find(p); at != std::string::npos; at = text.find(p, at + 1)) {
            ++ports;
          }
          return text.find("mode='manual'") != std::string::npos && ports == 3;
        };
        int code = 0;
        std::thread engine([&] {
          for (int i = 0; i < 100 && code == 0; ++i) {
            if (!(*backend)->Set("127.0.0.1", 40000 + i) || !complete(40000 + i)) {
              code = 3;
            } else if (i < 99 && !(*backend)->Off()) {
              code = 4;
            }
          }
          g_main_loop_quit(loop);
        });
        g_main_loop_run(loop);
        engine.join();
        // Reloads still queued on the main loop must not take the last values back.
        for (int i = 0; i < 50; ++i) {
          g_main_context_iteration(nullptr, FALSE);
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (code == 0 && !complete(40099)) {
          code = 5;
        }
        g_main_loop_unref(loop);
        g_object_unref(watch);
        std::exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(GnomeSysproxy, MissingSchemaFails) {
  testing::TempDir schemas;
  EXPECT_EXIT(
      {
        UseKeyfile(dir_.path());
        // An empty schema folder and no system ones: the proxy schema cannot be found.
        setenv("GSETTINGS_SCHEMA_DIR", schemas.path().c_str(), 1);
        setenv("XDG_DATA_DIRS", schemas.path().c_str(), 1);
        auto backend = Gnome();
        if (backend || backend.error().text() != "sysproxy: no gnome proxy settings schema") {
          std::exit(4);
        }
        auto fallback = Default();
        std::exit(fallback->Set("127.0.0.1", 1) ? 5 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// GLib's fallback when no backend is there keeps settings in memory only: nothing outside this
// process would see the proxy, so setting it fails.
TEST_F(GnomeSysproxy, MemoryBackendFails) {
  EXPECT_EXIT(
      {
        UseKeyfile(dir_.path());
        setenv("GSETTINGS_BACKEND", "memory", 1);
        auto backend = Gnome();
        if (!backend) {
          std::exit(2);
        }
        auto set = (*backend)->Set("127.0.0.1", 43128);
        if (set || set.error().text() != "sysproxy: no settings backend keeps the proxy settings") {
          std::exit(3);
        }
        std::exit((*backend)->Off() ? 4 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tovlen::sysproxy
