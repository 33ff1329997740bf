#include "platform/tls/stream.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/platform/tls/helpers.h"

namespace tovlen::tls::testing {
namespace {

// A download from a local HTTP server through VLESS over REALITY, compared by SHA-256. The size
// is TOVLEN_REALITY_TRANSFER_MIB (64 by default; 1024 for the full gigabyte run).
TEST(RealityTransferTest, LargeDownloadArrivesIntact) {
  std::size_t mib = 64;
  if (const char* env = std::getenv("TOVLEN_REALITY_TRANSFER_MIB")) {
    mib = std::strtoul(env, nullptr, 10);
  }
  const std::size_t size = mib << 20;
  RealityServerOptions o;
  RealityServer server(o);
  LoopbackPeer site([size](asio::ip::tcp::socket& s) { ServeBody(s, size); });

  Bytes expected(size);
  for (std::size_t i = 0; i < size; ++i) {
    expected[i] = BodyByte(i);
  }

  asio::io_context io;
  auto body = RunTask(io, [&]() -> asio::awaitable<Result<Bytes>> {
    auto stream = co_await Dial(server.port(), OptionsFor(server, "0123456789abcdef"));
    if (!stream) {
      co_return std::unexpected(stream.error());
    }
    if (auto open = co_await OpenVless(**stream, o, site.port()); !open) {
      co_return std::unexpected(open.error());
    }
    std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (auto sent = co_await (*stream)->Write(View(request)); !sent) {
      co_return std::unexpected(sent.error());
    }
    auto all = co_await ReadToEnd(**stream);
    co_await CloseAndDrain(**stream);
    co_return all;
  }());
  ASSERT_TRUE(body) << body.error().text();
  std::string text(body->begin(), body->begin() + std::min<std::size_t>(body->size(), 200));
  auto end = text.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(text.substr(0, 15), "HTTP/1.1 200 OK");
  Bytes payload(body->begin() + static_cast<std::ptrdiff_t>(end + 4), body->end());
  EXPECT_EQ(payload.size(), size);
  EXPECT_EQ(Digest(Hash::kSha256, payload), Digest(Hash::kSha256, expected));
  server.Wait();
  EXPECT_EQ(server.close_notifies(), 1);
}

}  // namespace
}  // namespace tovlen::tls::testing
