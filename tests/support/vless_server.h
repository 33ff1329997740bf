#pragma once

// Loopback servers for the bridge engine's tests, each on 127.0.0.1 at a port of the system's
// choosing and served by a thread of its own:
//  - VlessServer speaks the server side of VLESS (security none, TCP) for one user id and relays
//    to the destination each request names, TCP or UDP;
//  - PlainHttpServer (plain HTTP) answers every request with 200 and a fixed body, then closes;
//  - UdpEcho sends every datagram back to its sender.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/bridge_engine/vless.h"

namespace tovlen::testing {

class VlessServer {
 public:
  struct Seen {
    bridge_engine::vless::Command command;
    std::string host;
    std::uint16_t port;
  };

  explicit VlessServer(bridge_engine::Uuid id);
  ~VlessServer();
  VlessServer(const VlessServer&) = delete;
  VlessServer& operator=(const VlessServer&) = delete;

  std::uint16_t port() const;
  // The requests accepted so far, and the connections dropped for a wrong id or a bad header.
  std::vector<Seen> requests() const;
  int refused() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

class PlainHttpServer {
 public:
  explicit PlainHttpServer(std::string body);
  ~PlainHttpServer();
  PlainHttpServer(const PlainHttpServer&) = delete;
  PlainHttpServer& operator=(const PlainHttpServer&) = delete;
  std::uint16_t port() const;
  int requests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

class UdpEcho {
 public:
  UdpEcho();
  ~UdpEcho();
  UdpEcho(const UdpEcho&) = delete;
  UdpEcho& operator=(const UdpEcho&) = delete;
  std::uint16_t port() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovlen::testing
