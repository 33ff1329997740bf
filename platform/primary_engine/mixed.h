#pragma once

// The "mixed" inbound: one port that serves SOCKS5 and HTTP proxy clients, told apart by the
// first byte they send.

#include <functional>
#include <optional>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "platform/primary_engine/internal.h"
#include "platform/primary_engine/route.h"

namespace tovlen::primary_engine {

class MixedInbound {
 public:
  struct Deps {
    Log* log;
    Tracker* tracker;
    const Router* router;
    // The loop the next accepted connection runs on.
    std::function<asio::io_context&()> next_loop;
  };

  MixedInbound(InboundOptions options, Deps deps);

  // Binds and listens on `loop`; "engine: mixed: listen 127.0.0.1:1080: Address in use".
  Result<void> Listen(asio::io_context& loop);
  void StartAccepting();
  // Destroys the listening socket; the loops must not run any more.
  void Release();

  std::uint16_t port() const { return port_; }
  const InboundOptions& options() const { return options_; }

 private:
  asio::awaitable<void> AcceptLoop();
  asio::awaitable<void> Serve(asio::ip::tcp::socket client);

  InboundOptions options_;
  Deps deps_;
  std::optional<asio::ip::tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
};

}  // namespace tovlen::primary_engine
