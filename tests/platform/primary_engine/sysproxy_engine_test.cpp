// The engine with the real GNOME backend in a keyfile GSettings store. GSettings reads its
// environment once per process, so each case runs in a child process of its own.

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/primary_engine/engine.h"
#include "tests/support/temp_dir.h"

namespace tovlen::primary_engine {
namespace {

const char* kDoc = R"({"log":{"disabled":true},"inbounds":[{"type":"mixed","listen":"127.0.0.1",)"
                   R"("listen_port":0,"set_system_proxy":true}],"outbounds":[{"type":"direct"}]})";

std::string Keyfile(const testing::TempDir& dir) {
  return testing::ReadFile(dir.path() / "glib-2.0" / "settings" / "keyfile");
}

TEST(EngineSystemProxy, SetOnStartAndNoneOnClose) {
  testing::TempDir dir;
  EXPECT_EXIT(
      {
        setenv("GSETTINGS_BACKEND", "keyfile", 1);
        setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
        auto context = NewContext(sysproxy::Default());
        auto engine = Create(context, *Parse(*context, kDoc));
        if (!engine || !(*engine)->Start()) {
          std::exit(2);
        }
        const std::string port = std::to_string((*engine)->ListenPorts().at(0));
        const std::string on = Keyfile(dir);
        if (on.find("mode='manual'") == std::string::npos ||
            on.find("port=" + port) == std::string::npos ||
            on.find("host='127.0.0.1'") == std::string::npos) {
          std::exit(3);
        }
        (*engine)->Close();
        context->Cancel();
        std::exit(Keyfile(dir).find("mode='none'") == std::string::npos ? 4 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(EngineSystemProxy, StartFailsWithoutTheSchema) {
  testing::TempDir dir;
  testing::TempDir schemas;
  EXPECT_EXIT(
      {
        setenv("GSETTINGS_BACKEND", "keyfile", 1);
        setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
        setenv("GSETTINGS_SCHEMA_DIR", schemas.path().c_str(), 1);
        setenv("XDG_DATA_DIRS", schemas.path().c_str(), 1);
        auto context = NewContext(sysproxy::Default());
        auto engine = Create(context, *Parse(*context, kDoc));
        if (!engine) {
          std::exit(2);
        }
        auto started = (*engine)->Start();
        if (started || started.error().text() !=
                           "engine: set system proxy: sysproxy: no gnome proxy settings schema") {
          std::exit(3);
        }
        std::exit((*engine)->ListenPorts().empty() ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tovlen::primary_engine
