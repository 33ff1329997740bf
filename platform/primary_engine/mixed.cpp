#include "platform/primary_engine/mixed.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include "platform/net/http_proxy.h"
#include "platform/net/http_server.h"
#include "platform/net/io.h"
#include "platform/net/relay.h"
#include "platform/net/socks5_server.h"
#include "platform/primary_engine/log.h"

namespace tovlen::primary_engine {
namespace {

using asio::ip::tcp;
// A client that has not finished its proxy handshake by then is dropped.
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);

enum class Kind { kSocksConnect, kSocksUdp, kHttpConnect, kHttpForward };

struct Wanted {
  Kind kind = Kind::kSocksConnect;
  net::Destination destination;
  std::string head;           // kHttpForward: sent to the origin first
  net::http::BodyFrame body;  // kHttpForward: only this much of the client's bytes follows it
  net::socks5::Request request;
};

asio::awaitable<Result<Wanted>> Handshake(tcp::socket& client, const InboundOptions& options,
                                          std::vector<std::uint8_t>& buffered) {
  if (auto r = co_await net::ReadMore(client, buffered, "mixed"); !r) {
    co_return std::unexpected(r.error());
  }
  Wanted w;
  if (buffered[0] == net::socks5::kVersion) {
    net::socks5::ServerOptions so{options.users, true};
    auto request = co_await net::socks5::Accept(client, so, buffered);
    if (!request) {
      co_return std::unexpected(request.error());
    }
    w.kind = request->command == net::socks5::Command::kUdpAssociate ? Kind::kSocksUdp
                                                                     : Kind::kSocksConnect;
    w.destination = request->destination;
    w.request = std::move(*request);
    co_return w;
  }
  if (buffered[0] == 0x04) {
    co_return Fail("mixed: socks4 not supported");
  }
  auto request = co_await net::http::Accept(client, options.users, buffered);
  if (!request) {
    co_return std::unexpected(request.error());
  }
  w.kind = request->connect ? Kind::kHttpConnect : Kind::kHttpForward;
  w.destination = std::move(request->destination);
  w.head = std::move(request->head);
  w.body = std::move(request->body);
  co_return w;
}

// Forgets a connection in the tracker when the session ends, however it ends.
struct Registration {
  Tracker& tracker;
  std::shared_ptr<Tracker::Conn> conn;
  std::uint64_t id;
  ~Registration() {
    conn->alive = false;
    tracker.Remove(id);
  }
};

}  // namespace

MixedInbound::MixedInbound(InboundOptions options, Deps deps)
    : options_(std::move(options)), deps_(std::move(deps)) {}

Result<void> MixedInbound::Listen(asio::io_context& loop) {
  const std::string where = net::Destination{options_.listen, options_.listen_port}.text();
  asio::error_code ec;
  auto address = asio::ip::make_address(options_.listen, ec);
  if (ec) {
    return Fail("engine: mixed: bad listen address " + options_.listen);
  }
  tcp::endpoint endpoint(address, options_.listen_port);
  tcp::acceptor acceptor(loop);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  }
  if (!ec) {
    acceptor.bind(endpoint, ec);
  }
  if (!ec) {
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    return Fail("engine: mixed: listen " + where + ": " + ec.message());
  }
  port_ = acceptor.local_endpoint(ec).port();
  acceptor_.emplace(std::move(acceptor));
  return {};
}

void MixedInbound::StartAccepting() {
  asio::co_spawn(acceptor_->get_executor(), AcceptLoop(), asio::detached);
}

void MixedInbound::Release() {
  acceptor_.reset();
}

asio::awaitable<void> MixedInbound::AcceptLoop() {
  asio::steady_timer backoff(acceptor_->get_executor());
  for (;;) {
    asio::io_context& loop = deps_.next_loop();
    auto [ec, socket] =
        co_await acceptor_->async_accept(asio::any_io_executor(loop.get_executor()), net::kTuple);
    if (ec == asio::error::operation_aborted || !acceptor_->is_open()) {
      co_return;
    }
    if (ec) {
      // Out of descriptors or the like: try again shortly rather than spinning.
      deps_.log->Warn("[mixed] accept: " + ec.message());
      backoff.expires_after(std::chrono::milliseconds(100));
      co_await backoff.async_wait(net::kTuple);
      continue;
    }
    asio::error_code oec;
    socket.set_option(tcp::no_delay(true), oec);
    auto ex = socket.get_executor();
    asio::co_spawn(ex, Serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> MixedInbound::Serve(tcp::socket client) {
  using namespace asio::experimental::awaitable_operators;
  Log& log = *deps_.log;
  const std::string& tag = options_.tag;
  std::vector<std::uint8_t> buffered;
  Result<Wanted> wanted = Fail("mixed: handshake time-out");
  {
    asio::steady_timer timer(client.get_executor(), kHandshakeTimeout);
    auto r = co_await (Handshake(client, options_, buffered) || timer.async_wait(net::kTuple));
    if (r.index() == 0) {
      wanted = std::move(std::get<0>(r));
    }
  }
  if (!wanted) {
    log.Debug("[" + tag + "] " + wanted.error().text());
    co_return;
  }

  if (wanted->kind == Kind::kSocksUdp) {
    net::socks5::UdpOptions udp;
    udp.permit = [this](const net::Destination& d) {
      Metadata m{options_.tag, d, "udp"};
      auto [outbound, out_tag] = deps_.router->Pick(m);
      Path path;
      return outbound->CarriesUdp(path);
    };
    co_await net::socks5::ServeUdpAssociate(client, wanted->request, udp);
    co_return;
  }

  Metadata m{tag, wanted->destination, "tcp"};
  const auto picked = deps_.router->Pick(m);
  Outbound* outbound = picked.first;
  const std::string* out_tag = picked.second;
  Path path;
  auto upstream = co_await outbound->Dial(wanted->destination, path);
  if (!upstream) {
    log.Info("[" + tag + "] " + wanted->destination.text() + " via " + *out_tag + ": " +
             upstream.error().text());
    const bool timed_out = upstream.error().text().find("time-out") != std::string::npos;
    const bool blocked = upstream.error().text().starts_with("block:");
    if (wanted->kind == Kind::kSocksConnect) {
      net::socks5::Reply reply = net::socks5::Reply::kHostUnreachable;
      if (blocked) {
        reply = net::socks5::Reply::kNotAllowed;
      } else if (timed_out) {
        reply = net::socks5::Reply::kTtlExpired;
      }
      const net::Destination none{"0.0.0.0", 0};
      co_await net::socks5::SendReply(client, reply, none);
    } else {
      std::string_view answer = net::http::kBadGateway;
      if (blocked) {
        answer = net::http::kForbidden;
      } else if (timed_out) {
        answer = net::http::kGatewayTimeout;
      }
      co_await net::WriteAll(client, answer, "mixed");
    }
    co_return;
  }
  log.Debug("[" + tag + "] " + wanted->destination.text() + " via " + *out_tag);

  Result<void> answered;
  switch (wanted->kind) {
    case Kind::kSocksConnect: {
      asio::error_code ec;
      auto local = upstream->local_endpoint(ec);
      const net::Destination bound{local.address().to_string(), local.port()};
      answered = co_await net::socks5::SendReply(client, net::socks5::Reply::kSucceeded, bound);
      break;
    }
    case Kind::kHttpConnect:
      answered = co_await net::WriteAll(client, net::http::kConnectEstablished, "mixed");
      break;
    default:
      answered = co_await net::WriteAll(*upstream, wanted->head, "mixed");
      break;
  }
  // A forwarded request carries its body and nothing after it: the origin closes after one
  // answer, and a later request on this connection (with the client's proxy credentials in it)
  // must not reach it.
  const bool forward = wanted->kind == Kind::kHttpForward;
  if (forward) {
    buffered.resize(wanted->body.Take(buffered));
  }
  if (answered && !buffered.empty()) {
    answered = co_await net::WriteAll(*upstream, buffered, "mixed");
  }
  if (!answered) {
    co_return;
  }
  buffered.clear();
  buffered.shrink_to_fit();

  auto conn = std::make_shared<Tracker::Conn>();
  conn->executor = client.get_executor();
  conn->client = &client;
  conn->upstream = &*upstream;
  conn->path = std::move(path);
  Registration registration{*deps_.tracker, conn, deps_.tracker->Add(conn)};
  net::RelayFilter up;
  if (forward) {
    up = [&body = wanted->body](std::span<const std::uint8_t> data) { return body.Take(data); };
  }
  co_await net::Relay(client, *upstream, {}, std::move(up));
}

void RegisterMixed(Registries& r) {
  r.inbounds["mixed"] = {[](Members& m, InboundOptions& in) {
    if (m.Text("listen", in.listen)) {
      asio::error_code ec;
      asio::ip::make_address(in.listen, ec);
      if (ec) {
        m.fail("engine: " + m.where("listen") + ": want an ip address");
      }
    }
    m.Port("listen_port", in.listen_port);
    m.Flag("set_system_proxy", in.set_system_proxy);
    if (const json::Tree* users = m.Take("users")) {
      if (!users->is_array()) {
        m.fail("engine: " + m.where("users") + ": want a list");
        return;
      }
      for (std::size_t i = 0; i < users->size(); ++i) {
        Members u((*users)[i], m.where("users[" + std::to_string(i) + "]"));
        net::Account account;
        u.Text("username", account.username);
        u.Text("password", account.password);
        if (auto done = u.Done(); !done) {
          m.fail(done.error().text());
          return;
        }
        if (account.username.size() > 255 || account.password.size() > 255) {
          m.fail("engine: " + u.where("username") + ": longer than 255 bytes");
          return;
        }
        in.users.push_back(std::move(account));
      }
    }
  }};
}

}  // namespace tovlen::primary_engine
