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
#include "tests/support/curl.h"
#include "tests/support/fake_sysproxy.h"
#include "tests/support/free_port.h"
#include "tests/support/reality_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vless_server.h"

namespace tovlen::core {
namespace {

constexpr std::string_view kUuid = "0f5b3c1e-8a2d-4e6f-9b1c-7d3e5f2a4b6c";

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
  const int probe = testing::FreePort();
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
  env.Port = testing::FreePort();
  env.Cache = (tmp.path() / "cache.db").string();
  env.FreePort = [] { return testing::FreePort(); };
  env.Secret = [&secrets] { return "secret-" + std::to_string(++secrets); };
  env.Log = (tmp.path() / "wire.log").string();
  auto prepared = wire::Prepare(document, env);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().text();
  ASSERT_FALSE(prepared->Bridge.empty());
  ASSERT_EQ(prepared->Probe.Port, probe);

  Control control(RealEngines(std::make_shared<testing::FakeSysproxy>()));
  auto started = control.Start(prepared->Primary, prepared->Bridge);
  ASSERT_TRUE(started.has_value()) << started.error().text();
  EXPECT_EQ(testing::Curl("--noproxy '' -x socks5h://pu:pp@127.0.0.1:" + std::to_string(probe) +
                          " http://127.0.0.1:" + std::to_string(http.port()) + "/")
                .out,
            "through reality");
  control.Stop();
  server.Wait();
  ASSERT_FALSE(server.hellos().empty());
  EXPECT_EQ(server.hellos()[0].refused, "");
  EXPECT_EQ(server.hellos()[0].server_name, "www.example.com");
}

}  // namespace
}  // namespace tovlen::core
