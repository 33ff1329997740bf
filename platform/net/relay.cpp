#include "platform/net/relay.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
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

// A pipe between two sockets, for moving bytes with splice() without copying them through
// user space.
struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) {
      ::close(read);
      ::close(write);
    }
  }
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
      return false;
    }
    read = fds[0];
    write = fds[1];
    // A larger pipe moves more per call; the kernel may refuse, and the default still works.
    ::fcntl(write, F_SETPIPE_SZ, static_cast<int>(kSplice));
    return true;
  }
  static constexpr std::size_t kSplice = 256 * 1024;
};

// splice() into a socket whose peer has gone raises SIGPIPE (it takes no MSG_NOSIGNAL), which
// would end the whole program. Threads that splice keep SIGPIPE blocked, so the call fails with
// EPIPE instead, and the signal left pending on the thread is taken back at once.
void BlockSigpipeOnThisThread() {
  thread_local bool blocked = false;
  if (!blocked) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    blocked = true;
  }
}

void DropPendingSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  const timespec now{0, 0};
  while (sigtimedwait(&set, nullptr, &now) == SIGPIPE) {
  }
}

// Moves bytes with splice() once a direction has shown it carries bulk data. Returns when the
// direction ended (true: by end of stream, passed on) or failed (false).
asio::awaitable<bool> Splice(tcp::socket& from, tcp::socket& to, Shared& shared, Pipe& pipe,
                             std::uint64_t& count) {
  // The descriptors are read at each call, never kept: a socket closed meanwhile (a group
  // ending its connections) reads as -1 and fails the call, where a kept number might already
  // belong to another connection's socket.
  for (;;) {
    const ssize_t n = ::splice(from.native_handle(), nullptr, pipe.write, nullptr, Pipe::kSplice,
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) {
      asio::error_code ec;
      to.shutdown(tcp::socket::shutdown_send, ec);
      co_return true;
    }
    if (n < 0) {
      if (errno != EAGAIN) {
        co_return false;
      }
      auto [wec] = co_await from.async_wait(tcp::socket::wait_read, kTuple);
      if (wec || shared.failed) {
        co_return false;
      }
      continue;
    }
    shared.last = Clock::now();
    count += static_cast<std::uint64_t>(n);
    std::size_t pending = static_cast<std::size_t>(n);
    while (pending > 0) {
      // Our coroutine may run on another thread after each wait.
      BlockSigpipeOnThisThread();
      const ssize_t m = ::splice(pipe.read, nullptr, to.native_handle(), nullptr, pending,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m < 0) {
        const int error = errno;
        if (error == EPIPE) {
          DropPendingSigpipe();
        }
        if (error != EAGAIN) {
          co_return false;
        }
        auto [wec] = co_await to.async_wait(tcp::socket::wait_write, kTuple);
        if (wec || shared.failed) {
          co_return false;
        }
        continue;
      }
      pending -= static_cast<std::size_t>(m);
    }
  }
}

// Hands `n` bytes at `data` to `to`: what the socket takes at once, then the rest, copied out of
// the thread's buffer (the next read reuses it), by an asynchronous write. False when the relay
// must end.
asio::awaitable<bool> Forward(tcp::socket& to, const char* data, std::size_t n,
                              std::vector<char>& rest, Shared& shared) {
  asio::error_code ec;
  std::size_t written = to.write_some(asio::buffer(data, n), ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
    co_return false;
  }
  if (ec) {
    written = 0;
  }
  if (written < n) {
    // The peer is slower: keep only what it did not take and wait for it.
    rest.assign(data + written, data + n);
    auto [wec, w] = co_await asio::async_write(to, asio::buffer(rest), kTuple);
    if (wec || shared.failed) {
      co_return false;
    }
    rest.clear();
    rest.shrink_to_fit();
  }
  co_return true;
}

asio::awaitable<void> Pump(tcp::socket& from, tcp::socket& to, Shared& shared, std::uint64_t& count,
                           const RelayFilter& filter = {}) {
  asio::error_code ec;
  std::vector<char> rest;
  for (;;) {
    auto& buf = ThreadBuffer();
    const std::size_t n = from.read_some(asio::buffer(buf), ec);
    if (!ec && n == buf.size() && !filter) {
      // A full buffer: this direction carries bulk data; from here on the kernel moves it.
      Pipe pipe;
      if (!co_await Forward(to, buf.data(), n, rest, shared)) {
        break;
      }
      shared.last = Clock::now();
      count += n;
      if (pipe.open()) {
        if (co_await Splice(from, to, shared, pipe, count)) {
          co_return;
        }
        break;
      }
      continue;
    }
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
    std::size_t pass = n;
    if (filter) {
      pass = filter({reinterpret_cast<const std::uint8_t*>(buf.data()), n});
    }
    count += pass;
    if (pass > 0 && !co_await Forward(to, buf.data(), pass, rest, shared)) {
      break;
    }
    shared.last = Clock::now();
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
                                  std::chrono::milliseconds idle_timeout, RelayFilter up) {
  using namespace asio::experimental::awaitable_operators;
  asio::error_code ec;
  a.non_blocking(true, ec);
  b.non_blocking(true, ec);
  Shared shared{a, b};
  RelayStats stats;
  if (idle_timeout.count() > 0) {
    auto result = co_await ((Pump(a, b, shared, stats.up, up) && Pump(b, a, shared, stats.down)) ||
                            Watch(shared, idle_timeout));
    if (result.index() == 1) {
      stats.idle = true;
      shared.abort();
    }
  } else {
    co_await (Pump(a, b, shared, stats.up, up) && Pump(b, a, shared, stats.down));
  }
  co_return stats;
}

}  // namespace tovlen::net
