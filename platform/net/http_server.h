#pragma once

// The server side of an HTTP proxy on an accepted socket: reads one request head, checks basic
// Proxy-Authorization when accounts are given, and says where the client wants to go.

#include <cstdint>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "platform/error/error.h"
#include "platform/net/address.h"
#include "platform/net/http_proxy.h"

namespace tovlen::net::http {

struct ProxyRequest {
  bool connect = false;  // CONNECT: answer kConnectEstablished, then relay
  Destination destination;
  std::string head;  // forwarding only: the head to send to the origin server first
  BodyFrame body;    // forwarding only: where the request's body ends
};

// Reads and checks the request. `buffered` holds bytes already read; on success it keeps what
// followed the head (a body, or early tunnel bytes). Refusals are answered before the error
// returns: 407 for missing or wrong credentials ("http: authentication required"), 400 for a
// malformed request.
asio::awaitable<Result<ProxyRequest>> Accept(asio::ip::tcp::socket& socket,
                                             const std::vector<Account>& accounts,
                                             std::vector<std::uint8_t>& buffered);

}  // namespace tovlen::net::http
