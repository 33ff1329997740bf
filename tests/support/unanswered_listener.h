#pragma once

// A listener on 127.0.0.1 that never accepts, with its backlog filled: further connects to its
// port get no answer at all, for the tests of connect time-outs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace tovlen::testing {

class UnansweredListener {
 public:
  UnansweredListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(listener_, 0) == 0;
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    for (int i = 0; i < 4; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(fd);
    }
  }
  ~UnansweredListener() {
    for (int fd : fillers_) {
      ::close(fd);
    }
    ::close(listener_);
  }
  UnansweredListener(const UnansweredListener&) = delete;
  UnansweredListener& operator=(const UnansweredListener&) = delete;

  // Whether the listener was bound and listens.
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  bool ok_ = false;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace tovlen::testing
