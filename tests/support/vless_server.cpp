/*
 * Runs the three test servers as asio coroutines on a shared kind of Loop, a small pool of
 * single-threaded contexts. Accepting happens on the first context, and an accepted connection
 * then stays on the one it was given, so its sockets and buffers need no locks. A VLESS connection
 * is parsed, checked against the id, recorded and then relayed as TCP or UDP. Each public
 * constructor queues its first coroutine before it starts the threads, and each Impl stops them
 * before its other members go.
 */
#include "tests/support/vless_server.h"

#include <array>
#include <atomic>
#include <thread>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

namespace tovlen::testing {
namespace {

using asio::awaitable;
using asio::ip::tcp;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
namespace vless = bridge_engine::vless;

// Makes an operation return its error code as the first tuple element instead of throwing, so the
// coroutines can treat a closed or failed socket as an ordinary end.
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

// Single-threaded io_contexts, one per thread, stopped and joined on destruction. The first
// holds the listeners; connections go round all of them.
struct Loop {
  Loop() {
    for (int i = 0; i < 4; ++i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
      // The guard keeps run() from returning while a context has no work, as the later ones have
      // none until a connection reaches them.
      guards.push_back(asio::make_work_guard(*contexts.back()));
    }
  }
  void run() {
    for (auto& c : contexts) {
      threads.emplace_back([io = c.get()] { io->run(); });
    }
  }
  ~Loop() {
    stop();
    guards.clear();
    // The first goes first: its pending accepts hold sockets of the others.
    for (auto& c : contexts) {
      c.reset();
    }
  }
  // Can be called twice: an Impl destructor calls it first and ~Loop again, when threads is
  // already empty and nothing is left to join.
  void stop() {
    for (auto& c : contexts) {
      c->stop();
    }
    for (std::thread& t : threads) {
      t.join();
    }
    threads.clear();
  }
  // Only the accept loop (on the first context) calls this.
  asio::io_context& next() { return *contexts[n++ % contexts.size()]; }

  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  asio::io_context& io() { return *contexts.front(); }
  // Plain, not atomic, because a single coroutine advances it. With four contexts, accepts 0 to 5
  // go to contexts 0, 1, 2, 3, 0, 1.
  std::size_t n = 0;
};

tcp::acceptor listenLoopback(asio::io_context& io) {
  return tcp::acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
}

// Copies one direction until it ends. Each chunk is written in full before the next read, so a
// slow receiver holds the sender back and memory stays at one buffer.
awaitable<void> pipe(tcp::socket& from, tcp::socket& to) {
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), nothrow);
    asio::error_code ignored;
    if (ec) {
      // Only the sending side is shut, so the peer sees the end of this direction while the
      // opposite pipe can go on delivering.
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.data(), n), nothrow);
    if (wec) {
      // Nothing more can be delivered, so the source is closed too, which also makes the opposite
      // pipe's work on that socket fail and end.
      from.close(ignored);
      co_return;
    }
  }
}

}  // namespace

struct VlessServer::Impl {
  explicit Impl(bridge_engine::Uuid id) : id(id), acceptor(listenLoopback(loop.io())) {}
  // The threads must be joined here: seen and mu are declared after loop and so are destroyed
  // before it, while a running connection could still use them.
  ~Impl() { loop.stop(); }

  awaitable<void> accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(loop.next(), nothrow);
      if (ec) {
        co_return;
      }
      // Taken before the move, because the order in which call arguments are evaluated is
      // unspecified and the socket might already be moved from.
      const auto executor = sock.get_executor();
      asio::co_spawn(executor, serve(std::move(sock)), asio::detached);
    }
  }

  awaitable<void> serve(tcp::socket client) {
    std::vector<std::uint8_t> buf;
    std::array<std::uint8_t, 4096> chunk;
    vless::Parsed<vless::Request> request;
    for (;;) {
      // Parsed again from the start after each read, so a header split over several reads is
      // handled. A client that leaves before its header is complete is not counted as refused.
      request = vless::ParseRequest(buf);
      if (request.status != vless::Status::kNeedMore) {
        break;
      }
      auto [ec, n] = co_await client.async_read_some(asio::buffer(chunk), nothrow);
      if (ec) {
        co_return;
      }
      buf.insert(buf.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    }
    if (request.status == vless::Status::kBad || request.value.id != id) {
      ++refusedCount;
      co_return;
    }
    // Drops the header and keeps what came with it: if 60 bytes were read and the header used 45,
    // the 15 left are the first payload for the relay.
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(request.used));
    {
      // Connections on different contexts append here while a test may call requests(). The block
      // ends the lock before the relay suspends.
      std::lock_guard lock(mu);
      seen.push_back({request.value.command, request.value.host, request.value.port});
    }
    if (request.value.command == vless::Command::kTcp) {
      co_await relayTcp(client, request.value, buf);
    } else {
      co_await relayUdp(client, request.value, buf);
    }
  }

  // By reference: g++ 12 mishandles temporaries in co_await expressions.
  awaitable<void> relayTcp(tcp::socket& client, const vless::Request& r,
                           std::vector<std::uint8_t>& first) {
    const auto exec = client.get_executor();
    tcp::resolver resolver(exec);
    auto [rec, results] = co_await resolver.async_resolve(r.host, std::to_string(r.port), nothrow);
    if (rec) {
      co_return;
    }
    tcp::socket target(exec);
    auto [cec, ep] = co_await asio::async_connect(target, results, nothrow);
    if (cec) {
      co_return;
    }
    // Sent only once the target is connected; if resolving or connecting fails, the client just
    // sees the connection close, though the request is already in seen.
    std::vector<std::uint8_t> response = vless::EncodeResponse();
    auto [w1, n1] = co_await asio::async_write(client, asio::buffer(response), nothrow);
    auto [w2, n2] = co_await asio::async_write(target, asio::buffer(first), nothrow);
    if (w1 || w2) {
      co_return;
    }
    // Waits for both directions, so an answer still arrives after the client has finished sending.
    co_await (pipe(client, target) && pipe(target, client));
  }

  awaitable<void> relayUdp(tcp::socket& client, const vless::Request& r,
                           std::vector<std::uint8_t>& buf) {
    udp::socket target(client.get_executor(), udp::endpoint(udp::v4(), 0));
    asio::error_code bad;
    const auto address = asio::ip::make_address(r.host, bad);
    if (bad) {
      co_return;  // this server relays UDP to addresses only
    }
    udp::endpoint dest(address, r.port);
    std::vector<std::uint8_t> response = vless::EncodeResponse();
    auto [w, n] = co_await asio::async_write(client, asio::buffer(response), nothrow);
    if (w) {
      co_return;
    }
    // Ends as soon as either direction does and cancels the other; a UDP socket has no end of
    // stream, so downUdp alone would go on waiting after the client left.
    co_await (upUdp(client, target, dest, buf) || downUdp(client, target));
  }

  static awaitable<void> upUdp(tcp::socket& client, udp::socket& target, const udp::endpoint& dest,
                               std::vector<std::uint8_t>& buf) {
    std::array<std::uint8_t, 4096> chunk;
    for (;;) {
      // Sends the complete datagrams already buffered before reading more, since some may have
      // arrived with the request header. A partial one stays in buf for the next read.
      for (;;) {
        auto d = vless::ParseDatagram(buf);
        if (d.status != vless::Status::kComplete) {
          break;
        }
        co_await target.async_send_to(asio::buffer(buf.data() + d.value.first, d.value.second),
                                      dest, nothrow);
        // Erased only after the send, which reads straight from buf. A failed send is ignored and
        // loses just that datagram.
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(d.used));
      }
      auto [ec, n] = co_await client.async_read_some(asio::buffer(chunk), nothrow);
      if (ec) {
        co_return;
      }
      buf.insert(buf.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }

  static awaitable<void> downUdp(tcp::socket& client, udp::socket& target) {
    std::vector<std::uint8_t> datagram(65535);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await target.async_receive_from(asio::buffer(datagram), from, nothrow);
      if (ec) {
        co_return;
      }
      // TCP keeps no datagram boundaries, so each one is framed before it is written to the
      // client.
      std::vector<std::uint8_t> framed;
      (void)vless::AppendDatagram(framed, vless::Bytes(datagram.data(), n));
      auto [wec, w] = co_await asio::async_write(client, asio::buffer(framed), nothrow);
      if (wec) {
        co_return;
      }
    }
  }

  const bridge_engine::Uuid id;
  // Declared before acceptor, which is built on its first context and has to be destroyed before
  // it.
  Loop loop;
  tcp::acceptor acceptor;
  mutable std::mutex mu;  // guards seen
  std::vector<Seen> seen;
  std::atomic<int> refusedCount{0};
};

VlessServer::VlessServer(bridge_engine::Uuid id) : impl_(std::make_unique<Impl>(id)) {
  // The acceptor already listens, so a client may connect as soon as the constructor returns.
  asio::co_spawn(impl_->loop.io(), impl_->accept(), asio::detached);
  impl_->loop.run();
}
VlessServer::~VlessServer() = default;
std::uint16_t VlessServer::port() const {
  return impl_->acceptor.local_endpoint().port();
}
std::vector<VlessServer::Seen> VlessServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}
int VlessServer::refused() const {
  return impl_->refusedCount;
}

struct PlainHttpServer::Impl {
  explicit Impl(std::string body) : body(std::move(body)), acceptor(listenLoopback(loop.io())) {}
  ~Impl() { loop.stop(); }

  awaitable<void> accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(loop.next(), nothrow);
      if (ec) {
        co_return;
      }
      const auto executor = sock.get_executor();
      asio::co_spawn(executor, serve(std::move(sock)), asio::detached);
    }
  }

  awaitable<void> serve(tcp::socket s) {
    std::string request;
    std::array<char, 4096> chunk;
    // Searches the whole text so far, so a blank line split between two reads is still found.
    while (request.find("\r\n\r\n") == std::string::npos) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk), nothrow);
      if (ec) {
        co_return;
      }
      request.append(chunk.data(), n);
    }
    // Counted before the answer goes out, so a client that has its answer is already included in
    // requests().
    ++count;
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    co_await asio::async_write(s, asio::buffer(answer), nothrow);
    asio::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
    // Drain until the client closes, so the close is orderly.
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk), nothrow);
      if (ec) {
        co_return;
      }
    }
  }

  const std::string body;
  Loop loop;
  tcp::acceptor acceptor;
  std::atomic<int> count{0};
};

PlainHttpServer::PlainHttpServer(std::string body)
    : impl_(std::make_unique<Impl>(std::move(body))) {
  asio::co_spawn(impl_->loop.io(), impl_->accept(), asio::detached);
  impl_->loop.run();
}
PlainHttpServer::~PlainHttpServer() = default;
std::uint16_t PlainHttpServer::port() const {
  return impl_->acceptor.local_endpoint().port();
}
int PlainHttpServer::requests() const {
  return impl_->count;
}

struct UdpEcho::Impl {
  Impl() : sock(loop.io(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  ~Impl() { loop.stop(); }

  // One coroutine handles one datagram at a time, so buf can be reused: the echo has been sent
  // before the next receive overwrites it.
  awaitable<void> serve() {
    std::vector<std::uint8_t> buf(65535);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await sock.async_receive_from(asio::buffer(buf), from, nothrow);
      if (ec) {
        co_return;
      }
      co_await sock.async_send_to(asio::buffer(buf.data(), n), from, nothrow);
    }
  }

  Loop loop;
  udp::socket sock;
};

UdpEcho::UdpEcho() : impl_(std::make_unique<Impl>()) {
  asio::co_spawn(impl_->loop.io(), impl_->serve(), asio::detached);
  impl_->loop.run();
}
UdpEcho::~UdpEcho() = default;
std::uint16_t UdpEcho::port() const {
  return impl_->sock.local_endpoint().port();
}

}  // namespace tovlen::testing
