#pragma once

// A loopback port for servers that must be told their port before they start (the engines read
// it from their configuration), where binding port 0 directly is not possible.
//
// The port is drawn from below the kernel's ephemeral range: ports there are never handed out
// for outgoing connections or to port-0 binds, so with many tests running side by side nothing
// else takes the port between this check and the server's own bind.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>

namespace tovlen::testing {

namespace free_port_detail {

// Binds 127.0.0.1:`port` (0: any) and returns the port it got, or 0.
inline int Probe(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return 0;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t len = sizeof addr;
  int got = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    got = ntohs(addr.sin_port);
  }
  ::close(fd);
  return got;
}

}  // namespace free_port_detail

// A TCP port on 127.0.0.1 that was free a moment ago; 0 when none could be learnt.
inline int FreePort() {
  // Above the local deployment's fixed ports (184xx), below the ephemeral range.
  constexpr int kLow = 20000;
  int ephemeral = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral;
  if (ephemeral - kLow >= 1000) {
    thread_local std::minstd_rand pick{std::random_device{}()};
    std::uniform_int_distribution<int> port(kLow, ephemeral - 1);
    for (int i = 0; i < 100; ++i) {
      if (int got = free_port_detail::Probe(port(pick)); got != 0) {
        return got;
      }
    }
  }
  return free_port_detail::Probe(0);
}

}  // namespace tovlen::testing
