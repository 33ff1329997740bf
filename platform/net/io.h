#pragma once

// Small socket helpers shared by the protocol layers.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "platform/error/error.h"

namespace tovlen::net {

inline constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Appends what the socket has to `buffer` (at least one byte); end of stream is an error.
inline asio::awaitable<Result<void>> ReadMore(asio::ip::tcp::socket& socket,
                                              std::vector<std::uint8_t>& buffer,
                                              std::string_view prefix) {
  std::uint8_t chunk[4096];
  auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kTuple);
  if (ec) {
    co_return Fail(std::string(prefix) +
                   (ec == asio::error::eof ? ": connection closed" : ": " + ec.message()));
  }
  buffer.insert(buffer.end(), chunk, chunk + n);
  co_return Result<void>{};
}

inline asio::awaitable<Result<void>> WriteAll(asio::ip::tcp::socket& socket,
                                              std::span<const std::uint8_t> bytes,
                                              std::string_view prefix) {
  auto [ec, n] =
      co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), kTuple);
  if (ec) {
    co_return Fail(std::string(prefix) + ": " + ec.message());
  }
  co_return Result<void>{};
}

inline asio::awaitable<Result<void>> WriteAll(asio::ip::tcp::socket& socket, std::string_view text,
                                              std::string_view prefix) {
  co_return co_await WriteAll(
      socket, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), prefix);
}

// Drops the first `n` bytes of `buffer`.
inline void Consume(std::vector<std::uint8_t>& buffer, std::size_t n) {
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace tovlen::net
