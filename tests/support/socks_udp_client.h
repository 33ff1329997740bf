#pragma once

// A small SOCKS5 client over blocking sockets for the engines' tests: password login, UDP
// ASSOCIATE, then one datagram out and its answer back.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovlen::testing {

class SocksUdpClient {
 public:
  SocksUdpClient(std::uint16_t socksPort, std::string_view user, std::string_view pass) {
    tcp_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(socksPort);
    ok_ = ::connect(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{10, 0};  // a bound on a broken exchange, never a wait for something to happen
    ::setsockopt(tcp_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<std::uint8_t> hello{5, 1, 2};
    // Each step runs only if the earlier ones held. A short reply comes back as 0xff bytes, which
    // match neither the 2 wanted here nor the 0 wanted later.
    ok_ = ok_ && send(hello) && expect(2)[1] == 2;
    // Each length travels in a single byte, so name and password can be at most 255 bytes each.
    std::vector<std::uint8_t> auth{1, static_cast<std::uint8_t>(user.size())};
    auth.insert(auth.end(), user.begin(), user.end());
    auth.push_back(static_cast<std::uint8_t>(pass.size()));
    auth.insert(auth.end(), pass.begin(), pass.end());
    ok_ = ok_ && send(auth) && expect(2)[1] == 0;
    std::vector<std::uint8_t> associate{5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
    ok_ = ok_ && send(associate);
    if (ok_) {
      auto reply = expect(10);
      ok_ = reply[1] == 0 && reply[3] == 1;
      relayIp_ = std::to_string(reply[4]) + "." + std::to_string(reply[5]) + "." +
                 std::to_string(reply[6]) + "." + std::to_string(reply[7]);
      // The port arrives high byte first: 0x1f and 0x90 give 31 * 256 + 144 = 8080.
      relayPort_ = static_cast<std::uint16_t>(reply[8] << 8 | reply[9]);
    }
    udp_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    ::setsockopt(udp_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~SocksUdpClient() {
    ::close(tcp_);
    ::close(udp_);
  }

  bool ok() const { return ok_; }
  const std::string& relayIp() const { return relayIp_; }

  // Sends `payload` to 127.0.0.1:port through the relay; returns what comes back, header and all.
  std::vector<std::uint8_t> roundTrip(std::uint16_t port, std::string_view payload) {
    std::vector<std::uint8_t> packet{0,
                                     0,
                                     0,
                                     1,
                                     127,
                                     0,
                                     0,
                                     1,
                                     static_cast<std::uint8_t>(port >> 8),
                                     static_cast<std::uint8_t>(port & 0xff)};
    packet.insert(packet.end(), payload.begin(), payload.end());
    // Datagrams go to loopback at the relay's port; relayIp_ is kept only for the caller to
    // inspect.
    sockaddr_in relay = loopback(relayPort_);
    ::sendto(udp_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&relay),
             sizeof relay);
    std::vector<std::uint8_t> back(65535);
    const ssize_t n = ::recv(udp_, back.data(), back.size(), 0);
    // A time-out or error gives -1, which becomes an empty vector.
    back.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return back;
  }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }
  bool send(const std::vector<std::uint8_t>& bytes) {
    return ::send(tcp_, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
  }
  // Reads exactly n bytes, however the stream splits them. On close, error or time-out it clears
  // ok_ and still returns n bytes, so callers can index the reply without checking its size.
  std::vector<std::uint8_t> expect(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(tcp_, out.data() + got, n - got, 0);
      if (r <= 0) {
        ok_ = false;
        return std::vector<std::uint8_t>(n, 0xff);
      }
      got += static_cast<std::size_t>(r);
    }
    return out;
  }

  int tcp_ = -1;
  int udp_ = -1;
  bool ok_ = false;
  std::string relayIp_;
  std::uint16_t relayPort_ = 0;
};

}  // namespace tovlen::testing
