#include "platform/net/socks5_server.h"

#include <map>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "platform/net/io.h"

namespace tovlen::net::socks5 {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

template <class T, class Step>
asio::awaitable<Result<T>> ReadMessage(tcp::socket& socket, std::vector<std::uint8_t>& buffered,
                                       Step step) {
  for (;;) {
    Parsed<T> p = step(Bytes(buffered));
    if (p.complete()) {
      Consume(buffered, p.used);
      co_return std::move(p.value);
    }
    if (p.bad()) {
      co_return Fail(p.error);
    }
    if (buffered.size() > 1024) {
      co_return Fail("socks5: message too long");
    }
    if (auto r = co_await ReadMore(socket, buffered, "socks5"); !r) {
      co_return std::unexpected(r.error());
    }
  }
}

Destination Local(const tcp::socket& socket) {
  asio::error_code ec;
  auto ep = socket.local_endpoint(ec);
  if (ec) {
    return {"0.0.0.0", 0};
  }
  return {ep.address().to_string(), ep.port()};
}

// State of one UDP association, shared by its loops.
struct Association {
  explicit Association(const asio::any_io_executor& ex) : client(ex) {}

  udp::socket client;
  std::optional<udp::endpoint> client_endpoint;
  asio::ip::address client_address;
  std::unique_ptr<udp::socket> out4;
  std::unique_ptr<udp::socket> out6;
  std::map<std::string, udp::endpoint> names;  // resolved destination names
  Clock::time_point last = Clock::now();
  bool closed = false;

  void close() {
    closed = true;
    asio::error_code ec;
    client.close(ec);
    if (out4) {
      out4->close(ec);
    }
    if (out6) {
      out6->close(ec);
    }
  }
};

asio::awaitable<void> RemoteLoop(std::shared_ptr<Association> a, udp::socket* out) {
  std::vector<std::uint8_t> packet(65536 + 300);
  for (;;) {
    udp::endpoint from;
    const std::size_t room = 300;  // space for the header in front of the payload
    auto [ec, n] = co_await out->async_receive_from(
        asio::buffer(packet.data() + room, packet.size() - room), from, kTuple);
    if (ec || a->closed) {
      co_return;
    }
    if (!a->client_endpoint) {
      continue;
    }
    a->last = Clock::now();
    auto addr = from.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
      addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    }
    auto header = BuildUdpHeader({addr.to_string(), from.port()});
    std::copy(header.begin(), header.end(), packet.begin() + (room - header.size()));
    asio::error_code sec;
    a->client.send_to(asio::buffer(packet.data() + room - header.size(), header.size() + n),
                      *a->client_endpoint, 0, sec);
  }
}

asio::awaitable<void> ClientLoop(std::shared_ptr<Association> a, const UdpOptions& options) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::uint8_t> packet(65536);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await a->client.async_receive_from(asio::buffer(packet), from, kTuple);
    if (ec || a->closed) {
      co_return;
    }
    // Only the peer of the control connection may use the association.
    auto from_addr = from.address();
    if (from_addr != a->client_address) {
      continue;
    }
    if (a->client_endpoint && *a->client_endpoint != from) {
      continue;
    }
    auto header = ParseUdpHeader(Bytes(packet.data(), n));
    if (!header.complete() || header.value.fragment != 0) {
      continue;
    }
    const Destination& to = header.value.destination;
    if (options.permit && !options.permit(to)) {
      continue;
    }
    a->client_endpoint = from;
    a->last = Clock::now();
    udp::endpoint target;
    if (auto it = a->names.find(to.host); it != a->names.end()) {
      target = udp::endpoint(it->second.address(), to.port);
    } else {
      auto resolved = co_await ResolveUdp(to);
      if (!resolved || a->closed) {
        continue;
      }
      target = *resolved;
      if (!to.isIp() && a->names.size() < 256) {
        a->names[to.host] = target;
      }
    }
    auto& out = target.address().is_v4() ? a->out4 : a->out6;
    if (!out) {
      auto s = std::make_unique<udp::socket>(ex);
      asio::error_code oec;
      s->open(target.protocol(), oec);
      if (oec) {
        continue;
      }
      const Destination where{target.address().to_string(), target.port()};
      if (!RunHooks(options.hooks, target.address().is_v4() ? "udp4" : "udp6", where.text(),
                    s->native_handle())) {
        continue;
      }
      out = std::move(s);
      asio::co_spawn(ex, RemoteLoop(a, out.get()), asio::detached);
    }
    asio::error_code sec;
    out->send_to(asio::buffer(packet.data() + header.used, n - header.used), target, 0, sec);
  }
}

asio::awaitable<void> ControlLoop(tcp::socket& control) {
  std::uint8_t sink[512];
  for (;;) {
    auto [ec, n] = co_await control.async_read_some(asio::buffer(sink), kTuple);
    if (ec) {
      co_return;
    }
  }
}

asio::awaitable<void> IdleLoop(std::shared_ptr<Association> a, std::chrono::milliseconds idle) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto due = a->last + idle;
    if (Clock::now() >= due) {
      co_return;
    }
    timer.expires_at(due);
    auto [ec] = co_await timer.async_wait(kTuple);
    if (ec) {
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<Result<Request>> Accept(tcp::socket& socket, const ServerOptions& options,
                                        std::vector<std::uint8_t>& buffered) {
  auto greeting = co_await ReadMessage<Greeting>(socket, buffered, ParseGreeting);
  if (!greeting) {
    co_return std::unexpected(greeting.error());
  }
  const Method want = options.accounts.empty() ? Method::kNoAuth : Method::kUserPass;
  if (!greeting->offers(want)) {
    const auto refusal = BuildMethodChoice(Method::kNoAcceptable);
    co_await WriteAll(socket, refusal, "socks5");
    co_return Fail("socks5: no acceptable method");
  }
  const auto choice = BuildMethodChoice(want);
  if (auto w = co_await WriteAll(socket, choice, "socks5"); !w) {
    co_return std::unexpected(w.error());
  }
  if (want == Method::kUserPass) {
    auto account = co_await ReadMessage<Account>(socket, buffered, ParseUserPass);
    if (!account) {
      co_return std::unexpected(account.error());
    }
    const bool ok = HasAccount(options.accounts, account->username, account->password);
    const auto status = BuildAuthStatus(ok);
    co_await WriteAll(socket, status, "socks5");
    if (!ok) {
      co_return Fail("socks5: authentication failed");
    }
  }
  auto request = co_await ReadMessage<Request>(socket, buffered, ParseRequest);
  if (!request) {
    const auto failure = BuildReply(Reply::kGeneralFailure, Local(socket));
    co_await WriteAll(socket, failure, "socks5");
    co_return std::unexpected(request.error());
  }
  if (request->command == Command::kBind ||
      (request->command == Command::kUdpAssociate && !options.udp)) {
    const auto unsupported = BuildReply(Reply::kCommandNotSupported, Local(socket));
    co_await WriteAll(socket, unsupported, "socks5");
    co_return Fail("socks5: command not supported");
  }
  co_return std::move(*request);
}

asio::awaitable<Result<void>> SendReply(tcp::socket& socket, Reply reply,
                                        const Destination& bound) {
  const auto message = BuildReply(reply, bound);
  co_return co_await WriteAll(socket, message, "socks5");
}

asio::awaitable<void> ServeUdpAssociate(tcp::socket& control, const Request& request,
                                        const UdpOptions& options) {
  using namespace asio::experimental::awaitable_operators;
  (void)request;  // the client's own address hint is not needed: the peer address decides
  auto ex = co_await asio::this_coro::executor;
  auto a = std::make_shared<Association>(ex);
  asio::error_code ec;
  const auto local = control.local_endpoint(ec);
  const auto peer = control.remote_endpoint(ec);
  if (ec) {
    co_return;
  }
  a->client_address = peer.address();
  a->client.open(local.address().is_v4() ? udp::v4() : udp::v6(), ec);
  if (!ec) {
    a->client.bind(udp::endpoint(local.address(), 0), ec);
  }
  if (ec) {
    const Destination here = Local(control);
    co_await SendReply(control, Reply::kGeneralFailure, here);
    co_return;
  }
  const auto bound = a->client.local_endpoint(ec);
  // A dual-stack listener sees an IPv4 client as ::ffff:a.b.c.d; the client wants a.b.c.d.
  asio::ip::address relay = bound.address();
  if (relay.is_v6() && relay.to_v6().is_v4_mapped()) {
    relay = asio::ip::make_address_v4(asio::ip::v4_mapped, relay.to_v6());
  }
  const Destination where{relay.to_string(), bound.port()};
  auto replied = co_await SendReply(control, Reply::kSucceeded, where);
  if (!replied) {
    a->close();
    co_return;
  }
  if (options.idle_timeout.count() > 0) {
    co_await (ControlLoop(control) || ClientLoop(a, options) || IdleLoop(a, options.idle_timeout));
  } else {
    co_await (ControlLoop(control) || ClientLoop(a, options));
  }
  a->close();
}

}  // namespace tovlen::net::socks5
