// tovlen-service as a process on the local deployment's fixed ports: it says "ready" once every
// port listens, serves the API and the manifest on every base, answers the admin calls, refuses
// to start a second time while its ports are taken, and stops on SIGTERM.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deploy/values.h"
#include "internal/secure/pin.h"
#include "platform/json/json.h"
#include "tests/support/https_server.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace tovlen::testing::service {
namespace {

using namespace std::chrono_literals;

// The program with its standard output on a pipe.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    args.insert(args.begin(), (std::filesystem::path(std::getenv("TOVLEN_BINARY_DIR")) /
                               "tests/support/service/tovlen-service")
                                  .string());
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      std::abort();
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
  }
  ~Program() {
    if (pid_ > 0 && status_ == -2) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    ::close(out_);
  }

  // The first line of its output; empty when it ended without one.
  std::string Line() {
    std::string line;
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n') {
      line += c;
    }
    return line;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  // The exit status, -1 when it did not exit normally.
  int Wait() {
    if (status_ == -2) {
      int st = 0;
      ::waitpid(pid_, &st, 0);
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int status_ = -2;
};

TEST(Program, ServesTheLocalDeploymentUntilStopped) {
  TrustTestRoots();
  TempDir dir;
  Program service({"--log", (dir / "service.log").string()});
  ASSERT_EQ(service.Line(), "ready");

  // A second start finds the ports taken.
  Program second({});
  EXPECT_EQ(second.Wait(), 1);

  auto http = secure::Client(secure::Settings{.pins = {Pin("root"), Pin("intermediate")}}, 10s);
  std::vector<std::string> bases = {std::string(deploy::kBase)};
  for (std::string_view rest = deploy::kFallbacks; !rest.empty();) {
    auto part = rest.substr(0, rest.find(','));
    bases.emplace_back(part);
    rest.remove_prefix(std::min(rest.size(), part.size() + 1));
  }
  ASSERT_EQ(bases.size(), 6u);
  for (const auto& base : bases) {
    SCOPED_TRACE(base);
    auto registered = http->Do({.method = "POST",
                                .url = base + "/devices",
                                .body = R"({"deviceId":"d","deviceSecret":"s"})"});
    ASSERT_TRUE(registered) << registered.error().text();
    EXPECT_EQ(registered->status, 200);
    auto token = json::Parse(registered->body);
    ASSERT_TRUE(token && token->contains("token"));
    auto config = http->Do(
        {.url = base + "/config?mode=country&country=FI&caps=grpc",
         .headers = {{"Authorization", "Bearer " + (*token)["token"].get<std::string>()}}});
    ASSERT_TRUE(config) << config.error().text();
    EXPECT_EQ(config->status, 200);
    EXPECT_EQ(config->Header("X-Api-Entries"), deploy::kFallbacks);
  }
  for (auto manifest : {deploy::kManifest1, deploy::kManifest2}) {
    auto got = http->Do({.url = std::string(manifest)});
    ASSERT_TRUE(got) << got.error().text();
    auto body = json::Parse(got->body);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["version"], "1.0.1");
    EXPECT_TRUE((*body)["mac"].get<std::string>().starts_with(deploy::kDownload1));
  }
  // Straight from 127.0.0.1 the exit check tells no country.
  auto direct = http->Do({.url = std::string(deploy::kExitCheck)});
  ASSERT_TRUE(direct) << direct.error().text();
  EXPECT_EQ(direct->status, 403);

  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(), 0);
  std::string log = ReadFile(dir / "service.log");
  EXPECT_NE(log.find("api 18406 POST /v1/devices 200"), std::string::npos) << log;
  EXPECT_NE(log.find("stopping on SIGTERM"), std::string::npos) << log;
  // No secret reaches the log.
  EXPECT_EQ(log.find("Bearer"), std::string::npos) << log;
}

}  // namespace
}  // namespace tovlen::testing::service
