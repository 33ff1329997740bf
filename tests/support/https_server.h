#pragma once

// Test servers on 127.0.0.1, all on ports the system picks (port 0):
//  - HttpServer: an HTTP/1.1 server, with TLS from the test PKI (tests/support/pki) by default,
//    that answers each request with what a test's Handler returns: status, headers, body, a
//    delay before the answer, a body that trickles, or a dropped connection. It keeps
//    connections alive as HTTP/1.1 does and records every request and every connection. Several
//    instances play several backend bases.
//  - ConnectProxy: a plain HTTP proxy that only opens CONNECT tunnels, recording each tunnel's
//    target and Proxy-Authorization header.
//  - ClosedPort: a loopback port where nothing listens (connections are refused).
//  - The test PKI's files, its pins, and TrustTestRoots(), which makes OpenSSL (and so every
//    client of the program) trust the two test roots.
//
// A handler runs on the connection's own thread and may block; every delay and trickle stops at
// once when the server is destroyed.
//
//   testing::HttpServer server([](const testing::HttpRequest& r) {
//     return testing::HttpResponse{.status = 200, .body = "{}"};
//   });
//   client->Do({.url = server.Url("/v1/me")});

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tovlen::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A file of the committed test PKI, e.g. PkiFile("bundle.pem").
std::filesystem::path PkiFile(std::string_view name);
// The pin of a PKI certificate ("root", "intermediate", "leaf", "other-root"), as pins.txt has
// it; an empty text for an unknown name.
std::string Pin(std::string_view name);
// Points SSL_CERT_FILE at the bundle of both test roots. Call before any thread starts.
void TrustTestRoots();

struct HttpRequest {
  std::string method{};
  std::string target{};  // as sent: path and query
  Headers headers{};
  std::string body{};
  int connection = 0;  // which connection of the server it came on, counted from 1
  std::string peer{};  // the address the connection came from, "127.0.0.1" say

  // The first header of that name (ASCII case-insensitive); empty when none.
  std::string Header(std::string_view name) const;
  bool Has(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  Headers headers{};
  std::string body{};
  // Wait this long before sending anything.
  std::chrono::milliseconds delay{0};
  // When set, the headers go out at once and the body one byte per this interval.
  std::chrono::milliseconds trickle{0};
  // Close the connection without an answer.
  bool drop = false;
};

using Handler = std::function<HttpResponse(const HttpRequest&)>;

// Answers in turn with each response, repeating the last one; 500 when the list is empty.
Handler Sequence(std::vector<HttpResponse> responses);

enum class Cert {
  Pinned,    // leaf of the pinned root, sent with its intermediate
  Unpinned,  // leaf of the other, trusted but unpinned, root
};

struct ServerOptions {
  bool tls = true;
  Cert cert = Cert::Pinned;
  // Offer TLS 1.0 and 1.1 only (with the cipher list at security level 0, which they need).
  bool legacy = false;
  // Listen on this loopback port; 0 lets the system pick one. A fixed port that is taken leaves
  // the server without a listener: port() is then 0.
  int port = 0;
};

class HttpServer {
 public:
  explicit HttpServer(Handler handler, ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const;  // 0 when a fixed port could not be had
  // "https://127.0.0.1:<port>" (http:// without TLS) followed by `path`.
  std::string Url(std::string_view path = "") const;
  // Every request so far, in the order of arrival.
  std::vector<HttpRequest> requests() const;
  // How many connections were accepted so far.
  int connections() const;
  // Blocks until the server has received `n` requests, or is being destroyed (then false).
  // For handlers that hold one request until another arrives.
  bool WaitForRequests(std::size_t n);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class ConnectProxy {
 public:
  struct Tunnel {
    std::string target{};         // "host:port" of the CONNECT line
    std::string authorization{};  // the Proxy-Authorization header, empty when none
  };

  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const;
  std::vector<Tunnel> tunnels() const;
  // Requests of any kind seen, tunnels included.
  int requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A loopback port bound but never listened on, held for the object's lifetime, so that no one
// else takes it and every connection to it is refused.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  int port() const { return port_; }
  std::string Url(std::string_view path = "") const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace tovlen::testing
