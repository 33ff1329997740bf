// The bridge engine's VLESS outbound with REALITY, end to end: curl -> the socks inbound ->
// vless + REALITY -> the REALITY test server -> a local HTTP site.

#include "platform/bridge_engine/engine.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "platform/tls/crypto.h"
#include "tests/platform/tls/helpers.h"
#include "tests/support/socks_udp_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vless_server.h"

namespace tovlen::bridge_engine {
namespace {

using tls::testing::LoopbackPeer;
using tovlen::testing::RealityServer;

constexpr std::string_view kUuid = "5c6d0b3a-2f4e-4c1a-9b7d-3e8f1a2b4c5d";
constexpr std::string_view kUser = "link-user-3c1d";
constexpr std::string_view kPass = "link-pass-8e2b";

std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  std::FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) {
    return out;
  }
  std::array<char, 65536> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) {
    out.append(buf.data(), n);
  }
  int s = ::pclose(p);
  if (status != nullptr) {
    *status = s;
  }
  return out;
}

std::uint16_t freePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

std::string Hex(const tls::Bytes& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

class BridgeRealityTest : public ::testing::Test {
 protected:
  static tovlen::testing::RealityServerOptions ServerOptions() {
    tovlen::testing::RealityServerOptions o;
    const Uuid id = *ParseUuid(kUuid);
    o.uuid.assign(id.begin(), id.end());
    return o;
  }

  void TearDown() override {
    if (engine_) {
      EXPECT_TRUE(engine_->Close().has_value());
    }
  }

  std::string config(const std::string& publicKey, const std::string& shortId,
                     const std::string& fingerprint = "chrome") {
    return R"({"log":{"loglevel":"warning","access":"none","error":")" +
           (tmp_ / "wire.log").string() + R"("},
      "inbounds":[{"tag":"in-a","listen":"127.0.0.1","port":0,"protocol":"socks",
        "settings":{"auth":"password","udp":true,"ip":"127.0.0.1",
          "accounts":[{"user":")" +
           std::string(kUser) + R"(","pass":")" + std::string(kPass) + R"("}]}}],
      "outbounds":[{"tag":"a","protocol":"vless",
        "settings":{"vnext":[{"address":"127.0.0.1","port":)" +
           std::to_string(server_.port()) + R"(,
          "users":[{"id":")" +
           std::string(kUuid) + R"(","encryption":"none"}]}]},
        "streamSettings":{"network":"tcp","security":"reality",
          "realitySettings":{"serverName":"reality.test","fingerprint":")" +
           fingerprint + R"(","publicKey":")" + publicKey + R"(","shortId":")" + shortId +
           R"("}}}],
      "routing":{"rules":[{"inboundTag":["in-a"],"outboundTag":"a"}]}})";
  }

  void start(const std::string& document) {
    // The inbound's port is chosen before start, as the bridge step does.
    socksPort_ = freePort();
    std::string doc = document;
    doc.replace(doc.find(R"("port":0)"), 8, R"("port":)" + std::to_string(socksPort_));
    std::istringstream in(doc);
    auto loaded = Load(in);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
    auto made = Create(std::move(*loaded));
    ASSERT_TRUE(made.has_value()) << made.error().text();
    engine_ = std::move(*made);
    auto started = engine_->Start();
    ASSERT_TRUE(started.has_value()) << started.error().text();
  }

  std::string curl(const std::string& url, int* status = nullptr, const std::string& pipe = "") {
    std::string proxy = "socks5h://" + std::string(kUser) + ":" + std::string(kPass) +
                        "@127.0.0.1:" + std::to_string(socksPort_);
    return run("curl -sS --max-time 120 --noproxy '' -x '" + proxy + "' " + url + pipe, status);
  }

  tovlen::testing::TempDir tmp_;
  RealityServer server_{ServerOptions()};
  tovlen::testing::PlainHttpServer http_{"across the bridge"};
  std::uint16_t socksPort_ = 0;
  std::unique_ptr<Instance> engine_;
};

TEST_F(BridgeRealityTest, CurlReachesTheSiteForEachShape) {
  for (std::string fingerprint : {"chrome", "firefox"}) {
    SCOPED_TRACE(fingerprint);
    start(config(server_.public_key(), "0123456789abcdef", fingerprint));
    EXPECT_EQ(curl("http://127.0.0.1:" + std::to_string(http_.port()) + "/"), "across the bridge");
    ASSERT_TRUE(engine_->Close().has_value());
    engine_.reset();
  }
  server_.Wait();
  auto hellos = server_.hellos();
  ASSERT_EQ(hellos.size(), 2u);
  for (const auto& hello : hellos) {
    EXPECT_EQ(hello.refused, "");
    EXPECT_EQ(hello.server_name, "reality.test");
  }
  EXPECT_TRUE(server_.errors().empty()) << server_.errors()[0];
}

// A large download, compared by SHA-256. TOVLEN_REALITY_TRANSFER_MIB sets its size (the default
// keeps the test short under the sanitizers; 1024 for the full gigabyte).
TEST_F(BridgeRealityTest, LargeDownloadArrivesIntact) {
  std::size_t mib = 128;
  if (const char* env = std::getenv("TOVLEN_REALITY_TRANSFER_MIB")) {
    mib = std::strtoul(env, nullptr, 10);
  }
  const std::size_t size = mib << 20;
  LoopbackPeer site([size](asio::ip::tcp::socket& s) { tls::testing::ServeBody(s, size); });
  start(config(server_.public_key(), ""));
  tls::Bytes expected(size);
  for (std::size_t i = 0; i < size; ++i) {
    expected[i] = tls::testing::BodyByte(i);
  }
  int status = -1;
  std::string sum =
      curl("http://127.0.0.1:" + std::to_string(site.port()) + "/", &status, " | sha256sum");
  EXPECT_EQ(sum.substr(0, 64), Hex(tls::Digest(tls::Hash::kSha256, expected)));
}

TEST_F(BridgeRealityTest, UdpAssociateCarriesDatagramsOverReality) {
  tovlen::testing::UdpEcho echo;
  start(config(server_.public_key(), "0123456789abcdef"));
  tovlen::testing::SocksUdpClient client(socksPort_, kUser, kPass);
  ASSERT_TRUE(client.ok());
  for (std::string_view payload : {"first datagram", "second", ""}) {
    auto back = client.roundTrip(echo.port(), payload);
    ASSERT_GE(back.size(), 10u) << payload;
    EXPECT_EQ(std::string(back.begin() + 10, back.end()), payload);
  }
  ASSERT_TRUE(engine_->Close().has_value());
  engine_.reset();
  server_.Wait();
  ASSERT_EQ(server_.hellos().size(), 1u);  // one stream for the one destination
  EXPECT_EQ(server_.hellos()[0].refused, "");
  EXPECT_TRUE(server_.errors().empty()) << server_.errors()[0];
}

TEST_F(BridgeRealityTest, UnverifiedServerGetsNothing) {
  struct Case {
    std::string name, public_key, short_id;
  };
  RealityServer other;
  const Case cases[] = {
      {"wrong public key", other.public_key(), ""},
      {"wrong short id", server_.public_key(), "aabb"},
  };
  std::size_t logged = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(config(c.public_key, c.short_id));
    int status = 0;
    EXPECT_EQ(curl("http://127.0.0.1:" + std::to_string(http_.port()) + "/", &status), "");
    EXPECT_NE(status, 0);
    ASSERT_TRUE(engine_->Close().has_value());
    engine_.reset();
    server_.Wait();
    EXPECT_EQ(server_.handshake_bytes(), 0u);
    EXPECT_EQ(server_.camouflage_bytes(), 0u);
    // Each refusal is logged once.
    const std::string log = tovlen::testing::ReadFile(tmp_ / "wire.log");
    std::size_t count = 0;
    for (auto at = log.find("reality: server not verified"); at != std::string::npos;
         at = log.find("reality: server not verified", at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, ++logged) << log;
  }
}

}  // namespace
}  // namespace tovlen::bridge_engine
