#include "platform/bridge_engine/engine.h"

#include <array>
#include <chrono>
#include <deque>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "platform/bridge_engine/log.h"
#include "platform/bridge_engine/vless.h"
#include "platform/net/dial.h"
#include "platform/net/socks5.h"
#include "platform/net/socks5_server.h"
#include "platform/tls/stream.h"

namespace tovlen::bridge_engine {
namespace {

using asio::awaitable;
using asio::ip::tcp;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
namespace socks = net::socks5;

constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

// A client that has not finished the SOCKS handshake by then is dropped.
constexpr auto kHandshakeTimeout = 30s;
constexpr auto kConnectTimeout = 10s;
// How long the VLESS request header waits for the client's first bytes to travel with them.
constexpr auto kFirstPayloadWait = 20ms;
// The relays' read buffer, one per thread; what a connection holds of its own is smaller.
constexpr std::size_t kBufferSize = 256 * 1024;
constexpr std::size_t kFirstChunk = 16 * 1024;
constexpr std::size_t kTlsChunk = 64 * 1024;
// Threads (each with a context of its own) that serve the connections of one instance.
constexpr int kThreads = 4;
// Datagrams waiting for their stream to open; beyond this, UDP's own rule applies: drop.
constexpr std::size_t kMaxQueuedDatagrams = 128;

std::string text(const tcp::endpoint& ep) {
  return net::Destination{ep.address().to_string(), ep.port()}.text();
}

std::string text(const net::Destination& d) {
  return d.text();
}

class FdConn final : public RawConn {
 public:
  explicit FdConn(int fd) : fd_(fd) {}
  Result<void> Control(const std::function<void(std::uintptr_t)>& fn) override {
    fn(static_cast<std::uintptr_t>(fd_));
    return {};
  }

 private:
  int fd_;
};

awaitable<bool> writeAll(tcp::socket& s, std::span<const std::uint8_t> bytes) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), nothrow);
  co_return !ec;
}

// Replies built here, not in the caller's co_await expression: g++ 12 mishandles temporaries
// with destructors there.
awaitable<bool> reply(tcp::socket& s, socks::Reply r) {
  const net::Destination bound{"0.0.0.0", 0};
  auto sent = co_await socks::SendReply(s, r, bound);
  co_return sent.has_value();
}

void closeBoth(tcp::socket& a, tcp::socket& b) {
  asio::error_code ignored;
  a.close(ignored);
  b.close(ignored);
}

// The read buffer of the thread's context. A connection uses it only between a read and the
// write that follows without suspending, so one per thread serves every connection there.
std::vector<std::uint8_t>& threadBuffer() {
  thread_local std::vector<std::uint8_t> buffer(kBufferSize);
  return buffer;
}

// Copies `from` to `to` until `from` ends; an orderly end is passed on as a half-close, an error
// tears both down. An idle direction holds no buffer: it waits for data, reads it into the
// thread's buffer and writes at once what `to` takes, keeping a copy only of the rest.
awaitable<void> pipe(tcp::socket& from, tcp::socket& to) {
  asio::error_code ec;
  from.non_blocking(true, ec);
  to.non_blocking(true, ec);
  for (;;) {
    auto [wec] = co_await from.async_wait(tcp::socket::wait_read, nothrow);
    if (wec) {
      closeBoth(from, to);
      co_return;
    }
    std::vector<std::uint8_t>& buf = threadBuffer();
    const std::size_t n = from.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      continue;
    }
    if (ec) {
      asio::error_code ignored;
      if (ec == asio::error::eof) {
        to.shutdown(tcp::socket::shutdown_send, ignored);
      } else {
        closeBoth(from, to);
      }
      co_return;
    }
    std::size_t written = to.write_some(asio::buffer(buf.data(), n), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      written = 0;
    } else if (ec) {
      closeBoth(from, to);
      co_return;
    }
    if (written < n) {
      std::vector<std::uint8_t> rest(buf.begin() + static_cast<std::ptrdiff_t>(written),
                                     buf.begin() + static_cast<std::ptrdiff_t>(n));
      if (!co_await writeAll(to, rest)) {
        closeBoth(from, to);
        co_return;
      }
    }
  }
}

// Ends a REALITY connection and the client's at once.
void closeBoth(tcp::socket& client, tls::TlsStream& server) {
  asio::error_code ignored;
  client.close(ignored);
  server.socket().close(ignored);
}

// Client to server over REALITY: the client's end of stream becomes close_notify.
awaitable<void> upTls(tcp::socket& from, tls::TlsStream& to) {
  std::vector<std::uint8_t> buf(kTlsChunk);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), nothrow);
    if (ec == asio::error::eof) {
      auto closed = co_await to.Close();
      (void)closed;
      co_return;
    }
    if (ec) {
      closeBoth(from, to);
      co_return;
    }
    // Results are kept in locals: g++ 12 mishandles temporaries in a co_await condition.
    auto written = co_await to.Write(std::span(buf.data(), n));
    if (!written) {
      closeBoth(from, to);
      co_return;
    }
  }
}

struct UdpStream {
  explicit UdpStream(const asio::any_io_executor& exec) : sock(exec), wake(exec) {}
  // The connection to the server: `tls` with REALITY, else `sock`.
  awaitable<bool> write(std::span<const std::uint8_t> bytes) {
    if (tls) {
      auto written = co_await tls->Write(bytes);
      co_return written.has_value();
    }
    co_return co_await writeAll(sock, bytes);
  }
  awaitable<std::tuple<asio::error_code, std::size_t>> readSome(std::vector<std::uint8_t>& buf) {
    if (tls) {
      co_return co_await tls->async_read_some(asio::buffer(buf), nothrow);
    }
    co_return co_await sock.async_read_some(asio::buffer(buf), nothrow);
  }
  void closeSocket() {
    asio::error_code ignored;
    sock.close(ignored);
    if (tls) {
      tls->socket().close(ignored);
    }
  }
  tcp::socket sock;
  std::unique_ptr<tls::TlsStream> tls;
  std::deque<std::vector<std::uint8_t>> queue;  // framed datagrams not yet written
  asio::steady_timer wake;                      // cancelled to wake the writer
  bool closed = false;
};

struct UdpSession {
  explicit UdpSession(const asio::any_io_executor& exec) : relay(exec) {}
  udp::socket relay;
  asio::ip::address clientIp;
  udp::endpoint clientEp;  // port 0 until the client's first datagram
  std::map<std::string, std::shared_ptr<UdpStream>> streams;  // by destination
  bool closed = false;

  void close() {
    closed = true;
    asio::error_code ignored;
    for (auto& [key, stream] : streams) {
      stream->closed = true;
      stream->closeSocket();
      stream->wake.cancel();
    }
    streams.clear();
    relay.close(ignored);
  }
};

class EngineImpl final : public Instance {
 public:
  EngineImpl(Config config, std::unique_ptr<Logger> log)
      : config_(std::move(config)), log_(std::move(log)) {
    for (const SocksInbound& in : config_.inbounds) {
      socks::ServerOptions options;
      for (const SocksAccount& a : in.accounts) {
        options.accounts.push_back({a.user, a.pass});
      }
      options.udp = in.udp;
      options_.push_back(std::move(options));
    }
    dialOptions_.connect_timeout = kConnectTimeout;
    // The registered hooks are read at each dial, so a later registration counts too.
    dialOptions_.hooks.push_back([](std::string_view network, std::string_view address, int fd) {
      FdConn conn(fd);
      return RunDialerControls(network, address, conn);
    });
  }
  ~EngineImpl() override { (void)Close(); }

  Result<void> Start() override {
    if (started_) {
      return Fail("bridge engine: already started");
    }
    started_ = true;
    for (int i = 0; i < kThreads; ++i) {
      ios_.push_back(std::make_unique<asio::io_context>(1));
      guards_.push_back(asio::make_work_guard(*ios_.back()));
    }
    for (const SocksInbound& in : config_.inbounds) {
      asio::error_code ec;
      const auto address = asio::ip::make_address(in.listen, ec);
      tcp::acceptor acceptor(*ios_.front());
      const tcp::endpoint ep(address, in.port);
      if (!ec) {
        acceptor.open(ep.protocol(), ec);
      }
      if (!ec) {
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
      }
      if (!ec) {
        acceptor.bind(ep, ec);
      }
      if (!ec) {
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
      }
      if (ec) {
        // The contexts stay until Close: the acceptors refer to them until they are gone.
        acceptors_.clear();
        std::string message =
            "listen " + in.listen + ":" + std::to_string(in.port) + ": " + ec.message();
        log_->log(LogLevel::kError, message);
        return Fail("bridge engine: " + message);
      }
      acceptors_.push_back(std::move(acceptor));
    }
    for (std::size_t i = 0; i < acceptors_.size(); ++i) {
      asio::co_spawn(*ios_.front(), accept(acceptors_[i], i), asio::detached);
    }
    for (auto& io : ios_) {
      threads_.emplace_back([io = io.get()] { io->run(); });
    }
    return {};
  }

  Result<void> Close() override {
    for (auto& io : ios_) {
      io->stop();
    }
    for (std::thread& t : threads_) {
      t.join();
    }
    threads_.clear();
    guards_.clear();
    // The connections' coroutine frames go with their contexts, before anything they refer to.
    // The first context goes first: its pending accepts hold sockets of the others.
    acceptors_.clear();
    for (auto& io : ios_) {
      io.reset();
    }
    ios_.clear();
    return {};
  }

 private:
  awaitable<void> accept(tcp::acceptor& acceptor, std::size_t index) {
    const SocksInbound& in = config_.inbounds[index];
    for (;;) {
      // Connections go round the contexts; each stays on its own for good.
      asio::io_context& home = *ios_[next_++ % ios_.size()];
      auto [ec, sock] = co_await acceptor.async_accept(home, nothrow);
      if (ec) {
        if (ec == asio::error::operation_aborted) {
          co_return;
        }
        log_->log(LogLevel::kWarning, "socks " + in.tag + ": accept: " + ec.message());
        // Out of descriptors, say: give the others a moment instead of spinning.
        asio::steady_timer pause(acceptor.get_executor(), 100ms);
        co_await pause.async_wait(nothrow);
        continue;
      }
      const auto executor = sock.get_executor();
      asio::co_spawn(executor, serve(std::move(sock), index), asio::detached);
    }
  }

  awaitable<void> serve(tcp::socket client, std::size_t index) {
    const SocksInbound& in = config_.inbounds[index];
    asio::error_code ec;
    const std::string peer = text(client.remote_endpoint(ec));
    client.set_option(tcp::no_delay(true), ec);
    asio::steady_timer deadline(client.get_executor(), kHandshakeTimeout);
    deadline.async_wait([&client](asio::error_code e) {
      if (!e) {
        asio::error_code ignored;
        client.close(ignored);
      }
    });
    std::vector<std::uint8_t> buf;
    auto request = co_await socks::Accept(client, options_[index], buf);
    if (!request) {
      // The error names what went wrong, never the name or password that were offered.
      const bool refused = request.error().text() == "socks5: authentication failed" ||
                           request.error().text() == "socks5: no acceptable method";
      log_->log(refused ? LogLevel::kWarning : LogLevel::kInfo,
                "socks " + in.tag + ": " + peer + ": " + request.error().text());
      co_return;
    }
    deadline.cancel();
    const VlessOutbound* out = config_.route(in.tag);
    if (out == nullptr) {
      co_await reply(client, socks::Reply::kNotAllowed);
      co_return;
    }
    if (request->command == socks::Command::kConnect) {
      co_await connectTcp(client, peer, in, *out, request->destination, buf);
    } else if (request->command == socks::Command::kUdpAssociate) {
      co_await associate(client, peer, in, *out);
    } else {
      co_await reply(client, socks::Reply::kCommandNotSupported);
    }
  }

  awaitable<Result<tcp::socket>> dial(const VlessOutbound& out) {
    const net::Destination server{out.address, out.port};
    auto dialled = co_await net::Dial(server, dialOptions_);
    if (dialled) {
      asio::error_code ignored;
      dialled->set_option(tcp::no_delay(true), ignored);
    }
    co_return dialled;
  }

  // Arguments by reference throughout: the caller's frame outlives each awaited call.
  awaitable<void> connectTcp(tcp::socket& client, const std::string& peer, const SocksInbound& in,
                             const VlessOutbound& out, const net::Destination& dest,
                             std::vector<std::uint8_t>& first) {
    auto server = co_await dial(out);
    if (!server) {
      log_->log(LogLevel::kWarning,
                in.tag + " -> " + out.tag + ": tcp:" + text(dest) + ": " + server.error().text());
      co_await reply(client, socks::Reply::kHostUnreachable);
      co_return;
    }
    std::unique_ptr<tls::TlsStream> secured;
    if (out.reality) {
      auto handshake = co_await tls::Handshake(std::move(*server), *out.reality);
      if (!handshake) {
        log_->log(LogLevel::kWarning, in.tag + " -> " + out.tag + ": tcp:" + text(dest) + ": " +
                                          handshake.error().text());
        co_await reply(client, socks::Reply::kHostUnreachable);
        co_return;
      }
      secured = std::move(*handshake);
    }
    log_->access("from " + peer + " accepted tcp:" + text(dest) + " [" + in.tag + " -> " + out.tag +
                 "]");
    auto header = vless::EncodeRequest({out.id, vless::Command::kTcp, dest.host, dest.port});
    if (!header) {
      co_await reply(client, socks::Reply::kGeneralFailure);
      co_return;
    }
    if (!co_await reply(client, socks::Reply::kSucceeded)) {
      co_return;
    }
    std::vector<std::uint8_t> head = std::move(*header);
    if (first.empty()) {
      std::vector<std::uint8_t> chunk(kFirstChunk);
      asio::steady_timer wait(client.get_executor(), kFirstPayloadWait);
      auto got = co_await (client.async_read_some(asio::buffer(chunk), nothrow) ||
                           wait.async_wait(nothrow));
      if (got.index() == 0) {
        auto [ec, n] = std::get<0>(got);
        if (ec && ec != asio::error::eof) {
          co_return;
        }
        head.insert(head.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        if (ec == asio::error::eof && secured) {
          auto written = co_await secured->Write(head);
          if (written) {
            auto closed = co_await secured->Close();
            if (closed) {
              co_await downTls(*secured, client);
            }
          }
          co_return;
        }
        if (ec == asio::error::eof) {
          asio::error_code ignored;
          if (co_await writeAll(*server, head)) {
            server->shutdown(tcp::socket::shutdown_send, ignored);
            co_await down(*server, client);
          }
          co_return;
        }
      }
    } else {
      head.insert(head.end(), first.begin(), first.end());
    }
    if (secured) {
      auto written = co_await secured->Write(head);
      if (written) {
        co_await (upTls(client, *secured) && downTls(*secured, client));
      }
      co_return;
    }
    if (!co_await writeAll(*server, head)) {
      co_return;
    }
    co_await (pipe(client, *server) && down(*server, client));
  }

  // down() over REALITY: the server's close_notify becomes the client's end of stream.
  awaitable<void> downTls(tls::TlsStream& server, tcp::socket& client) {
    std::vector<std::uint8_t> head;
    // Several records' worth at a time: one write to the client for each socket read.
    std::vector<std::uint8_t> chunk(kTlsChunk);
    bool headerDone = false;
    for (;;) {
      auto n = co_await server.ReadSome(chunk);
      if (!n || *n == 0) {
        asio::error_code ignored;
        if (n) {
          client.shutdown(tcp::socket::shutdown_send, ignored);
        } else {
          closeBoth(client, server);
        }
        co_return;
      }
      std::span<const std::uint8_t> data(chunk.data(), *n);
      if (!headerDone) {
        head.insert(head.end(), data.begin(), data.end());
        auto p = vless::ParseResponse(head);
        if (p.status == vless::Status::kBad) {
          log_->log(LogLevel::kWarning, "vless: " + p.error);
          closeBoth(client, server);
          co_return;
        }
        if (p.status == vless::Status::kNeedMore) {
          continue;
        }
        headerDone = true;
        data = std::span<const std::uint8_t>(head).subspan(p.used);
      }
      if (!data.empty() && !co_await writeAll(client, data)) {
        closeBoth(client, server);
        co_return;
      }
    }
  }

  // Takes the response header off the server's first bytes, then relays the rest.
  awaitable<void> down(tcp::socket& server, tcp::socket& client) {
    std::vector<std::uint8_t> head;
    std::array<std::uint8_t, 512> chunk;
    for (;;) {
      auto [ec, n] = co_await server.async_read_some(asio::buffer(chunk), nothrow);
      if (ec) {
        asio::error_code ignored;
        if (ec == asio::error::eof) {
          client.shutdown(tcp::socket::shutdown_send, ignored);
        } else {
          closeBoth(server, client);
        }
        co_return;
      }
      head.insert(head.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
      auto p = vless::ParseResponse(head);
      if (p.status == vless::Status::kBad) {
        log_->log(LogLevel::kWarning, "vless: " + p.error);
        closeBoth(server, client);
        co_return;
      }
      if (p.status == vless::Status::kComplete) {
        if (head.size() > p.used && !co_await writeAll(client, std::span(head).subspan(p.used))) {
          closeBoth(server, client);
          co_return;
        }
        break;
      }
    }
    co_await pipe(server, client);
  }

  awaitable<void> associate(tcp::socket& client, const std::string& peer, const SocksInbound& in,
                            const VlessOutbound& out) {
    auto exec = client.get_executor();
    asio::error_code ec;
    const tcp::endpoint local = client.local_endpoint(ec);
    auto session = std::make_shared<UdpSession>(exec);
    session->clientIp = client.remote_endpoint(ec).address();
    const udp::endpoint bind(local.address(), 0);
    session->relay.open(bind.protocol(), ec);
    if (!ec) {
      session->relay.bind(bind, ec);
    }
    if (ec) {
      log_->log(LogLevel::kWarning, "socks " + in.tag + ": udp relay: " + ec.message());
      co_await reply(client, socks::Reply::kGeneralFailure);
      co_return;
    }
    const net::Destination relay{in.ip.empty() ? local.address().to_string() : in.ip,
                                 session->relay.local_endpoint(ec).port()};
    const std::vector<std::uint8_t> succeeded = socks::BuildReply(socks::Reply::kSucceeded, relay);
    if (!co_await writeAll(client, succeeded)) {
      session->close();
      co_return;
    }
    log_->access("from " + peer + " accepted udp [" + in.tag + " -> " + out.tag + "]");
    // The association lives as long as the client's TCP connection.
    co_await (receive(session, in, out) || watch(client));
    session->close();
  }

  static awaitable<void> watch(tcp::socket& client) {
    std::array<std::uint8_t, 256> sink;
    for (;;) {
      auto [ec, n] = co_await client.async_read_some(asio::buffer(sink), nothrow);
      if (ec) {
        co_return;
      }
    }
  }

  awaitable<void> receive(const std::shared_ptr<UdpSession>& session, const SocksInbound& in,
                          const VlessOutbound& out) {
    std::vector<std::uint8_t> buf(vless::kMaxDatagram + 512);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await session->relay.async_receive_from(asio::buffer(buf), from, nothrow);
      if (ec) {
        co_return;
      }
      // Only the client that asked for the association may use its relay, and from its first
      // datagram on only from that one port: another socket on the same address may neither
      // send through the association nor take over its answers.
      if (from.address() != session->clientIp ||
          (session->clientEp.port() != 0 && from != session->clientEp)) {
        continue;
      }
      auto d = socks::ParseUdpHeader(net::Bytes(buf.data(), n));
      if (!d.complete() || d.value.fragment != 0) {
        log_->log(LogLevel::kInfo, "socks " + in.tag + ": datagram dropped");
        continue;
      }
      session->clientEp = from;
      const std::string key = text(d.value.destination);
      auto& stream = session->streams[key];
      if (!stream) {
        stream = std::make_shared<UdpStream>(session->relay.get_executor());
        asio::co_spawn(session->relay.get_executor(),
                       runStream(session, stream, in, out, d.value.destination), asio::detached);
      }
      if (stream->queue.size() >= kMaxQueuedDatagrams) {
        continue;
      }
      std::vector<std::uint8_t> framed;
      if (!vless::AppendDatagram(framed, vless::Bytes(buf.data() + d.used, n - d.used))) {
        continue;
      }
      stream->queue.push_back(std::move(framed));
      stream->wake.cancel();
    }
  }

  awaitable<void> runStream(std::shared_ptr<UdpSession> session, std::shared_ptr<UdpStream> stream,
                            const SocksInbound& in, const VlessOutbound& out,
                            net::Destination dest) {
    auto server = co_await dial(out);
    const std::string key = text(dest);
    if (!server || stream->closed) {
      if (!server) {
        log_->log(LogLevel::kWarning,
                  in.tag + " -> " + out.tag + ": udp:" + key + ": " + server.error().text());
      }
      if (auto it = session->streams.find(key);
          it != session->streams.end() && it->second == stream) {
        session->streams.erase(it);
      }
      co_return;
    }
    if (out.reality) {
      auto handshake = co_await tls::Handshake(std::move(*server), *out.reality);
      if (!handshake || stream->closed) {
        if (!handshake) {
          log_->log(LogLevel::kWarning,
                    in.tag + " -> " + out.tag + ": udp:" + key + ": " + handshake.error().text());
        }
        if (auto it = session->streams.find(key);
            it != session->streams.end() && it->second == stream) {
          session->streams.erase(it);
        }
        co_return;
      }
      stream->tls = std::move(*handshake);
    } else {
      stream->sock = std::move(*server);
    }
    auto header = vless::EncodeRequest({out.id, vless::Command::kUdp, dest.host, dest.port});
    if (header) {
      co_await (writeStream(stream, *header) && readStream(session, stream, dest));
    }
    stream->closed = true;
    stream->closeSocket();
    if (auto it = session->streams.find(key);
        it != session->streams.end() && it->second == stream) {
      session->streams.erase(it);
    }
  }

  awaitable<void> writeStream(const std::shared_ptr<UdpStream>& stream,
                              std::vector<std::uint8_t>& out) {
    bool open = true;
    while (open) {
      for (const auto& framed : stream->queue) {
        out.insert(out.end(), framed.begin(), framed.end());
      }
      stream->queue.clear();
      if (!out.empty()) {
        open = co_await stream->write(out);
        out.clear();
      }
      if (open && !stream->closed && stream->queue.empty()) {
        stream->wake.expires_at(asio::steady_timer::time_point::max());
        auto [ec] = co_await stream->wake.async_wait(nothrow);
        (void)ec;
      }
      open = open && !stream->closed;
    }
    stream->closed = true;
    stream->closeSocket();  // ends the reader too
  }

  awaitable<void> readStream(std::shared_ptr<UdpSession> session, std::shared_ptr<UdpStream> stream,
                             net::Destination dest) {
    std::vector<std::uint8_t> buf;
    std::vector<std::uint8_t> chunk(kFirstChunk);
    bool headerDone = false;
    const std::vector<std::uint8_t> prefix = socks::BuildUdpHeader(dest);
    for (;;) {
      auto [ec, n] = co_await stream->readSome(chunk);
      if (ec) {
        break;
      }
      buf.insert(buf.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
      if (!headerDone) {
        auto p = vless::ParseResponse(buf);
        if (p.status == vless::Status::kNeedMore) {
          continue;
        }
        if (p.status == vless::Status::kBad) {
          log_->log(LogLevel::kWarning, "vless: " + p.error);
          break;
        }
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(p.used));
        headerDone = true;
      }
      std::size_t at = 0;
      for (;;) {
        auto d = vless::ParseDatagram(vless::Bytes(buf).subspan(at));
        if (d.status != vless::Status::kComplete) {
          break;
        }
        std::vector<std::uint8_t> packet = prefix;
        const auto begin = buf.begin() + static_cast<std::ptrdiff_t>(at + d.value.first);
        packet.insert(packet.end(), begin, begin + static_cast<std::ptrdiff_t>(d.value.second));
        at += d.used;
        if (!session->closed) {
          co_await session->relay.async_send_to(asio::buffer(packet), session->clientEp, nothrow);
        }
      }
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(at));
    }
    stream->closed = true;
    stream->wake.cancel();
  }

  const Config config_;
  const std::unique_ptr<Logger> log_;
  std::vector<socks::ServerOptions> options_;  // one per inbound
  net::DialOptions dialOptions_;
  // Between Start and Close: one single-threaded context per thread. A connection and all it
  // opens live on one context, so nothing of it is touched by two threads. The accept loops
  // run on the first context, which alone uses next_.
  std::vector<std::unique_ptr<asio::io_context>> ios_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::size_t next_ = 0;
  std::vector<tcp::acceptor> acceptors_;
  std::vector<std::thread> threads_;
  bool started_ = false;
};

}  // namespace

Result<Config> Load(std::istream& in) {
  std::string document{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) {
    return Fail("bridge engine: cannot read the configuration");
  }
  return ParseConfig(document);
}

Result<std::unique_ptr<Instance>> Create(Config config) {
  auto log = Logger::Open(config.log);
  if (!log) {
    return std::unexpected(log.error());
  }
  return std::unique_ptr<Instance>(new EngineImpl(std::move(config), std::move(*log)));
}

}  // namespace tovlen::bridge_engine
