/*
 * Runs a small TCP server on loopback and drives it with blocking client threads, one per stream
 * or client. Both measures get their sockets from Open, which does the SOCKS5 handshake if the
 * Proxy has a port, and then send the one-byte command that tells Origin what to do. Passing port
 * 0 gives the baseline and passing an engine's port gives the figure to compare with it.
 * PrepareProcess changes settings of the whole process, so it belongs before the first measure,
 * and the Origin must outlive every measure that uses its port.
 */
#pragma once

// What the loopback engine benchmarks share: an origin to download from and exchange with, SOCKS5
// connections to it (direct, or through an engine's inbound), and the two measures taken both
// ways in the same run, throughput and completed short exchanges per second.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "platform/net/io.h"

namespace tovlen::bench {

using Clock = std::chrono::steady_clock;

// Many clients at once without dying on a closed peer.
inline void PrepareProcess() {
  ::signal(SIGPIPE, SIG_IGN);
  // Client and origin sockets share this process's descriptor limit, so the soft limit is raised
  // as far as an unprivileged process may, to the hard one.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

// The origin: 'D' streams bytes until the client goes away, 'P' answers "pong" and closes,
// 'I' holds the connection open until the client closes it.
class Origin {
 public:
  // The kernel assigns the port, so several benchmarks can run side by side. Accept is queued
  // before the threads start; with nothing queued, run would return and the threads would end.
  Origin() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    acceptor_.listen(4096);
    asio::co_spawn(io_, Accept(), asio::detached);
    for (int i = 0; i < 4; ++i) {
      threads_.emplace_back([this] { io_.run(); });
    }
  }
  // Without stop the joins would never return, because the accept loop always has another accept
  // pending.
  ~Origin() {
    io_.stop();
    for (auto& t : threads_) {
      t.join();
    }
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  // Serving in a separate coroutine keeps this loop free to accept while earlier clients are still
  // downloading or idle.
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(tovlen::net::kTuple);
      if (ec) {
        continue;
      }
      asio::co_spawn(io_, Serve(std::move(s)), asio::detached);
    }
  }
  // Owns the socket, so leaving by any path closes the connection. Errors come back as values
  // through kTuple, and a client that leaves early simply ends its coroutine.
  static asio::awaitable<void> Serve(asio::ip::tcp::socket s) {
    char cmd = 0;
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(&cmd, 1), tovlen::net::kTuple);
    if (ec) {
      co_return;
    }
    if (cmd == 'P') {
      co_await asio::async_write(s, asio::buffer("pong", 4), tovlen::net::kTuple);
    } else if (cmd == 'D') {
      // Shared by all downloads and never changed; static storage keeps it valid while writes on
      // any of the four threads refer to it.
      static const std::vector<char> chunk(256 * 1024, 'x');
      for (;;) {
        auto [wec, w] = co_await asio::async_write(s, asio::buffer(chunk), tovlen::net::kTuple);
        if (wec) {
          break;
        }
      }
    } else {
      // Nothing more is expected from an idle client, so the read normally ends with its close; a
      // further byte would end it too.
      char sink;
      co_await s.async_read_some(asio::buffer(&sink, 1), tovlen::net::kTuple);
    }
  }

  // Must stay ahead of acceptor_, whose constructor uses it.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

inline int Connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Keeps small messages from waiting for an acknowledgement, which would lengthen every handshake
  // in the connection rate.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Takes void* so that callers can pass char or unsigned char buffers. It returns true only when
// all n bytes arrived; a close after 2 of 4 bytes gives false.
inline bool ReadFull(int fd, void* to, std::size_t n) {
  auto* p = static_cast<unsigned char*>(to);
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) {
      return false;
    }
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// The SOCKS5 inbound a connection goes through: port 0 for none (straight to the origin), an
// empty user for an inbound without login.
struct Proxy {
  // Not explicit, so a bare port converts and Throughput(0, ...) measures the direct path. In the
  // initializers the name in parentheses is the parameter, not the member of the same name.
  Proxy(std::uint16_t port = 0, std::string_view user = {}, std::string_view pass = {})
      : port(port), user(user), pass(pass) {}
  std::uint16_t port;
  // Views, not copies: the text behind user and pass must outlive the Proxy and the measures that
  // use it.
  std::string_view user;
  std::string_view pass;
};

// A connection to 127.0.0.1:origin, directly or through `proxy`; -1 when it failed.
inline int Open(const Proxy& proxy, std::uint16_t origin) {
  if (proxy.port == 0) {
    return Connect(origin);
  }
  const int fd = Connect(proxy.port);
  if (fd < 0) {
    return -1;
  }
  const bool login = !proxy.user.empty();
  // Offers exactly one method, 2 for a login or 0 for none, so the inbound has to answer with that
  // same number to be accepted below.
  const unsigned char greeting[] = {5, 1, static_cast<unsigned char>(login ? 2 : 0)};
  // Version 1, then each text after its one-byte length, so neither may exceed 255 bytes. User "u"
  // with password "p" gives five bytes: 1, 1, 'u', 1, 'p'. It is sent only when login is set.
  std::string auth = "\x01";
  auth += static_cast<char>(proxy.user.size());
  auth += proxy.user;
  auth += static_cast<char>(proxy.pass.size());
  auth += proxy.pass;
  const unsigned char request[] = {5,
                                   1,
                                   0,
                                   1,
                                   127,
                                   0,
                                   0,
                                   1,
                                   static_cast<unsigned char>(origin >> 8),
                                   static_cast<unsigned char>(origin & 0xff)};
  unsigned char answer[10];
  // Evaluated left to right and stopped at the first failure, so no message goes out before the
  // previous reply was accepted. Without a login the middle group is skipped and the request
  // follows the method answer directly.
  if (::write(fd, greeting, sizeof greeting) != 3 || !ReadFull(fd, answer, 2) ||
      answer[1] != greeting[2] ||
      (login && (::write(fd, auth.data(), auth.size()) != ssize_t(auth.size()) ||
                 !ReadFull(fd, answer, 2) || answer[1] != 0)) ||
      ::write(fd, request, sizeof request) != sizeof request || !ReadFull(fd, answer, 10) ||
      answer[1] != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Bytes per second over `streams` parallel downloads for `seconds`.
inline double Throughput(const Proxy& proxy, std::uint16_t origin, int streams, double seconds) {
  std::atomic<std::uint64_t> total{0};
  const auto start = Clock::now();
  // Set before any thread exists, so connecting and the handshake count as part of the measured
  // time.
  const auto end = start + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < streams; ++i) {
    threads.emplace_back([&] {
      const int fd = Open(proxy, origin);
      if (fd < 0 || ::write(fd, "D", 1) != 1) {
        std::fprintf(stderr, "bench: download failed to start\n");
        std::exit(1);
      }
      std::vector<char> buf(256 * 1024);
      std::uint64_t got = 0;
      while (Clock::now() < end) {
        const ssize_t r = ::read(fd, buf.data(), buf.size());
        if (r <= 0) {
          break;
        }
        got += static_cast<std::uint64_t>(r);
      }
      // Added once per stream; the threads capture locals by reference, which holds because all
      // are joined before the function returns.
      total += got;
      ::close(fd);
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  return static_cast<double>(total.load()) /
         std::chrono::duration<double>(Clock::now() - start).count();
}

// Completed exchanges (connect, 'P', "pong", close) per second with `clients` threads.
inline double ConnectionRate(const Proxy& proxy, std::uint16_t origin, int clients,
                             double seconds) {
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> failed{0};
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      unsigned char pong[4];
      // An exchange that starts before the deadline runs to its end and counts, so the rate below
      // uses the time elapsed after the last thread finished.
      while (Clock::now() < end) {
        const int fd = Open(proxy, origin);
        if (fd < 0) {
          ++failed;
          continue;
        }
        if (::write(fd, "P", 1) == 1 && ReadFull(fd, pong, 4)) {
          ++done;
        } else {
          ++failed;
        }
        ::close(fd);
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  // A failure is visible here and not in the returned rate, so a low rate should be read together
  // with this message.
  if (failed > 0) {
    std::fprintf(stderr, "bench: %llu exchanges failed\n",
                 static_cast<unsigned long long>(failed.load()));
  }
  return static_cast<double>(done.load()) /
         std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace tovlen::bench
