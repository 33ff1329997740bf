#pragma once

// The client side of SOCKS5 over a connected socket.

#include <optional>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "platform/error/error.h"
#include "platform/net/address.h"

namespace tovlen::net::socks5 {

// Asks the server behind `socket` to CONNECT to `target` (names are sent as names), with
// user name/password authentication when `account` is given. On success the socket carries
// the tunnel. Errors: "socks5: server refused authentication", "socks5: connect refused (n)", ...
asio::awaitable<Result<void>> Connect(asio::ip::tcp::socket& socket, const Destination& target,
                                      const std::optional<Account>& account);

}  // namespace tovlen::net::socks5
