#pragma once

// Copies bytes both ways between two connected sockets until both directions have ended.
// An end of stream on one side is passed on as a half-close (shutdown of sending) to the other;
// an error on either side ends both. With an idle time-out, the relay ends when no byte has
// moved in either direction for that long.

#include <chrono>
#include <cstdint>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace tovlen::net {

struct RelayStats {
  std::uint64_t up = 0;    // bytes from a to b
  std::uint64_t down = 0;  // bytes from b to a
  bool idle = false;       // ended by the idle time-out
};

// Holds no buffer while both sides are idle: each direction reads into a per-thread buffer and
// only keeps a copy of what the peer could not take at once.
asio::awaitable<RelayStats> Relay(asio::ip::tcp::socket& a, asio::ip::tcp::socket& b,
                                  std::chrono::milliseconds idle_timeout = {});

}  // namespace tovlen::net
