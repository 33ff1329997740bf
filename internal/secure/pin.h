#pragma once

// Every HTTPS request of the program goes through a client made here. Its TLS has 1.2 as the
// lowest version and, after the normal verification against the system's trusted roots
// (OpenSSL's default paths, so SSL_CERT_FILE can name another bundle), the pinned-key check:
// some certificate of the verified chain must have a public key whose SHA-256, in standard
// base64, is one of the pins. Otherwise the request fails with
// "certificate chain does not end at a pinned root".

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"

namespace tovlen::secure {

// An HTTP proxy; an HTTPS request asks it for a tunnel and presents the user name and password
// as basic proxy authorization, both as they are (nothing is parsed out of a URL).
struct Proxy {
  std::string host{};
  int port = 0;
  std::string username{}, password{};
};

struct Request {
  std::string method = "GET";
  std::string url{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // Read at most this many bytes of the answer body; the rest is dropped without an error.
  // 0 reads it all.
  std::size_t max_body = 0;
  // Asked with the status and the body so far each time a piece of the final answer's body
  // arrives; true ends the exchange there, without an error, and the rest is not read.
  std::function<bool(int status, std::string_view body)> enough{};
  // An answer counts once its status and headers have arrived: a body that then breaks off
  // (the time-out runs out, the connection drops) ends the exchange with what of it came,
  // without an error.
  bool keep_partial = false;
};

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers{};  // of the final answer
  std::string body{};

  // The first header named `name` (ASCII case-insensitive); empty when none.
  std::string Header(std::string_view name) const;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // One exchange; safe to call from several threads at once. An error means no complete answer
  // (no connection, TLS or pin failure, time-out, a body that could not be read to its end).
  virtual Result<Response> Do(const Request& request) = 0;
};

// The pin set: exactly two pins, each the standard base64 of a SHA-256 digest.
using Pins = std::array<std::string, 2>;

// TLS client settings.
struct Settings {
  Pins pins{};  // the pinned-key check accepts a chain with one of these keys
};

// The program's TLS settings: the deployment's two pins.
Settings TLS();

// The HTTPS client maker. Time-out `timeout` for connecting with the handshake and for the
// whole request, body included. Without a proxy no proxy is ever used (the environment is not
// consulted) and connections are kept alive and reused; with one, every request opens a new
// tunnel through it. Redirects are followed to HTTPS URLs only.
std::shared_ptr<HttpClient> Client(std::chrono::milliseconds timeout,
                                   std::optional<Proxy> proxy = std::nullopt);
// The same with other TLS settings (tests use other pin sets).
std::shared_ptr<HttpClient> Client(Settings tls, std::chrono::milliseconds timeout,
                                   std::optional<Proxy> proxy = std::nullopt);

}  // namespace tovlen::secure
