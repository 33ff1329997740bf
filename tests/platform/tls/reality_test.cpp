#include "platform/tls/stream.h"

#include <random>

#include <asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include "tests/platform/tls/helpers.h"
#include "tests/platform/tls/seeded.h"

namespace tovlen::tls::testing {
namespace {

Bytes Pattern(std::size_t size, std::size_t from) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = BodyByte(from + i);
  }
  return out;
}

// Sends `rounds` chunks through an echo target and checks each comes back unchanged.
asio::awaitable<Result<void>> EchoRounds(TlsStream& stream, int rounds, std::size_t chunk) {
  for (int r = 0; r < rounds; ++r) {
    Bytes sent = Pattern(chunk, static_cast<std::size_t>(r) * chunk);
    if (auto w = co_await stream.Write(sent); !w) {
      co_return w;
    }
    Bytes back(chunk);
    if (auto read = co_await ReadExactly(stream, back); !read) {
      co_return read;
    }
    if (back != sent) {
      co_return std::unexpected(Error("test: echo differs"));
    }
  }
  co_return Result<void>{};
}

class RealityTest : public ::testing::Test {
 protected:
  // Dials the server, opens VLESS to an echo target and runs `rounds` echo rounds.
  Result<void> EchoSession(RealityServer& server, const RealityServerOptions& o,
                           RealityOptions options, int rounds, std::size_t chunk) {
    LoopbackPeer echo(Echo);
    return RunTask(io_, [&]() -> asio::awaitable<Result<void>> {
      auto stream = co_await Dial(server.port(), options);
      if (!stream) {
        co_return std::unexpected(stream.error());
      }
      if (auto open = co_await OpenVless(**stream, o, echo.port()); !open) {
        co_return open;
      }
      if (auto done = co_await EchoRounds(**stream, rounds, chunk); !done) {
        co_return done;
      }
      co_return co_await CloseAndDrain(**stream);
    }());
  }

  asio::io_context io_;
};

TEST_F(RealityTest, VerifiedServerCarriesDataForEachShape) {
  struct Case {
    std::string fingerprint, short_id, suite;
  };
  for (const Case& c : {Case{"chrome", "", "TLS_AES_128_GCM_SHA256"},
                        Case{"chrome", "0123456789abcdef", "TLS_AES_256_GCM_SHA384"},
                        Case{"firefox", "0123456789abcdef", "TLS_CHACHA20_POLY1305_SHA256"}}) {
    SCOPED_TRACE(c.fingerprint + " " + c.short_id + " " + c.suite);
    RealityServerOptions o;
    o.ciphersuites = c.suite;
    RealityServer server(o);
    auto done = EchoSession(server, o, OptionsFor(server, c.short_id, c.fingerprint), 8, 40000);
    ASSERT_TRUE(done) << done.error().text();
    server.Wait();
    auto hellos = server.hellos();
    ASSERT_EQ(hellos.size(), 1u);
    EXPECT_EQ(hellos[0].refused, "");
    EXPECT_EQ(hellos[0].server_name, "reality.test");
    EXPECT_TRUE(hellos[0].x25519_share);
    EXPECT_TRUE(hellos[0].offers_tls13);
    EXPECT_EQ(server.close_notifies(), 1);
    EXPECT_TRUE(server.errors().empty()) << server.errors()[0];
  }
}

TEST_F(RealityTest, UnverifiedServerGetsNothing) {
  struct Case {
    std::string name;
    bool wrong_key;
    std::string short_id;
    bool wrong_proof;
    std::string refused;
    std::string server_name = "reality.test";
  };
  const Case cases[] = {
      {"wrong public key", true, "", false, "token"},
      {"wrong server name", false, "", false, "server name", "other.test"},
      {"wrong short id", false, "aabb", false, "short id"},
      {"ed25519 certificate with a wrong proof", false, "", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RealityServerOptions o;
    o.wrong_proof = c.wrong_proof;
    RealityServer server(o);
    RealityOptions options = OptionsFor(server, c.short_id);
    if (c.wrong_key) {
      RealityServer other;
      options = OptionsFor(other, c.short_id);
    }
    options.server_name = c.server_name;
    auto result = RunTask(io_, Dial(server.port(), options));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "reality: server not verified");
    server.Wait();
    EXPECT_EQ(server.handshake_bytes(), 0u);
    EXPECT_EQ(server.camouflage_bytes(), 0u);
    ASSERT_EQ(server.hellos().size(), 1u);
    EXPECT_EQ(server.hellos()[0].refused, c.refused);
  }
}

TEST_F(RealityTest, ServerKeyUpdateMidStream) {
  RealityServerOptions o;
  o.key_update_after = 100000;
  RealityServer server(o);
  auto done = EchoSession(server, o, OptionsFor(server), 20, 16384);
  ASSERT_TRUE(done) << done.error().text();
  server.Wait();
  EXPECT_EQ(server.key_updates(), 1);
  EXPECT_EQ(server.close_notifies(), 1);
  EXPECT_TRUE(server.errors().empty()) << server.errors()[0];
}

// A burst of KeyUpdate requests read before our answer could go out gets one answer, not one
// each; the keys still agree, so the data after it arrives intact.
TEST_F(RealityTest, BurstOfKeyUpdatesGetsOneAnswerWhileItIsUnsent) {
  RealityServerOptions o;
  o.key_update_after = 100000;
  o.key_update_burst = 50;
  RealityServer server(o);
  auto done = EchoSession(server, o, OptionsFor(server), 20, 16384);
  ASSERT_TRUE(done) << done.error().text();
  server.Wait();
  EXPECT_EQ(server.key_updates(), 50);
  EXPECT_GE(server.key_updates_received(), 1);
  EXPECT_LT(server.key_updates_received(), 50);
  EXPECT_TRUE(server.errors().empty()) << server.errors()[0];
}

// Both directions at once, as a relay runs them, with the server changing keys mid-way: the
// answer to its KeyUpdate must go out between our records in the right order.
TEST_F(RealityTest, ReadAndWriteTogetherAcrossKeyUpdate) {
  RealityServerOptions o;
  o.key_update_after = 256 << 10;
  RealityServer server(o);
  LoopbackPeer echo(Echo);
  constexpr std::size_t kTotal = 1 << 20;
  auto done = RunTask(io_, [&]() -> asio::awaitable<Result<void>> {
    auto stream = co_await Dial(server.port(), OptionsFor(server));
    if (!stream) {
      co_return std::unexpected(stream.error());
    }
    TlsStream& s = **stream;
    if (auto open = co_await OpenVless(s, o, echo.port()); !open) {
      co_return open;
    }
    auto writer = [&]() -> asio::awaitable<Result<void>> {
      for (std::size_t at = 0; at < kTotal; at += 50000) {
        if (auto w = co_await s.Write(Pattern(std::min<std::size_t>(50000, kTotal - at), at)); !w) {
          co_return w;
        }
      }
      co_return Result<void>{};
    };
    auto reader = [&]() -> asio::awaitable<Result<void>> {
      Bytes back(kTotal);
      if (auto r = co_await ReadExactly(s, back); !r) {
        co_return r;
      }
      if (back != Pattern(kTotal, 0)) {
        co_return std::unexpected(Error("test: echo differs"));
      }
      co_return Result<void>{};
    };
    using namespace asio::experimental::awaitable_operators;
    auto [w, r] = co_await (writer() && reader());
    if (!w || !r) {
      co_return !w ? w : r;
    }
    co_return co_await CloseAndDrain(s);
  }());
  ASSERT_TRUE(done) << done.error().text();
  server.Wait();
  EXPECT_EQ(server.key_updates(), 1);
  EXPECT_TRUE(server.errors().empty()) << server.errors()[0];
}

// The asio stream operations: asio::async_write and asio::async_read work on the stream, and
// the server's close_notify reads as end of stream.
TEST_F(RealityTest, WorksAsAnAsioStream) {
  RealityServerOptions o;
  RealityServer server(o);
  constexpr std::size_t kSize = 300000;
  LoopbackPeer site([](asio::ip::tcp::socket& s) { ServeBody(s, kSize); });
  auto done = RunTask(io_, [&]() -> asio::awaitable<Result<std::string>> {
    auto stream = co_await Dial(server.port(), OptionsFor(server));
    if (!stream) {
      co_return std::unexpected(stream.error());
    }
    TlsStream& s = **stream;
    Bytes head = VlessRequest(o.uuid, site.port());
    std::string request = "GET / HTTP/1.1\r\n\r\n";
    head.insert(head.end(), request.begin(), request.end());
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(head), kNoThrow);
    std::string all;
    auto [rec, r] = co_await asio::async_read(s, asio::dynamic_buffer(all), kNoThrow);
    co_await CloseAndDrain(s);
    if (wec || rec != asio::error::eof) {
      co_return std::unexpected(Error("test: " + wec.message() + " " + rec.message()));
    }
    co_return all;
  }());
  ASSERT_TRUE(done) << done.error().text();
  ASSERT_GE(done->size(), 2 + kSize);
  EXPECT_EQ(done->substr(0, 2), std::string("\0\0", 2));
  Bytes tail(done->end() - kSize, done->end());
  EXPECT_EQ(tail, Pattern(kSize, 0));
}

TEST_F(RealityTest, SilentServerTimesOut) {
  LoopbackPeer silent([](asio::ip::tcp::socket& s) {
    std::array<char, 4096> buf;
    asio::error_code ec;
    while (!ec) {
      s.read_some(asio::buffer(buf), ec);
    }
  });
  auto options = ParseRealityOptions("reality.test", "chrome",
                                     "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", "");
  ASSERT_TRUE(options);
  auto result = RunTask(io_, [&]() -> asio::awaitable<Result<std::unique_ptr<TlsStream>>> {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect({asio::ip::address_v4::loopback(), silent.port()}, kNoThrow);
    co_return co_await Handshake(std::move(socket), *options, {}, std::chrono::milliseconds(50));
  }());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "tls: handshake timed out");
}

TEST_F(RealityTest, ChromeExtensionOrderDiffersBetweenConnections) {
  RealityServerOptions o;
  RealityServer server(o);
  for (std::uint32_t seed : {11u, 12u}) {
    RealityDeps deps;
    deps.random = Seeded(seed);
    auto stream = RunTask(io_, Dial(server.port(), OptionsFor(server), deps));
    ASSERT_TRUE(stream) << stream.error().text();
    (*stream)->socket().close();
  }
  server.Wait();
  auto hellos = server.hellos();
  ASSERT_EQ(hellos.size(), 2u);
  EXPECT_EQ(hellos[0].refused, "");
  EXPECT_EQ(hellos[1].refused, "");
  EXPECT_NE(hellos[0].extensions, hellos[1].extensions);
  auto a = hellos[0].extensions;
  auto b = hellos[1].extensions;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(a, b);
}

TEST_F(RealityTest, StaleTokenIsRefused) {
  RealityServerOptions o;
  RealityServer server(o);
  RealityDeps deps;
  deps.now = [] { return std::int64_t{std::time(nullptr)} - 600; };
  auto result = RunTask(io_, Dial(server.port(), OptionsFor(server), deps));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "reality: server not verified");
  server.Wait();
  EXPECT_EQ(server.hellos().at(0).refused, "time");
}

}  // namespace
}  // namespace tovlen::tls::testing
