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
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>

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

  // The same as asio stream operations (AsyncReadStream, AsyncWriteStream), so asio::async_write,
  // asio::async_read and generic relays work on the stream: close_notify reads as
  // asio::error::eof, a TLS failure as std::errc::protocol_error (its text in last_error()).
  using executor_type = asio::ip::tcp::socket::executor_type;
  executor_type get_executor() { return socket_.get_executor(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return Initiate(ReadSomeCode(*asio::buffer_sequence_begin(buffers)),
                    std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return Initiate(WriteSomeCode(*asio::buffer_sequence_begin(buffers)),
                    std::forward<Token>(token));
  }

  // The text of the last failure that the asio-style operations reported as an error code.
  const std::string& last_error() const { return last_error_; }

  asio::ip::tcp::socket& socket() { return socket_; }
  const Client& client() const { return client_; }

 private:
  friend asio::awaitable<Result<void>> RunHandshake(TlsStream& stream);
  asio::awaitable<Result<void>> Flush();

  static constexpr std::size_t kMaxWrite = 1 << 16;
  using Completion = std::pair<asio::error_code, std::size_t>;
  asio::awaitable<Completion> ReadSomeCode(asio::mutable_buffer buffer);
  asio::awaitable<Completion> WriteSomeCode(asio::const_buffer buffer);
  // Completes `token` with the (error, bytes) of `operation`, run as a coroutine of its own.
  template <class Token>
  auto Initiate(asio::awaitable<Completion> operation, Token&& token) {
    return asio::async_initiate<Token, void(asio::error_code, std::size_t)>(
        [this](auto handler, asio::awaitable<Completion> op) {
          auto ex = asio::get_associated_executor(handler, socket_.get_executor());
          asio::co_spawn(
              socket_.get_executor(), std::move(op),
              [handler = std::move(handler), ex](std::exception_ptr, Completion r) mutable {
                asio::dispatch(ex, [handler = std::move(handler), r]() mutable {
                  std::move(handler)(r.first, r.second);
                });
              });
        },
        token, std::move(operation));
  }
  asio::awaitable<Result<void>> ReadMore();

  asio::ip::tcp::socket socket_;
  Client client_;
  bool writing_ = false;     // a Flush owns the socket's sending side
  asio::steady_timer wake_;  // cancelled whenever writing_ goes false
  std::array<std::uint8_t, 1 << 16> buffer_;
  std::string last_error_;
  // Set when a write failed: what was queued with it is lost, so every later write fails too.
  std::optional<std::string> write_failed_;
};

inline constexpr std::chrono::seconds kHandshakeTimeout{15};

// Runs the REALITY handshake on a connected socket; the stream is ready for data when it comes
// back. The handshake fails when it takes longer than `timeout`.
asio::awaitable<Result<std::unique_ptr<TlsStream>>> Handshake(
    asio::ip::tcp::socket socket, RealityOptions options, RealityDeps deps = {},
    std::chrono::steady_clock::duration timeout = kHandshakeTimeout);

}  // namespace tovlen::tls
