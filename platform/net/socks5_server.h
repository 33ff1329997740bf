#pragma once

// The server side of SOCKS5 on an accepted socket: method negotiation (no authentication, or
// user name/password when accounts are given), the request, the reply, and the relay of UDP
// datagrams for UDP ASSOCIATE.

#include <chrono>
#include <functional>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "platform/error/error.h"
#include "platform/net/address.h"
#include "platform/net/dial.h"
#include "platform/net/socks5.h"

namespace tovlen::net::socks5 {

struct ServerOptions {
  // Empty: no authentication. Otherwise the client must present one of these pairs.
  std::vector<Account> accounts;
  bool udp = true;  // whether UDP ASSOCIATE is served
};

// Reads the greeting, authenticates and reads the request. `buffered` holds bytes already read
// from the socket; on success it keeps whatever the client sent after the request. Refusals
// (no acceptable method, wrong pair, an unsupported command) are answered before the error
// returns: "socks5: no acceptable method", "socks5: authentication failed", ...
asio::awaitable<Result<Request>> Accept(asio::ip::tcp::socket& socket, const ServerOptions& options,
                                        std::vector<std::uint8_t>& buffered);

// Answers a CONNECT. `bound` is the address the server uses for it (any address will do for
// clients that ignore it).
asio::awaitable<Result<void>> SendReply(asio::ip::tcp::socket& socket, Reply reply,
                                        const Destination& bound);

struct UdpOptions {
  std::vector<DialHook> hooks;  // run on each outgoing UDP socket before its first datagram
  // Decides per datagram whether it may go to that destination; empty: all may.
  std::function<bool(const Destination&)> permit;
  std::chrono::milliseconds idle_timeout{0};  // ends the association when nothing moves
};

// Serves a UDP ASSOCIATE request: binds a UDP socket on the control connection's local
// address, replies with it, relays datagrams between the client (only from the control
// connection's peer address) and their destinations, and ends when the control connection
// closes. Fragmented datagrams are dropped.
asio::awaitable<void> ServeUdpAssociate(asio::ip::tcp::socket& control, const Request& request,
                                        const UdpOptions& options);

}  // namespace tovlen::net::socks5
