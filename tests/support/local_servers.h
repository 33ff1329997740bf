#pragma once

// Servers on 127.0.0.1 for tests that run real clients through the engines: a small HTTP(S)
// origin server, a test certificate made on the spot, a slowed TCP forwarder, and running curl.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include "platform/net/dial.h"
#include "platform/net/io.h"
#include "tests/support/temp_dir.h"

namespace tovlen::testing {

// A self-signed certificate for "localhost" and 127.0.0.1, made with the openssl tool.
class TestCert {
 public:
  TestCert() {
    const std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
        key().string() + "' -out '" + cert().string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      std::abort();
    }
  }
  std::filesystem::path cert() const { return dir_ / "cert.pem"; }
  std::filesystem::path key() const { return dir_ / "key.pem"; }

 private:
  TempDir dir_;
};

// Runs an io_context on a thread of its own until destroyed.
class Loop {
 public:
  Loop() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~Loop() { Stop(); }
  // Stops the thread; what is left in the loop is destroyed with it.
  void Stop() {
    guard_.reset();
    io_.stop();
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// Answers every request with 200 and the body "<name> <request target>", closing after each
// answer; with a certificate it speaks TLS. Records the heads it received.
class OriginServer {
 public:
  explicit OriginServer(std::string name, const TestCert* tls = nullptr)
      : name_(std::move(name)), acceptor_(loop_.io(), {asio::ip::make_address("127.0.0.1"), 0}) {
    if (tls != nullptr) {
      ssl_.emplace(asio::ssl::context::tls_server);
      ssl_->use_certificate_chain_file(tls->cert().string());
      ssl_->use_private_key_file(tls->key().string(), asio::ssl::context::pem);
    }
    asio::co_spawn(loop_.io(), Accept(), asio::detached);
  }
  ~OriginServer() { loop_.Stop(); }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(net::kTuple);
      if (ec) {
        co_return;
      }
      asio::co_spawn(loop_.io(), Serve(std::move(socket)), asio::detached);
    }
  }

  template <class Stream>
  asio::awaitable<void> Answer(Stream& stream) {
    asio::streambuf in;
    auto [ec, n] = co_await asio::async_read_until(stream, in, "\r\n\r\n", net::kTuple);
    if (ec) {
      co_return;
    }
    std::string head(static_cast<const char*>(in.data().data()), n);
    {
      std::lock_guard lock(mu_);
      heads_.push_back(head);
    }
    const std::string target =
        head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);
    const std::string body = name_ + " " + target;
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\nConnection: close\r\n\r\n" + body;
    co_await asio::async_write(stream, asio::buffer(answer), net::kTuple);
  }

  asio::awaitable<void> Serve(asio::ip::tcp::socket socket) {
    if (!ssl_) {
      co_await Answer(socket);
      asio::error_code ec;
      socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
      co_return;
    }
    asio::ssl::stream<asio::ip::tcp::socket&> stream(socket, *ssl_);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, net::kTuple);
    if (!ec) {
      co_await Answer(stream);
      co_await stream.async_shutdown(net::kTuple);
    }
  }

  std::string name_;
  std::optional<asio::ssl::context> ssl_;
  Loop loop_;
  asio::ip::tcp::acceptor acceptor_;
  mutable std::mutex mu_;  // guards heads_
  std::vector<std::string> heads_;
};

// Forwards TCP connections to `target`, holding back what the target sends for `delay` before
// passing it on: a slow path on loopback. A closed forwarder drops what it accepts.
class SlowForwarder {
 public:
  SlowForwarder(std::uint16_t target, std::chrono::milliseconds delay, bool open = true)
      : target_(target),
        delay_(delay),
        open_(open),
        acceptor_(loop_.io(), {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(loop_.io(), Accept(), asio::detached);
  }
  ~SlowForwarder() { loop_.Stop(); }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void Open() { open_ = true; }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(net::kTuple);
      if (ec) {
        co_return;
      }
      if (open_) {
        asio::co_spawn(loop_.io(), Serve(std::move(socket)), asio::detached);
      }
    }
  }
  static asio::awaitable<void> Pump(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to,
                                    std::chrono::milliseconds delay) {
    std::array<char, 16384> buf;
    asio::steady_timer timer(from.get_executor());
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), net::kTuple);
      if (ec) {
        asio::error_code sec;
        to.shutdown(asio::ip::tcp::socket::shutdown_send, sec);
        co_return;
      }
      if (delay.count() > 0) {
        timer.expires_after(delay);
        co_await timer.async_wait(net::kTuple);
      }
      auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.data(), n), net::kTuple);
      if (wec) {
        co_return;
      }
    }
  }
  asio::awaitable<void> Serve(asio::ip::tcp::socket client) {
    const net::Destination target{"127.0.0.1", target_};
    const net::DialOptions options;
    auto upstream = co_await net::Dial(target, options);
    if (!upstream) {
      co_return;
    }
    auto ex = client.get_executor();
    auto c = std::make_shared<asio::ip::tcp::socket>(std::move(client));
    auto u = std::make_shared<asio::ip::tcp::socket>(std::move(*upstream));
    asio::co_spawn(
        ex,
        [c, u]() -> asio::awaitable<void> { co_await Pump(*c, *u, std::chrono::milliseconds(0)); },
        asio::detached);
    co_await Pump(*u, *c, delay_);
  }

  std::uint16_t target_;
  std::chrono::milliseconds delay_;
  std::atomic<bool> open_;
  Loop loop_;
  asio::ip::tcp::acceptor acceptor_;
};

// Accepts connections and holds them open, saying nothing, until destroyed.
class SilentServer {
 public:
  SilentServer() : acceptor_(loop_.io(), {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(loop_.io(), Accept(), asio::detached);
  }
  ~SilentServer() { loop_.Stop(); }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(net::kTuple);
      if (ec) {
        co_return;
      }
      held_.push_back(std::move(socket));
    }
  }
  Loop loop_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<asio::ip::tcp::socket> held_;  // touched only on loop_
};

struct CurlResult {
  int exit = -1;
  std::string out;
};

// Runs curl with `args` (already quoted for the shell), stdout captured; at most 20 s.
inline CurlResult Curl(const std::string& args) {
  const std::string cmd = "curl -sS --max-time 20 " + args + " 2>/dev/null";
  CurlResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    return r;
  }
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) {
    r.out.append(buf.data(), n);
  }
  const int status = ::pclose(p);
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Collects events from other threads; Wait blocks until a predicate holds or 30 s pass.
template <class T>
class Events {
 public:
  void Push(T v) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(v));
    cv_.notify_all();
  }
  template <class Pred>
  bool Wait(Pred pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return pred(items_); });
  }
  std::vector<T> items() const {
    std::lock_guard lock(mu_);
    return items_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    items_.clear();
  }

 private:
  mutable std::mutex mu_;  // guards items_
  std::condition_variable cv_;
  std::vector<T> items_;
};

}  // namespace tovlen::testing
