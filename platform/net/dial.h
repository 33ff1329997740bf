#pragma once

// Outgoing TCP connections: name resolution where needed, an ordered list of control hooks that
// see each socket before it connects, and a bound on the connect time.

#include <chrono>
#include <functional>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "platform/error/error.h"
#include "platform/net/address.h"

namespace tovlen::net {

// Called with the network ("tcp4", "tcp6", "udp4", "udp6"), the remote address ("ip:port") and
// the socket's descriptor, after the socket is opened and before it connects or sends. The
// first error aborts that dial and is its result.
using DialHook =
    std::function<Result<void>(std::string_view network, std::string_view address, int fd)>;

struct DialOptions {
  // Bounds the whole TCP connect (all addresses of a name together); zero means no bound.
  std::chrono::milliseconds connect_timeout{0};
  // Run in order on every socket before it connects.
  std::vector<DialHook> hooks;
};

// Resolves `to.host` when it is a name and connects to its addresses in turn, on the calling
// coroutine's executor. Errors: "dial: resolve <host>: ...", "dial: connect time-out",
// "dial: <reason>" or the first hook's error.
asio::awaitable<Result<asio::ip::tcp::socket>> Dial(Destination to, const DialOptions& options);

// Resolves `to` to one endpoint (the first address), for datagrams.
asio::awaitable<Result<asio::ip::udp::endpoint>> ResolveUdp(Destination to);

// Runs the hooks on a socket that is about to send to `to`.
Result<void> RunHooks(const std::vector<DialHook>& hooks, std::string_view network,
                      const std::string& address, int fd);

}  // namespace tovlen::net
