#pragma once

// Copies bytes both ways between two connected sockets until both directions have ended.
// An end of stream on one side is passed on as a half-close (shutdown of sending) to the other;
// an error on either side ends both. With an idle time-out, the relay ends when no byte has
// moved in either direction for that long.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace tovlen::net {

struct RelayStats {
  std::uint64_t up = 0;    // bytes from a to b
  std::uint64_t down = 0;  // bytes from b to a
  bool idle = false;       // ended by the idle time-out
};

// Holds no buffer while both sides are idle: each direction reads into a per-thread buffer and
// only keeps a copy of what the peer could not take at once. A direction that fills that buffer
// carries bulk data and from then on moves it with splice() through a pipe of its own, without
// copying it through user space.
//
// With `up`, each read from a goes on to b only as far as `up` says (it is given the bytes and
// answers how many of the leading ones pass); the rest are dropped. That direction then always
// copies through user space.
using RelayFilter = std::function<std::size_t(std::span<const std::uint8_t>)>;
asio::awaitable<RelayStats> Relay(asio::ip::tcp::socket& a, asio::ip::tcp::socket& b,
                                  std::chrono::milliseconds idle_timeout = {}, RelayFilter up = {});

// How the generic relay ends one side: `half_close` after the other side's end of stream (for a
// TCP socket, shutdown of sending), `abort` when the relay gives up on both (cancel or close).
struct StreamEnd {
  std::function<void()> half_close;
  std::function<void()> abort;
};

// The relay for any two asio streams (TLS streams, say), with a 16 KiB buffer per direction.
template <class A, class B>
asio::awaitable<RelayStats> RelayStreams(A& a, B& b, StreamEnd end_a, StreamEnd end_b,
                                         std::chrono::milliseconds idle_timeout = {}) {
  using namespace asio::experimental::awaitable_operators;
  using Clock = std::chrono::steady_clock;
  constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
  struct State {
    Clock::time_point last = Clock::now();
    bool failed = false;
  };
  State state;
  auto abort = [&] {
    state.failed = true;
    end_a.abort();
    end_b.abort();
  };
  auto pump = [&](auto& from, auto& to, StreamEnd& to_end,
                  std::uint64_t& count) -> asio::awaitable<void> {
    auto buffer = std::make_unique<std::array<char, 16 * 1024>>();
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(*buffer), tuple);
      if (n > 0 && !state.failed) {
        state.last = Clock::now();
        count += n;
        auto [wec, w] = co_await asio::async_write(to, asio::buffer(buffer->data(), n), tuple);
        if (wec) {
          break;
        }
      }
      if (ec == asio::error::eof && !state.failed) {
        to_end.half_close();
        co_return;
      }
      if (ec || state.failed) {
        break;
      }
    }
    abort();
  };
  auto watch = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      const auto due = state.last + idle_timeout;
      if (Clock::now() >= due) {
        co_return;
      }
      timer.expires_at(due);
      auto [ec] = co_await timer.async_wait(tuple);
      if (ec) {
        co_return;
      }
    }
  };
  RelayStats stats;
  if (idle_timeout.count() > 0) {
    auto result =
        co_await ((pump(a, b, end_b, stats.up) && pump(b, a, end_a, stats.down)) || watch());
    if (result.index() == 1) {
      stats.idle = true;
      abort();
    }
  } else {
    co_await (pump(a, b, end_b, stats.up) && pump(b, a, end_a, stats.down));
  }
  co_return stats;
}

// The StreamEnd of a TCP socket.
inline StreamEnd SocketEnd(asio::ip::tcp::socket& s) {
  return {[&s] {
            asio::error_code ec;
            s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
          },
          [&s] {
            asio::error_code ec;
            s.cancel(ec);
          }};
}

}  // namespace tovlen::net
