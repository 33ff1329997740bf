// The plain outbounds: direct, block and socks.

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include "platform/net/dial.h"
#include "platform/net/io.h"
#include "platform/net/socks5_client.h"
#include "platform/primary_engine/internal.h"

namespace tovlen::primary_engine {
namespace {

class Direct final : public Outbound {
 public:
  explicit Direct(const OutboundOptions& o) { dial_.connect_timeout = o.connect_timeout; }
  asio::awaitable<Result<asio::ip::tcp::socket>> Dial(net::Destination to, Path&) override {
    co_return co_await net::Dial(std::move(to), dial_);
  }
  bool CarriesUdp(Path&) override { return true; }

 private:
  net::DialOptions dial_;
};

class Block final : public Outbound {
 public:
  asio::awaitable<Result<asio::ip::tcp::socket>> Dial(net::Destination, Path&) override {
    co_return Fail("block: connection blocked");
  }
};

class Socks final : public Outbound {
 public:
  explicit Socks(const OutboundOptions& o) : server_{o.server, o.server_port}, account_(o.account) {
    dial_.connect_timeout = o.connect_timeout;
  }
  asio::awaitable<Result<asio::ip::tcp::socket>> Dial(net::Destination to, Path&) override {
    auto socket = co_await net::Dial(server_, dial_);
    if (!socket) {
      co_return std::unexpected(socket.error().Wrap("socks"));
    }
    // The handshake is part of reaching `to`: a server that takes the connection and then says
    // nothing must not hold it (and the client's) for ever.
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, handshakeLimit());
    auto r =
        co_await (net::socks5::Connect(*socket, to, account_) || timer.async_wait(net::kTuple));
    if (r.index() == 1) {
      co_return Fail("socks: handshake time-out");
    }
    if (auto& connected = std::get<0>(r); !connected) {
      co_return std::unexpected(connected.error());
    }
    co_return std::move(*socket);
  }

 private:
  std::chrono::milliseconds handshakeLimit() const {
    return dial_.connect_timeout.count() > 0 ? dial_.connect_timeout : kHandshakeLimit;
  }
  // Without a connect_timeout, as long as a client of ours gets for its own handshake.
  static constexpr std::chrono::milliseconds kHandshakeLimit{30000};

  net::Destination server_;
  std::optional<net::Account> account_;
  net::DialOptions dial_;
};

}  // namespace

void RegisterDirect(Registries& r) {
  r.outbounds["direct"] = {
      [](Members& m, OutboundOptions& o) { m.Time("connect_timeout", o.connect_timeout); },
      [](const OutboundOptions& o, Env&) -> Result<std::unique_ptr<Outbound>> {
        return std::make_unique<Direct>(o);
      }};
}

void RegisterBlock(Registries& r) {
  r.outbounds["block"] = {[](Members&, OutboundOptions&) {},
                          [](const OutboundOptions&, Env&) -> Result<std::unique_ptr<Outbound>> {
                            return std::make_unique<Block>();
                          }};
}

void RegisterSocks(Registries& r) {
  r.outbounds["socks"] = {
      [](Members& m, OutboundOptions& o) {
        m.Time("connect_timeout", o.connect_timeout);
        if (!m.Text("server", o.server) || o.server.empty()) {
          m.fail("engine: " + m.where("server") + ": missing");
        }
        o.server_port = 0;
        m.Port("server_port", o.server_port);
        if (o.server_port == 0) {
          m.fail("engine: " + m.where("server_port") + ": want an integer in 1..65535");
        }
        std::string version = "5";
        if (m.Text("version", version) && version != "5") {
          m.fail("engine: " + m.where("version") + ": only \"5\" is supported");
        }
        net::Account account;
        if (m.has("username") || m.has("password")) {
          m.Text("username", account.username);
          m.Text("password", account.password);
          if (account.username.size() > 255 || account.password.size() > 255) {
            m.fail("engine: " + m.where("username") + ": longer than 255 bytes");
          }
          o.account = account;
        } else {
          m.Take("username");
          m.Take("password");
        }
      },
      [](const OutboundOptions& o, Env&) -> Result<std::unique_ptr<Outbound>> {
        return std::make_unique<Socks>(o);
      }};
}

}  // namespace tovlen::primary_engine
