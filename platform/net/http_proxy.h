#pragma once

// HTTP proxy requests: a parser for the request head (request line and header fields) over
// bytes, and the pieces the proxy needs from it: the CONNECT authority, the absolute URI of a
// forwarded request, basic Proxy-Authorization, and the head to send on to the origin server.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "platform/net/address.h"
#include "platform/net/parse.h"

namespace tovlen::net::http {

// A head longer than this is refused; no client of a local proxy needs more.
inline constexpr std::size_t kMaxHead = 32 * 1024;

struct Request {
  std::string method;
  std::string target;
  std::string version;  // "HTTP/1.0" or "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of the first field named `name` (any letter case), or nullptr.
  const std::string* header(std::string_view name) const;
};

// Parses the head up to and including the empty line; `used` is the head's length.
Parsed<Request> ParseRequest(Bytes in);

// The authority of a CONNECT request: "host:port" or "[v6]:port".
Result<Destination> ParseAuthority(std::string_view authority, std::uint16_t default_port = 0);

// An absolute "http://" URI split into where to connect and the origin-form target.
struct AbsoluteUri {
  Destination destination;
  std::string path;  // origin-form: "/..." (with query), "/" when empty
};
Result<AbsoluteUri> ParseAbsoluteUri(std::string_view target);

// The user name and password of a "Basic" Proxy-Authorization field, if well formed.
std::optional<Account> ProxyCredentials(const Request& request);

// The head to send to the origin server: origin-form target, proxy fields removed and the
// connection closed after one exchange (the relay does not parse later requests). A request
// without a Host field gets one from `host` when given.
std::string ForwardHead(const Request& request, std::string_view path,
                        const Destination* host = nullptr);

// Where the body of a forwarded request ends, so that nothing the client sends after it (a
// pipelined request with its credentials, say) reaches the origin server: no body, a
// Content-Length, or chunked framing followed through its last chunk and trailer.
class BodyFrame {
 public:
  // The framing `request` declares; an error for one the proxy cannot follow safely (a length
  // that is not a number, lengths that disagree, a transfer coding other than chunked last, or
  // both a length and a coding).
  static Result<BodyFrame> For(const Request& request);

  // How many of the leading bytes of `data`, the next ones from the client, belong to the body.
  // Once it has ended (or its chunked framing turned out malformed), none do.
  std::size_t Take(Bytes data);
  bool Done() const { return state_ == State::kDone; }

 private:
  enum class State { kLength, kSize, kData, kDataEnd, kTrailer, kDone };
  // A chunk-size or trailer line longer than this ends the body.
  static constexpr std::size_t kMaxLine = 4096;
  void line();

  State state_ = State::kDone;
  std::uint64_t left_ = 0;  // of the body (kLength) or of the chunk (kData)
  std::string line_;
};

// Canned answers of the proxy.
inline constexpr std::string_view kConnectEstablished =
    "HTTP/1.1 200 Connection established\r\n\r\n";
inline constexpr std::string_view kAuthRequired =
    "HTTP/1.1 407 Proxy Authentication Required\r\n"
    "Proxy-Authenticate: Basic realm=\"proxy\"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kBadGateway =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kGatewayTimeout =
    "HTTP/1.1 504 Gateway Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kForbidden =
    "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

}  // namespace tovlen::net::http
