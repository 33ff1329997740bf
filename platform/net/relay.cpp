#include "platform/net/relay.h"

#include <array>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace tovlen::net {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kChunk = 64 * 1024;

struct Shared {
  tcp::socket& a;
  tcp::socket& b;
  Clock::time_point last = Clock::now();
  bool failed = false;

  void abort() {
    failed = true;
    asio::error_code ec;
    a.cancel(ec);
    b.cancel(ec);
  }
};

// The buffer every direction on this thread reads into; nothing waits while holding data in it.
std::array<char, kChunk>& ThreadBuffer() {
  thread_local std::array<char, kChunk> buffer;
  return buffer;
}

asio::awaitable<void> Pump(tcp::socket& from, tcp::socket& to, Shared& shared,
                           std::uint64_t& count) {
  asio::error_code ec;
  std::vector<char> rest;
  for (;;) {
    auto& buf = ThreadBuffer();
    const std::size_t n = from.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto [wec] = co_await from.async_wait(tcp::socket::wait_read, kTuple);
      if (wec || shared.failed) {
        break;
      }
      continue;
    }
    if (ec == asio::error::eof) {
      to.shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
    if (ec || shared.failed) {
      break;
    }
    shared.last = Clock::now();
    count += n;
    std::size_t written = to.write_some(asio::buffer(buf.data(), n), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      break;
    }
    if (ec) {
      written = 0;
    }
    if (written < n) {
      // The peer is slower: keep only what it did not take and wait for it.
      rest.assign(buf.data() + written, buf.data() + n);
      auto [wec, w] = co_await asio::async_write(to, asio::buffer(rest), kTuple);
      if (wec || shared.failed) {
        break;
      }
      rest.clear();
      rest.shrink_to_fit();
      shared.last = Clock::now();
    }
  }
  shared.abort();
}

asio::awaitable<bool> Watch(Shared& shared, std::chrono::milliseconds idle) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto due = shared.last + idle;
    if (Clock::now() >= due) {
      co_return true;
    }
    timer.expires_at(due);
    auto [ec] = co_await timer.async_wait(kTuple);
    if (ec) {
      co_return false;
    }
  }
}

}  // namespace

asio::awaitable<RelayStats> Relay(tcp::socket& a, tcp::socket& b,
                                  std::chrono::milliseconds idle_timeout) {
  using namespace asio::experimental::awaitable_operators;
  asio::error_code ec;
  a.non_blocking(true, ec);
  b.non_blocking(true, ec);
  Shared shared{a, b};
  RelayStats stats;
  if (idle_timeout.count() > 0) {
    auto result = co_await ((Pump(a, b, shared, stats.up) && Pump(b, a, shared, stats.down)) ||
                            Watch(shared, idle_timeout));
    if (result.index() == 1) {
      stats.idle = true;
      shared.abort();
    }
  } else {
    co_await (Pump(a, b, shared, stats.up) && Pump(b, a, shared, stats.down));
  }
  co_return stats;
}

}  // namespace tovlen::net
