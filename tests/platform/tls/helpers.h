#pragma once

// Loopback peers and a small VLESS client for the REALITY tests.

#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE
#endif

#include <future>
#include <string>
#include <thread>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include "platform/tls/stream.h"
#include "tests/support/reality_server.h"

namespace tovlen::tls::testing {

using tovlen::testing::RealityServer;
using tovlen::testing::RealityServerOptions;

inline constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

// Runs `task` to its end on `io`.
template <class T>
T RunTask(asio::io_context& io, asio::awaitable<T> task) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

// A one-connection TCP server on 127.0.0.1 whose thread runs `serve` with the accepted socket.
class LoopbackPeer {
 public:
  explicit LoopbackPeer(std::function<void(asio::ip::tcp::socket&)> serve)
      : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
    thread_ = std::thread([this, serve = std::move(serve)] {
      asio::ip::tcp::socket socket(io_);
      asio::error_code ec;
      acceptor_.accept(socket, ec);
      if (!ec) {
        serve(socket);
      }
    });
  }
  ~LoopbackPeer() {
    asio::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// Sends back whatever arrives until the other side shuts its sending side down.
inline void Echo(asio::ip::tcp::socket& socket) {
  std::array<char, 1 << 14> buf;
  asio::error_code ec;
  while (true) {
    std::size_t n = socket.read_some(asio::buffer(buf), ec);
    if (ec) {
      break;
    }
    asio::write(socket, asio::buffer(buf.data(), n), ec);
  }
}

// The byte at `i` of a test body.
inline std::uint8_t BodyByte(std::size_t i) {
  return static_cast<std::uint8_t>((i * 2654435761u) >> 13);
}

// Answers one HTTP request with `size` bytes of BodyByte, then closes.
inline void ServeBody(asio::ip::tcp::socket& socket, std::size_t size) {
  asio::error_code ec;
  std::string request;
  asio::read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n", ec);
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
                     "\r\nConnection: close\r\n\r\n";
  asio::write(socket, asio::buffer(head), ec);
  std::vector<std::uint8_t> chunk(1 << 16);
  for (std::size_t at = 0; at < size && !ec; at += chunk.size()) {
    std::size_t n = std::min(chunk.size(), size - at);
    for (std::size_t i = 0; i < n; ++i) {
      chunk[i] = BodyByte(at + i);
    }
    asio::write(socket, asio::buffer(chunk.data(), n), ec);
  }
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

inline Bytes VlessRequest(const tovlen::testing::Octets& uuid, std::uint16_t port) {
  // version 0, user id, no add-ons, command tcp, port, address type 1 and 127.0.0.1
  Bytes out(1 + 16 + 1 + 1 + 2 + 5, 0);
  std::copy_n(uuid.begin(), std::min<std::size_t>(uuid.size(), 16), out.begin() + 1);
  out[18] = 1;
  out[19] = static_cast<std::uint8_t>(port >> 8);
  out[20] = static_cast<std::uint8_t>(port);
  out[21] = 1;
  out[22] = 127;
  out[25] = 1;
  return out;
}

inline RealityOptions OptionsFor(const RealityServer& server, std::string short_id = "",
                                 std::string fingerprint = "chrome") {
  auto options = ParseRealityOptions("reality.test", fingerprint, server.public_key(), short_id);
  if (!options) {
    std::abort();
  }
  return *options;
}

inline asio::awaitable<Result<std::unique_ptr<TlsStream>>> Dial(std::uint16_t port,
                                                                RealityOptions options,
                                                                RealityDeps deps = {}) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, kNoThrow);
  if (ec) {
    co_return std::unexpected(Error("test: connect failed"));
  }
  co_return co_await Handshake(std::move(socket), std::move(options), std::move(deps));
}

// Reads exactly out.size() bytes.
inline asio::awaitable<Result<void>> ReadExactly(TlsStream& stream, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    auto n = co_await stream.ReadSome(out);
    if (!n) {
      co_return std::unexpected(n.error());
    }
    if (*n == 0) {
      co_return std::unexpected(Error("test: closed early"));
    }
    out = out.subspan(*n);
  }
  co_return Result<void>{};
}

// Opens the VLESS stream to 127.0.0.1:`port` and reads the response header.
inline asio::awaitable<Result<void>> OpenVless(TlsStream& stream, const RealityServerOptions& o,
                                               std::uint16_t port) {
  if (auto sent = co_await stream.Write(VlessRequest(o.uuid, port)); !sent) {
    co_return sent;
  }
  std::array<std::uint8_t, 2> response{};
  if (auto read = co_await ReadExactly(stream, response); !read) {
    co_return read;
  }
  if (response[0] != 0 || response[1] != 0) {
    co_return std::unexpected(Error("test: bad vless response"));
  }
  co_return Result<void>{};
}

// Reads until close_notify, then waits for the server to drop the socket.
inline asio::awaitable<Result<Bytes>> ReadToEnd(TlsStream& stream) {
  Bytes all;
  std::array<std::uint8_t, 1 << 15> buf;
  while (true) {
    auto n = co_await stream.ReadSome(buf);
    if (!n) {
      co_return std::unexpected(n.error());
    }
    if (*n == 0) {
      break;
    }
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return all;
}

// Sends close_notify and waits until the server has gone.
inline asio::awaitable<Result<void>> CloseAndDrain(TlsStream& stream) {
  auto closed = co_await stream.Close();
  std::array<std::uint8_t, 512> buf;
  while (true) {
    auto [ec, n] = co_await stream.socket().async_read_some(asio::buffer(buf), kNoThrow);
    if (ec) {
      break;
    }
  }
  co_return closed;
}

}  // namespace tovlen::tls::testing
