#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/https_server.h"
#include "tests/support/reality_server.h"
#include "tests/support/service/service.h"

namespace tovlen::testing::service {
namespace {

// A country's REALITY server dials its targets from its own address, so the exit check tells
// the country of traffic that crossed it (VLESS over plain TCP keeps the client small here).
TEST(RealityExit, TrafficThroughACountrysServerGetsItsCountry) {
  Service service(Options{.exits = {{"127.0.0.12", "NL"}}});
  HttpServer whoami([&](const HttpRequest& r) { return service.Whoami(r); },
                    ServerOptions{.tls = false});
  RealityServerOptions o;
  o.plain = true;
  o.dial_from = "127.0.0.12";
  RealityServer nl(o);

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(nl.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // version 0, the user id, no add-ons, command TCP, the port, address type 1 and 127.0.0.1
  std::string request(1, '\0');
  request.append(reinterpret_cast<const char*>(o.uuid.data()), o.uuid.size());
  request += std::string("\0\x01", 2);
  request += static_cast<char>(whoami.port() >> 8);
  request += static_cast<char>(whoami.port() & 0xff);
  request += std::string("\x01\x7f\0\0\x01", 5);
  request += "GET /v1/whoami HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"("country":"NL")"), std::string::npos) << answer;
  EXPECT_TRUE(nl.errors().empty());
}

}  // namespace
}  // namespace tovlen::testing::service
