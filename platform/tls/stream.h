#pragma once

// A TLS stream over a TCP socket for C++20 coroutines, driving the sans-I/O Client. One read and
// one write may be outstanding at a time, from coroutines on one strand (the stream is not
// thread-safe); both may run together, as a relay's two directions do.

#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE
#endif

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include <asio.hpp>

#include "platform/error/error.h"
#include "platform/tls/client.h"
#include "platform/tls/reality.h"

namespace tovlen::tls {

class TlsStream {
 public:
  TlsStream(asio::ip::tcp::socket socket, Client client);

  // Up to out.size() bytes of data; 0 once the server has sent close_notify.
  asio::awaitable<Result<std::size_t>> ReadSome(std::span<std::uint8_t> out);
  // Sends all of `data`.
  asio::awaitable<Result<void>> Write(std::span<const std::uint8_t> data);
  // Sends close_notify and shuts the sending side of the socket down.
  asio::awaitable<Result<void>> Close();

  asio::ip::tcp::socket& socket() { return socket_; }
  const Client& client() const { return client_; }

 private:
  friend asio::awaitable<Result<void>> RunHandshake(TlsStream& stream);
  asio::awaitable<Result<void>> Flush();
  asio::awaitable<Result<void>> ReadMore();

  asio::ip::tcp::socket socket_;
  Client client_;
  bool writing_ = false;     // a Flush owns the socket's sending side
  asio::steady_timer wake_;  // cancelled whenever writing_ goes false
  std::array<std::uint8_t, 1 << 16> buffer_;
};

inline constexpr std::chrono::seconds kHandshakeTimeout{15};

// Runs the REALITY handshake on a connected socket; the stream is ready for data when it comes
// back. The handshake fails when it takes longer than `timeout`.
asio::awaitable<Result<std::unique_ptr<TlsStream>>> Handshake(
    asio::ip::tcp::socket socket, RealityOptions options, RealityDeps deps = {},
    std::chrono::steady_clock::duration timeout = kHandshakeTimeout);

}  // namespace tovlen::tls
