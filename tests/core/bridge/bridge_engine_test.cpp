// The process's runner over the real bridge engine: the hook it registers consults the Protector
// for every socket the engine dials.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>

#include "core/bridge/bridge.h"
#include "tests/support/vless_server.h"

namespace tovlen::bridge {
namespace {

constexpr std::string_view kUuid = "9d1e4b7a-3c2f-4a8e-b6d5-1f0e9c8b7a6d";

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class CountingProtector final : public Protector {
 public:
  explicit CountingProtector(bool answer) : answer_(answer) {}
  bool Protect(std::int32_t fd) override {
    ++calls;
    validFds += ::fcntl(fd, F_GETFD) != -1 ? 1 : 0;
    return answer_;
  }
  std::atomic<int> calls{0};
  std::atomic<int> validFds{0};

 private:
  bool answer_;
};

class ProcessRunnerTest : public ::testing::Test {
 protected:
  void TearDown() override { Stop(); }

  std::string config() const {
    return R"({"inbounds":[{"tag":"in-a","listen":"127.0.0.1","port":)" + std::to_string(port_) +
           R"(,"protocol":"socks","settings":{"auth":"password","accounts":[{"user":"u",)"
           R"("pass":"p"}]}}],"log":{"loglevel":"none"},"outbounds":[{"tag":"a",)"
           R"("protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
           std::to_string(vless_.port()) + R"(,"users":[{"id":")" + std::string(kUuid) +
           R"(","encryption":"none"}]}]}}],)"
           R"("routing":{"rules":[{"inboundTag":["in-a"],"outboundTag":"a"}]}})";
  }
  std::string fetch() const {
    std::string out;
    const std::string cmd =
        "curl -sS --max-time 20 --noproxy '' -x socks5h://u:p@127.0.0.1:" + std::to_string(port_) +
        " http://127.0.0.1:" + std::to_string(http_.port()) + "/ 2>/dev/null";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) {
      out.append(buf.data(), n);
    }
    ::pclose(p);
    return out;
  }

  testing::VlessServer vless_{*bridge_engine::ParseUuid(kUuid)};
  testing::PlainHttpServer http_{"protected"};
  int port_ = freePort();
};

TEST_F(ProcessRunnerTest, TheProtectorDecidesEveryDial) {
  auto yes = std::make_shared<CountingProtector>(true);
  ASSERT_TRUE(Start(config(), yes).has_value());
  EXPECT_EQ(fetch(), "protected");
  EXPECT_EQ(yes->calls, 1);
  EXPECT_EQ(yes->validFds, 1);
  Stop();

  auto no = std::make_shared<CountingProtector>(false);
  ASSERT_TRUE(Start(config(), no).has_value());
  EXPECT_EQ(fetch(), "");
  EXPECT_EQ(no->calls, 1);
  EXPECT_TRUE(vless_.requests().size() == 1u);
  Stop();

  // Stop emptied the slot: without a Protector every socket passes untouched.
  ASSERT_TRUE(Start(config(), nullptr).has_value());
  EXPECT_EQ(fetch(), "protected");
  EXPECT_EQ(no->calls, 1);
  auto again = Start(config(), nullptr);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "bridge: already running");
  EXPECT_EQ(fetch(), "protected");
}

TEST_F(ProcessRunnerTest, LoadErrorsComeBackUnchanged) {
  auto empty = Start("", nullptr);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text().rfind("bridge engine: ", 0), 0u) << empty.error().text();
  auto reality = Start(
      R"({"outbounds":[{"protocol":"vless","streamSettings":{"security":"reality"}}]})", nullptr);
  ASSERT_FALSE(reality.has_value());
  EXPECT_EQ(reality.error().text(),
            "bridge engine: outbounds[0].streamSettings.realitySettings: missing");
  // Nothing runs after a failed start: a good one follows.
  ASSERT_TRUE(Start(config(), nullptr).has_value());
}

}  // namespace
}  // namespace tovlen::bridge
