// Loopback benchmark of the bridge engine against the no-proxy case measured in the same run:
// download throughput with one and eight streams and completed short exchanges per second with
// 64 concurrent clients, on the path socks inbound -> vless (security none) -> the VLESS test
// server -> the origin; then the process's resident size under that load.
// Run: build/release/bench/bridge/bridge_bench [seconds per measure]

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "platform/bridge_engine/engine.h"
#include "platform/net/io.h"
#include "tests/support/vless_server.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace be = tovlen::bridge_engine;

// main parses this text for the test server and also writes it into the vless outbound, so client
// and server agree on the account only while both take it from here.
constexpr std::string_view kUuid = "27a8c4e0-51b9-4f3d-8e6a-0c9d2b7f1e35";
// The login goes into the inbound's account list and is sent by open. SOCKS5 carries each length
// in one byte, so user and password must stay within 255 characters. Both have 10 here, which
// makes the login message 1 + 1 + 10 + 1 + 10 = 23 bytes.
constexpr std::string_view kUser = "bench-user";
constexpr std::string_view kPass = "bench-pass";

// The origin: 'D' streams bytes until the client goes away, 'P' answers "pong" and closes.
class Origin {
 public:
  // Port 0 lets the kernel choose a free port, which port() reads back. The accept loop is queued
  // before the threads start because io_context::run returns at once when it has no work; the
  // pending accept then keeps all four threads running.
  Origin() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    acceptor_.listen(4096);
    asio::co_spawn(io_, accept(), asio::detached);
    for (int i = 0; i < 4; ++i) {
      threads_.emplace_back([this] { io_.run(); });
    }
  }
  // Stopping comes first: downloads and the accept loop have no end of their own, so without it
  // the joins would wait forever. Connections still open are dropped, not drained.
  ~Origin() {
    io_.stop();
    for (auto& t : threads_) {
      t.join();
    }
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  // Gives each client its own coroutine and goes straight back to accepting, so a long download
  // doesn't hold up the next client. kTuple returns the error as a value, so a failed accept
  // doesn't throw out of the loop.
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(tovlen::net::kTuple);
      if (ec) {
        continue;
      }
      asio::co_spawn(io_, serve(std::move(s)), asio::detached);
    }
  }
  // The socket is taken by value and lives in the coroutine frame, so it closes when the coroutine
  // ends, whichever branch was taken.
  static asio::awaitable<void> serve(asio::ip::tcp::socket s) {
    char cmd = 0;
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(&cmd, 1), tovlen::net::kTuple);
    if (ec) {
      co_return;
    }
    if (cmd == 'P') {
      co_await asio::async_write(s, asio::buffer("pong", 4), tovlen::net::kTuple);
    } else {
      // All downloads share one 256 KiB block. It is static because it must outlive every write
      // that points at it, and it is only read, so the threads need no lock.
      static const std::vector<char> chunk(256 * 1024, 'x');
      for (;;) {
        auto [wec, w] = co_await asio::async_write(s, asio::buffer(chunk), tovlen::net::kTuple);
        if (wec) {
          break;
        }
      }
    }
  }

  // Declared before acceptor_, which is built on it, and so destroyed after it.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

int connectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // The handshake and the commands are a few bytes each. With Nagle's algorithm on, one could be
  // held back until earlier data is acknowledged, and that wait would show up in the connection
  // rate.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// A TCP read may return less than was asked for, so a 10-byte reply can arrive as 4 and then 6.
// This loops until n bytes are in; a close or an error before that gives false, with part of p
// already written.
bool readFull(int fd, unsigned char* p, std::size_t n) {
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

// A connection to the origin, directly (proxy 0) or through the SOCKS5 inbound with its account.
int open(std::uint16_t proxy, std::uint16_t origin) {
  if (proxy == 0) {
    return connectTo(origin);
  }
  const int fd = connectTo(proxy);
  if (fd < 0) {
    return -1;
  }
  std::string auth = "\x01";
  auth += static_cast<char>(kUser.size());
  auth += kUser;
  auth += static_cast<char>(kPass.size());
  auth += kPass;
  // Version 5, one method offered, method 2: user name and password.
  const unsigned char greeting[] = {5, 1, 2};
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
  // Each message is sent only after the reply to the one before, and the first mismatch ends the
  // chain. The three replies are the chosen method (2), the login status (0) and the CONNECT
  // result (0), the last in 10 bytes because it carries an IPv4 address and a port.
  if (::write(fd, greeting, sizeof greeting) != 3 || !readFull(fd, answer, 2) || answer[1] != 2 ||
      ::write(fd, auth.data(), auth.size()) != ssize_t(auth.size()) || !readFull(fd, answer, 2) ||
      answer[1] != 0 || ::write(fd, request, sizeof request) != sizeof request ||
      !readFull(fd, answer, 10) || answer[1] != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Bytes per second over `streams` parallel downloads for `seconds`.
double throughput(std::uint16_t proxy, std::uint16_t origin, int streams, double seconds) {
  std::atomic<std::uint64_t> total{0};
  const auto start = Clock::now();
  // One deadline, fixed before the threads start, is shared by all streams; time spent in the
  // handshake comes out of the measure.
  const auto end = start + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < streams; ++i) {
    threads.emplace_back([&] {
      const int fd = open(proxy, origin);
      if (fd < 0 || ::write(fd, "D", 1) != 1) {
        std::fprintf(stderr, "bench: download failed to start\n");
        // With a stream missing the figure would describe another load, so the whole process ends.
        std::exit(1);
      }
      std::vector<char> buf(256 * 1024);
      // Counted locally and added once at the end, so the streams don't contend for the shared
      // atomic on each read.
      std::uint64_t got = 0;
      while (Clock::now() < end) {
        const ssize_t r = ::read(fd, buf.data(), buf.size());
        if (r <= 0) {
          break;
        }
        got += static_cast<std::uint64_t>(r);
      }
      total += got;
      ::close(fd);
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  // Divides by the time that really passed, since a blocking read can return after the deadline
  // with bytes that are in the total: 3.1e9 bytes in 3.1 s are 1e9 per second.
  return static_cast<double>(total.load()) /
         std::chrono::duration<double>(Clock::now() - start).count();
}

// Completed exchanges (connect, 'P', "pong", close) per second with `clients` threads.
double connectionRate(std::uint16_t proxy, std::uint16_t origin, int clients, double seconds) {
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> failed{0};
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      unsigned char pong[4];
      // The deadline is checked only between exchanges, so one begun in time is finished and
      // counted.
      while (Clock::now() < end) {
        const int fd = open(proxy, origin);
        if (fd < 0) {
          ++failed;
          continue;
        }
        if (::write(fd, "P", 1) == 1 && readFull(fd, pong, 4)) {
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
  // Failures are reported on stderr but don't enter the rate, which divides completed exchanges
  // only.
  if (failed > 0) {
    std::fprintf(stderr, "bench: %llu exchanges failed\n",
                 static_cast<unsigned long long>(failed.load()));
  }
  return static_cast<double>(done.load()) /
         std::chrono::duration<double>(Clock::now() - start).count();
}

// The peak resident size of the whole process so far.
long peakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line reads like "VmHWM:   51200 kB". Skipping the 6 characters of the label leaves
    // blanks, which atol passes over, and it stops at the unit. The result is 0 if no such line is
    // found.
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::atol(line.c_str() + 6);
    }
  }
  return 0;
}

// Binding to port 0 makes the kernel pick a port, and getsockname writes it back into a. The
// socket is closed again so that the engine can listen there; the number is needed beforehand
// because it is written into the config.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  ::signal(SIGPIPE, SIG_IGN);
  // Clients, origin, test server and engine all run in this process, so one proxied connection
  // takes several descriptors. The soft limit is raised to the hard one to leave room for 64
  // clients at once.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  Origin origin;
  // Origin and server are created before the config, which needs the server's port, and before the
  // engine, so they are also destroyed after it.
  tovlen::testing::VlessServer server(*be::ParseUuid(kUuid));
  const int socks = freePort();
  std::ostringstream doc;
  doc << R"({"log":{"loglevel":"error","access":"none"},)"
      << R"("inbounds":[{"tag":"in-a","listen":"127.0.0.1","port":)" << socks
      << R"(,"protocol":"socks","settings":{"auth":"password","udp":true,"ip":"127.0.0.1",)"
      << R"("accounts":[{"user":")" << kUser << R"(","pass":")" << kPass << R"("}]}}],)"
      << R"("outbounds":[{"tag":"a","protocol":"vless","settings":{"vnext":[{"address":)"
      << R"("127.0.0.1","port":)" << server.port() << R"(,"users":[{"id":")" << kUuid
      << R"(","encryption":"none"}]}]},"streamSettings":{"network":"tcp","security":"none"}}],)"
      << R"("routing":{"rules":[{"inboundTag":["in-a"],"outboundTag":"a"}]}})";
  std::istringstream in(doc.str());
  auto config = be::Load(in);
  if (!config) {
    std::fprintf(stderr, "bench: %s\n", config.error().text().c_str());
    return 1;
  }
  auto engine = be::Create(std::move(*config));
  if (!engine || !(*engine)->Start()) {
    std::fprintf(stderr, "bench: the engine did not start\n");
    return 1;
  }
  const auto proxy = static_cast<std::uint16_t>(socks);
  const std::uint16_t o = origin.port();

  std::printf("%-30s %14s %14s %8s %6s\n", "measure", "no proxy", "bridge", "ratio", "goal");
  // The ratio is proxied over direct, so 1 means no loss: 28 Gb against a base of 40 Gb gives
  // 0.700. The goal is printed beside it and not compared.
  auto row = [](const char* name, double base, double via, const char* unit, double goal) {
    std::printf("%-30s %11.2f %-2s %11.2f %-2s %8.3f %6.2f\n", name, base, unit, via, unit,
                via / base, goal);
  };
  for (int streams : {1, 8}) {
    // Bytes per second become gigabits by / 1e9 * 8, so 1.25e9 is shown as 10. The direct and
    // proxied runs follow each other with the same stream count, which keeps their conditions
    // close.
    const double base = throughput(0, o, streams, seconds);
    const double via = throughput(proxy, o, streams, seconds);
    row(streams == 1 ? "1 stream" : "8 streams", base / 1e9 * 8, via / 1e9 * 8, "Gb",
        streams == 1 ? 0.7 : 0.4);
  }
  const double baseRate = connectionRate(0, o, 64, seconds);
  const double rate = connectionRate(proxy, o, 64, seconds);
  row("connections/s, 64 clients", baseRate, rate, "/s", 0.15);
  // Read before Close, though the kernel's figure is a peak and wouldn't fall anyway. It covers
  // the clients, origin and test server as well as the engine.
  std::printf("peak resident size of the process: %.1f MiB (goal < 64 MiB)\n",
              static_cast<double>(peakResidentKiB()) / 1024);
  (*engine)->Close();
  return 0;
}
