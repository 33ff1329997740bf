// A prepared configuration whose bridged outbound points at the REALITY test server carries
// traffic from the primary engine's probe inbound through the link outbound and the bridge engine
// to a local site.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include "internal/core/run.h"
#include "internal/wire/config.h"
#include "tests/support/fake_sysproxy.h"
#include "tests/support/reality_server.h"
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

testing::RealityServerOptions ServerOptions() {
  testing::RealityServerOptions o;
  o.server_name = "www.example.com";
  o.uuid.clear();
  for (std::size_t i = 0; i < kUuid.size(); i += 2) {
    if (kUuid[i] == '-') {
      ++i;
    }
    o.uuid.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(kUuid.substr(i, 2)), nullptr, 16)));
  }
  return o;
}

TEST(ControlRealityTest, PreparedBridgedOutboundCarriesTrafficToASite) {
  testing::TempDir tmp;
  testing::RealityServer server(ServerOptions());
  testing::PlainHttpServer http("through reality");
  const int probe = freePort();
  const std::string document =
      R"({"inbounds":[{"type":"mixed","tag":"probe","listen":"127.0.0.1","listen_port":)" +
      std::to_string(probe) + R"(,"users":[{"username":"pu","password":"pp"}]}],
    "outbounds":[{"type":"vless","tag":"proxy","server":"127.0.0.1","server_port":)" +
      std::to_string(server.port()) + R"(,"uuid":")" + std::string(kUuid) + R"(",
      "tls":{"enabled":true,"server_name":"www.example.com",
        "utls":{"enabled":true,"fingerprint":"firefox"},
        "reality":{"enabled":true,"public_key":")" +
      server.public_key() + R"(","short_id":"0123456789abcdef"}}}]})";
  int secrets = 0;
  wire::Env env;
  env.Port = freePort();
  env.Cache = (tmp.path() / "cache.db").string();
  env.FreePort = [] { return freePort(); };
  env.Secret = [&secrets] { return "secret-" + std::to_string(++secrets); };
  env.Log = (tmp.path() / "wire.log").string();
  auto prepared = wire::Prepare(document, env);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().text();
  ASSERT_FALSE(prepared->Bridge.empty());
  ASSERT_EQ(prepared->Probe.Port, probe);

  Control control(RealEngines(std::make_shared<testing::FakeSysproxy>()));
  auto started = control.Start(prepared->Primary, prepared->Bridge);
  ASSERT_TRUE(started.has_value()) << started.error().text();
  EXPECT_EQ(curl("-x socks5h://pu:pp@127.0.0.1:" + std::to_string(probe) +
                 " http://127.0.0.1:" + std::to_string(http.port()) + "/"),
            "through reality");
  control.Stop();
  server.Wait();
  ASSERT_FALSE(server.hellos().empty());
  EXPECT_EQ(server.hellos()[0].refused, "");
  EXPECT_EQ(server.hellos()[0].server_name, "www.example.com");
}

}  // namespace
}  // namespace tovlen::core
