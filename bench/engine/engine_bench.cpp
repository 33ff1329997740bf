// Loopback benchmark of the primary engine against the no-proxy case measured in the same run:
// download throughput with one and eight streams (mixed -> direct, and mixed -> socks -> a
// second instance -> direct), new connections per second with 64 concurrent clients, and the
// memory each idle open connection costs. Run: build/rel/bench/engine/engine_bench [seconds]

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "platform/net/io.h"
#include "platform/primary_engine/engine.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace pe = tovlen::primary_engine;

// The origin: 'D' streams bytes until the client goes away, 'P' answers "pong" and closes,
// 'I' holds the connection open until the client closes it.
class Origin {
 public:
  // The socket is already listening when the constructor returns, so port() can be used and
  // clients can connect at once. Accept is spawned before the threads so that run finds work and
  // doesn't return immediately.
  Origin() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    acceptor_.listen(4096);
    asio::co_spawn(io_, Accept(), asio::detached);
    for (int i = 0; i < 4; ++i) {
      threads_.emplace_back([this] { io_.run(); });
    }
  }
  // stop makes run return in all four threads even though the accept loop never finishes; only
  // then can the joins complete.
  ~Origin() {
    io_.stop();
    for (auto& t : threads_) {
      t.join();
    }
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  // Runs for the life of the origin. A failed accept is skipped, and each accepted socket moves
  // into its own coroutine, so thousands of idle connections need no threads of their own.
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(tovlen::net::kTuple);
      if (ec) {
        continue;
      }
      asio::co_spawn(io_, Serve(std::move(s)), asio::detached);
    }
  }
  // The first byte picks the behaviour, and a client that closes before sending it is dropped.
  // Returning destroys the socket, which is what closes the connection after "pong".
  static asio::awaitable<void> Serve(asio::ip::tcp::socket s) {
    char cmd = 0;
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(&cmd, 1), tovlen::net::kTuple);
    if (ec) {
      co_return;
    }
    if (cmd == 'P') {
      co_await asio::async_write(s, asio::buffer("pong", 4), tovlen::net::kTuple);
    } else if (cmd == 'D') {
      // One block serves all downloads and stays valid for every pending write. The loop ends only
      // when a write fails, which is how the client's close is noticed.
      static const std::vector<char> chunk(256 * 1024, 'x');
      for (;;) {
        auto [wec, w] = co_await asio::async_write(s, asio::buffer(chunk), tovlen::net::kTuple);
        if (wec) {
          break;
        }
      }
    } else {
      // Idle clients send nothing more, so this read completes when they close. One byte of buffer
      // keeps the origin's own share of the memory per idle connection small.
      char sink;
      co_await s.async_read_some(asio::buffer(&sink, 1), tovlen::net::kTuple);
    }
  }

  // The acceptor is built from this context, so the declaration order matters for construction
  // and, reversed, for destruction.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

int Connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Sends the small handshake and command messages without waiting for earlier ones to be
  // acknowledged, a delay that would distort the connection rate.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Repeats short reads until n bytes are in. False means the peer closed or the read failed first,
// and p may then be partly filled.
bool ReadFull(int fd, char* p, std::size_t n) {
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

// A connection to the origin, directly (proxy 0) or through a SOCKS5 proxy on `proxy`.
int Open(std::uint16_t proxy, std::uint16_t origin) {
  if (proxy == 0) {
    return Connect(origin);
  }
  const int fd = Connect(proxy);
  if (fd < 0) {
    return -1;
  }
  // Version 5 with one method, 0, which is no login: the mixed inbounds built in main list no
  // users.
  const unsigned char greeting[] = {5, 1, 0};
  unsigned char request[] = {5,
                             1,
                             0,
                             1,
                             127,
                             0,
                             0,
                             1,
                             static_cast<unsigned char>(origin >> 8),
                             static_cast<unsigned char>(origin & 0xff)};
  char answer[10];
  // The two-byte method answer has to be read off before the CONNECT reply, or answer[1] would not
  // be the reply code. That reply is 4 fixed bytes, 4 of address and 2 of port, and it must be
  // taken whole, or the rest would be read as data from the origin.
  if (::write(fd, greeting, sizeof greeting) != 3 || !ReadFull(fd, answer, 2) ||
      ::write(fd, request, sizeof request) != sizeof request || !ReadFull(fd, answer, 10) ||
      answer[1] != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Bytes per second over `streams` parallel downloads for `seconds`.
double Throughput(std::uint16_t proxy, std::uint16_t origin, int streams, double seconds) {
  std::atomic<std::uint64_t> total{0};
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int i = 0; i < streams; ++i) {
    threads.emplace_back([&] {
      const int fd = Open(proxy, origin);
      if (fd < 0 || ::write(fd, "D", 1) != 1) {
        std::fprintf(stderr, "bench: download failed to start\n");
        std::exit(1);
      }
      std::vector<char> buf(256 * 1024);
      std::uint64_t got = 0;
      // The clock is read between reads, so a read that is blocking at the deadline still finishes
      // and its bytes count.
      while (Clock::now() < end) {
        const ssize_t r = ::read(fd, buf.data(), buf.size());
        if (r <= 0) {
          break;
        }
        got += static_cast<std::uint64_t>(r);
      }
      // The only write to shared state in this thread, made once so that the streams don't slow
      // each other down. The joins below guarantee that total is complete when it is read.
      total += got;
      ::close(fd);
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  // The measured time, not the requested one, because reads can run past the deadline.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(total.load()) / elapsed;
}

// Completed exchanges (connect, 'P', "pong", close) per second with `clients` threads.
double ConnectionRate(std::uint16_t proxy, std::uint16_t origin, int clients, double seconds) {
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> failed{0};
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      char pong[4];
      while (Clock::now() < end) {
        const int fd = Open(proxy, origin);
        // Covers a refused connect as well as a failed SOCKS5 handshake. The client tries again
        // until the deadline, so failures cost time and lower the rate without being counted in
        // it.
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
  if (failed > 0) {
    std::fprintf(stderr, "bench: %llu exchanges failed\n",
                 static_cast<unsigned long long>(failed.load()));
  }
  return static_cast<double>(done.load()) /
         std::chrono::duration<double>(Clock::now() - start).count();
}

// The first two numbers in statm are the total and the resident size in pages; the first is read
// only to reach the second. With 4096-byte pages, 2500 resident pages are 10,240,000 bytes.
long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Resident bytes that `count` idle open connections add to this process.
double IdleMemory(std::uint16_t proxy, std::uint16_t origin, int count) {
  std::vector<int> fds;
  // Warm up allocator pools so that the measurement sees connections, not first-use growth.
  for (int i = 0; i < 64; ++i) {
    const int fd = Open(proxy, origin);
    ::write(fd, "I", 1);
    fds.push_back(fd);
  }
  // The peers handle these connections on other threads after the write returns, so the pause lets
  // them finish allocating before the first reading.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The 64 warm-up connections stay open until the end, so they are in both readings and cancel
  // out.
  const long before = ResidentBytes();
  for (int i = 0; i < count; ++i) {
    const int fd = Open(proxy, origin);
    if (fd < 0 || ::write(fd, "I", 1) != 1) {
      std::fprintf(stderr, "bench: idle connection %d failed\n", i);
      std::exit(1);
    }
    fds.push_back(fd);
  }
  // Let the engine and the origin settle every connection into its idle wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long after = ResidentBytes();
  for (int fd : fds) {
    ::close(fd);
  }
  // Gives the other ends time to see the closes and release their connections before the next
  // measure starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Growth of 64,000,000 bytes over 4000 connections gives 16,000 each. This includes the origin's
  // side, which is why main subtracts a run without the proxy.
  return static_cast<double>(after - before) / count;
}

// Keeps a running engine together with its context. Members are destroyed in reverse order, so the
// engine goes before the context it was created with.
struct Instance {
  std::shared_ptr<pe::Context> context;
  std::unique_ptr<pe::Engine> engine;
  // The config asks for port 0, so the real port is known only once the engine listens.
  // StartEngine returns started engines only, and each config has a single inbound, hence index 0.
  std::uint16_t port() const { return engine->ListenPorts().at(0); }
};

// The context comes first because both parsing and creation take it. A failure at any stage ends
// the process, so callers get a running engine and need no check.
Instance StartEngine(const std::string& doc) {
  Instance i;
  i.context = pe::NewContext(nullptr);
  auto options = pe::Parse(*i.context, doc);
  if (!options) {
    std::fprintf(stderr, "bench: %s\n", options.error().text().c_str());
    std::exit(1);
  }
  auto engine = pe::Create(i.context, std::move(*options));
  if (!engine || !(*engine)->Start()) {
    std::fprintf(stderr, "bench: engine did not start\n");
    std::exit(1);
  }
  i.engine = std::move(*engine);
  return i;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  ::signal(SIGPIPE, SIG_IGN);
  // The idle test alone holds 4000 connections with both ends in this process, over 8000
  // descriptors before the engine's own sockets. The soft limit is often far lower, so it is
  // raised to the hard one.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  Origin origin;
  // The shared front half of both configs. It ends in a comma, and each caller appends its
  // outbounds and the closing brace.
  const std::string inbound =
      R"({"log":{"disabled":true},"inbounds":[{"type":"mixed","listen":"127.0.0.1","listen_port":0}],)";
  // far must be running before near is configured, because near's outbound names the port that far
  // was given.
  Instance far = StartEngine(inbound + R"("outbounds":[{"type":"direct"}]})");
  Instance near =
      StartEngine(inbound + R"("outbounds":[{"type":"socks","server":"127.0.0.1","server_port":)" +
                  std::to_string(far.port()) + "}]}");
  const std::uint16_t o = origin.port();

  std::printf("%-34s %14s %14s %8s %6s\n", "measure", "no proxy", "proxy", "ratio", "goal");
  auto row = [](const char* name, double base, double via, const char* unit, double goal) {
    std::printf("%-34s %11.1f %-2s %11.1f %-2s %8.3f ", name, base, unit, via, unit, via / base);
    // A goal of 0 marks a row without a target and prints a dash. Otherwise the ratio decides: 32
    // Gb over a base of 40 Gb is 0.800 and meets a goal of 0.8.
    if (goal > 0) {
      std::printf("%6.2f %s\n", goal, via / base >= goal ? "met" : "MISSED");
    } else {
      std::printf("%6s\n", "-");
    }
  };
  for (int streams : {1, 8}) {
    // The three paths run back to back with the same stream count: no proxy, one engine, and two
    // engines in a row. Both proxied rows are divided by the same base.
    const double base = Throughput(0, o, streams, seconds);
    const double direct = Throughput(far.port(), o, streams, seconds);
    const double chain = Throughput(near.port(), o, streams, seconds);
    const std::string label = std::to_string(streams) + (streams == 1 ? " stream" : " streams");
    // The joined string is a temporary that lives until the end of the call, long enough for row
    // to print it through the pointer.
    row((label + ", mixed -> direct").c_str(), base / 1e9 * 8, direct / 1e9 * 8, "Gb",
        streams == 1 ? 0.8 : 0.65);
    row((label + ", mixed -> socks -> mixed").c_str(), base / 1e9 * 8, chain / 1e9 * 8, "Gb", 0);
  }
  const double base_rate = ConnectionRate(0, o, 64, seconds);
  const double rate = ConnectionRate(far.port(), o, 64, seconds);
  row("connections/s, 64 clients", base_rate, rate, "/s", 0.35);

  const int idle = 4000;
  // Both runs pay for the client's and the origin's side of each connection, so the difference is
  // the engine's share: 20,000 B with the proxy and 4,000 B without leave 16,000 B, within the
  // goal of 16,384.
  const double base_mem = IdleMemory(0, o, idle);
  const double via_mem = IdleMemory(far.port(), o, idle);
  std::printf(
      "memory per idle connection: %.0f B in the engine (%.0f B with the proxy, %.0f B "
      "without; goal <= 16384 B)\n",
      via_mem - base_mem, via_mem, base_mem);
  // near goes first, since its outbound connects to far.
  near.engine->Close();
  far.engine->Close();
  return 0;
}
