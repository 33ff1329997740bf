#include "check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "internal/secure/pin.h"
#include "platform/json/json.h"

namespace tovlen {
namespace {

using namespace std::chrono_literals;

constexpr auto kExitCheckTimeout = 20s;

// The exit-check answer is a small object; a longer body is cut there.
constexpr std::size_t kBodyCap = 64 * 1024;

}  // namespace

Result<std::string> exitCheck(const wire::Probe& probe, std::string_view url) {
  // Made from its parts: nothing in the user name or password is parsed or escaped.
  secure::Proxy proxy{.host = "127.0.0.1",
                      .port = probe.Port,
                      .username = probe.Username,
                      .password = probe.Password};
  auto client = secure::Client(kExitCheckTimeout, proxy);
  // Only what decides the check is read: a refusal's status, or the body's first JSON value.
  auto answer = client->Do({.method = "GET",
                            .url = std::string(url),
                            .max_body = kBodyCap,
                            .enough =
                                [](int status, std::string_view body) {
                                  return status != 200 || json::FirstValueSettled(body);
                                },
                            .keep_partial = true});
  if (!answer) {
    return std::unexpected(answer.error());
  }
  if (answer->status != 200) {
    return Fail("exit check refused");
  }
  auto tree = json::ParseFirst(answer->body);
  if (!tree || !(tree->is_object() || tree->is_null())) {
    return Fail("exit check refused");
  }
  std::string country;
  json::Reader reader(*tree);
  reader.Text("country", country);
  if (!reader.Done()) {
    return Fail("exit check refused");
  }
  return country;
}

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return 0;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::listen(fd, 1) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

std::string minimalConfig(int port) {
  char text[256];
  std::snprintf(text, sizeof text,
                R"({"log":{"disabled":true},"inbounds":[{"type":"mixed","listen":"127.0.0.1",)"
                R"("listen_port":%d,"set_system_proxy":true}],"outbounds":[{"type":"direct"}]})",
                port);
  return text;
}

void releaseSystemProxy(core::Control& control) {
  const std::string config = minimalConfig(freePort());
  // Starting points the system proxy at the new inbound, closing switches it off; a failed
  // start has already stopped everything.
  if (control.Start(config, "")) {
    control.Stop();
  }
}

}  // namespace tovlen
