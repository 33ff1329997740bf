// Engine control over the real engines: the primary engine's link outbound reaches the bridge
// engine's link inbound, which leaves through VLESS to a test server.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include "internal/core/run.h"
#include "tests/support/fake_sysproxy.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vless_server.h"

namespace tovlen::core {
namespace {

constexpr std::string_view kUuid = "0f5b3c1e-8a2d-4e6f-9b1c-7d3e5f2a4b6c";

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

bool listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string curl(const std::string& args) {
  std::string out;
  std::FILE* p =
      ::popen(("curl -sS --max-time 20 --noproxy '' " + args + " 2>/dev/null").c_str(), "r");
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) {
    out.append(buf.data(), n);
  }
  ::pclose(p);
  return out;
}

class ControlEnginesTest : public ::testing::Test {
 protected:
  std::string bridge() const {
    return R"({"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(link_) +
           R"(,"protocol":"socks","settings":{"accounts":[{"pass":"lp","user":"lu"}],)"
           R"("auth":"password","ip":"127.0.0.1","udp":true},"tag":"in-x"}],)"
           R"("log":{"access":"none","error":")" +
           (tmp_ / "wire.log").string() +
           R"(","loglevel":"warning"},)"
           R"("outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1",)"
           R"("port":)" +
           std::to_string(vless_.port()) + R"(,"users":[{"encryption":"none","id":")" +
           std::string(kUuid) +
           R"("}]}]},"streamSettings":{"network":"tcp","security":"none"},)"
           R"("tag":"x"}],"routing":{"rules":[{"inboundTag":["in-x"],"outboundTag":"x"}]}})";
  }
  std::string primary() const {
    return R"({"log":{"disabled":true},"inbounds":[{"type":"mixed","tag":"local-in",)"
           R"("listen":"127.0.0.1","listen_port":0,"set_system_proxy":true}],)"
           R"("outbounds":[{"type":"socks","tag":"x","server":"127.0.0.1","server_port":)" +
           std::to_string(link_) + R"(,"version":"5","username":"lu","password":"lp"}]})";
  }
  // The port the primary engine pointed the system proxy at last.
  int proxyPort() const {
    auto calls = proxy_->Calls();
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
      if (it->rfind("set 127.0.0.1:", 0) == 0) {
        return std::stoi(it->substr(14));
      }
    }
    return 0;
  }
  std::string fetch() const {
    return curl("-x http://127.0.0.1:" + std::to_string(proxyPort()) +
                " http://127.0.0.1:" + std::to_string(http_.port()) + "/");
  }

  testing::TempDir tmp_;
  std::shared_ptr<testing::FakeSysproxy> proxy_ = std::make_shared<testing::FakeSysproxy>();
  testing::VlessServer vless_{[] {
    bridge_engine::Uuid id{};
    std::string hex;
    for (char c : kUuid) {
      if (c != '-') {
        hex += c;
      }
    }
    for (std::size_t i = 0; i < id.size(); ++i) {
      id[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    }
    return id;
  }()};
  testing::PlainHttpServer http_{"through both engines"};
  int link_ = freePort();
  Control control_{RealEngines(proxy_)};
};

TEST_F(ControlEnginesTest, TrafficCrossesBothEnginesUntilStop) {
  ASSERT_TRUE(control_.Start(primary(), bridge()).has_value());
  EXPECT_TRUE(listening(link_));
  EXPECT_EQ(fetch(), "through both engines");
  ASSERT_EQ(vless_.requests().size(), 1u);
  EXPECT_EQ(vless_.requests()[0].port, http_.port());

  control_.Stop();
  EXPECT_EQ(proxy_->Calls().back(), "off");
  EXPECT_FALSE(listening(link_));
  control_.Stop();
}

TEST_F(ControlEnginesTest, RestartSwitchesTheProxyOffBeforeTheNewStart) {
  ASSERT_TRUE(control_.Start(primary(), bridge()).has_value());
  const int first = proxyPort();
  ASSERT_TRUE(control_.Start(primary(), bridge()).has_value());
  auto calls = proxy_->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], "set 127.0.0.1:" + std::to_string(first));
  EXPECT_EQ(calls[1], "off");
  EXPECT_EQ(fetch(), "through both engines");

  // A new start that fails still stops the running engines first, and leaves nothing behind.
  auto refused = control_.Start(primary(), R"({"inbounds":[],"dns":{}})");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "bridge engine: dns: not supported");
  EXPECT_EQ(proxy_->Calls().back(), "off");
  EXPECT_FALSE(listening(link_));
  EXPECT_EQ(proxy_->Calls().size(), 4u);  // the primary was never parsed or started
}

TEST_F(ControlEnginesTest, PrimaryThatCannotSetTheProxyStopsTheBridgeAgain) {
  proxy_->FailSet();
  auto started = control_.Start(primary(), bridge());
  ASSERT_FALSE(started.has_value());
  EXPECT_NE(started.error().text().find("sysproxy: refused by the fake"), std::string::npos)
      << started.error().text();
  EXPECT_FALSE(listening(link_));

  auto bad = control_.Start(R"({"inbounds":[{"type":"tun"}]})", bridge());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text().rfind("engine: ", 0), 0u) << bad.error().text();
  EXPECT_FALSE(listening(link_));
}

}  // namespace
}  // namespace tovlen::core
