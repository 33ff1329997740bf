/*
 * Serves scripted HTTP or HTTPS answers on loopback, tunnels CONNECT requests, and holds a port
 * that refuses connections, all for tests. Both servers sit on one listener that gives each
 * accepted socket its own thread and keeps every open descriptor, so that stopping can wake
 * blocked reads and join the threads. A server connection loops through reading a head, reading a
 * body, recording the request, asking the handler and writing the answer, while the test thread
 * reads those records under the same mutex. Teardown has an order: waits are released first, then
 * the threads are joined, and only then is the TLS context freed.
 */
#include "tests/support/https_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#ifndef TOVLEN_TEST_PKI_DIR
#error "TOVLEN_TEST_PKI_DIR must name tests/support/pki"
#endif

namespace tovlen::testing {

namespace {

// Folds ASCII letters by hand, so the result does not depend on the locale; other bytes must match
// exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') {
      x = static_cast<char>(x - 'A' + 'a');
    }
    if (y >= 'A' && y <= 'Z') {
      y = static_cast<char>(y - 'A' + 'a');
    }
    if (x != y) {
      return false;
    }
  }
  return true;
}

// The first match wins when a header is repeated. A missing header and an empty one both give "",
// and Has() tells them apart.
std::string headerOf(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) {
      return v;
    }
  }
  return {};
}

// send() is given MSG_NOSIGNAL, but SSL_write reaches the socket without it, so a client that
// hangs up early would otherwise kill the whole test process. The setting is process-wide and made
// once.
void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Accepts connections on 127.0.0.1 and serves each on a thread of its own. Stop() shuts every
// socket it knows down, which ends blocking reads, and joins the threads.
class Listener {
 public:
  using Serve = std::function<void(int fd, int index, const std::string& peer)>;

  // On `port` 0 the system picks the port and failing to listen is fatal; a fixed port that
  // cannot be had leaves the listener closed, with port() 0.
  explicit Listener(Serve serve, int port = 0) : serve_(std::move(serve)) {
    ignoreSigpipe();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    socklen_t len = sizeof addr;
    if (fd_ >= 0 && port != 0) {
      // A fixed port must be had again right after a previous run's connections closed.
      int on = 1;
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      if (port == 0) {
        std::abort();
      }
      if (fd_ >= 0) {
        ::close(fd_);
      }
      fd_ = -1;
      // Makes Stop() return at once: accept_ was never started here, and joining it would throw.
      stopped_ = true;
      return;
    }
    port_ = ntohs(addr.sin_port);
    // Started last, because the loop uses fd_, mu_ and serve_ as soon as it runs.
    accept_ = std::thread([this] { acceptLoop(); });
  }

  ~Listener() { Stop(); }

  void Stop() {
    {
      // The lock covers only the flag and the shutdowns. It has to be released before the joins,
      // since the accept loop and each connection's Close() take the same mutex to finish.
      std::lock_guard lock(mu_);
      if (stopped_ || fd_ < 0) {
        return;
      }
      // Set before the shutdown, so that when accept4 fails because of it the loop sees a stop and
      // not a passing error.
      stopped_ = true;
      ::shutdown(fd_, SHUT_RDWR);
      for (int fd : open_) {
        ::shutdown(fd, SHUT_RDWR);
      }
    }
    accept_.join();
    // No thread is added after accept_ ended.
    for (auto& t : threads_) {
      t.join();
    }
    ::close(fd_);
    fd_ = -1;
  }

  int port() const { return port_; }

  // Sockets a connection opens itself (a tunnel's upstream) are tracked too, so Stop reaches
  // them. Track fails once stopping.
  bool Track(int fd) {
    std::lock_guard lock(mu_);
    if (stopped_) {
      return false;
    }
    open_.insert(fd);
    return true;
  }
  void Close(int fd) {
    std::lock_guard lock(mu_);
    // Erased before the close and under the lock: once closed, the number can be reused by the
    // system, and Stop() would then shut down an unrelated descriptor.
    open_.erase(fd);
    ::close(fd);
  }

 private:
  void acceptLoop() {
    // Connections are numbered from 1 in the order they are accepted.
    for (int index = 1;; ++index) {
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&from), &from_len, SOCK_CLOEXEC);
      if (fd < 0) {
        std::lock_guard lock(mu_);
        if (stopped_) {
          return;
        }
        // Cancels the coming increment, so a failed accept uses up no connection number.
        --index;
        continue;
      }
      if (!Track(fd)) {
        ::close(fd);
        return;
      }
      char text[INET_ADDRSTRLEN] = {};
      std::string peer = ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text) != nullptr
                             ? std::string(text)
                             : std::string();
      // Stop() may run between Track and this point. The new thread is still joined, because
      // Stop() waits for this loop to end before it walks threads_, and the socket, already shut
      // down, ends its reads.
      std::lock_guard lock(mu_);
      threads_.emplace_back([this, fd, index, peer = std::move(peer)] {
        serve_(fd, index, peer);
        Close(fd);
      });
    }
  }

  Serve serve_;
  int fd_ = -1;
  int port_ = 0;
  std::thread accept_;
  std::mutex mu_;  // guards open_, threads_, stopped_
  std::set<int> open_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

// One connection, with or without TLS.
class Conn {
 public:
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Conn() {
    if (ssl_ != nullptr) {
      SSL_free(ssl_);
    }
  }

  int read(char* buf, int n) {
    if (ssl_ != nullptr) {
      return SSL_read(ssl_, buf, n);
    }
    return static_cast<int>(::recv(fd_, buf, static_cast<std::size_t>(n), 0));
  }

  bool write(std::string_view data) {
    // Either call may take only part of the data, so the loop goes on with what is left. Empty
    // data succeeds without a write.
    while (!data.empty()) {
      int n = ssl_ != nullptr
                  ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                  : static_cast<int>(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL));
      if (n <= 0) {
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads up to the end of a request head; what follows it stays in `rest`.
  bool readHead(std::string& head, std::string& rest) {
    // Starts from bytes left over by the previous request, so a pipelined request is found without
    // another read.
    std::string buf = std::move(rest);
    rest.clear();
    for (;;) {
      auto end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        // Keeps the CRLF of the last header line and drops the blank line. For "GET /
        // HTTP/1.1\r\n\r\n" the match is at 14, the head is the first 16 bytes and the rest starts
        // at 18.
        head = buf.substr(0, end + 2);
        rest = buf.substr(end + 4);
        return true;
      }
      // Bounds the memory spent on a client that never ends its head; the check comes before each
      // read, so the buffer can pass 1 MiB by one chunk.
      if (buf.size() > (1 << 20)) {
        return false;
      }
      char chunk[16384];
      int n = read(chunk, sizeof chunk);
      if (n <= 0) {
        return false;
      }
      buf.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Bytes past `length` stay in `rest` for the next head: with length 3 and "abcGET", the body is
  // "abc" and "GET" remains. Length 0 reads nothing.
  bool readBody(std::size_t length, std::string& rest, std::string& body) {
    while (rest.size() < length) {
      char chunk[16384];
      int n = read(chunk, sizeof chunk);
      if (n <= 0) {
        return false;
      }
      rest.append(chunk, static_cast<std::size_t>(n));
    }
    body = rest.substr(0, length);
    rest.erase(0, length);
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

// "GET /x HTTP/1.1\r\nName: value\r\n..." into method, target and headers.
bool parseHead(const std::string& head, HttpRequest& request) {
  std::istringstream in(head);
  std::string line;
  if (!std::getline(in, line)) {
    return false;
  }
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  auto sp1 = line.find(' ');
  // The first and last spaces bound the target: in "GET /x HTTP/1.1" they are at 3 and 6, which
  // gives the two characters "/x". With a single space both searches meet and the line is
  // rejected.
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) {
    return false;
  }
  request.method = line.substr(0, sp1);
  request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (line.empty()) {
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string::npos) {
      return false;
    }
    std::string value = line.substr(colon + 1);
    auto start = value.find_first_not_of(" \t");
    // A value of blanks only has no start position and becomes empty, where substr(npos) would
    // throw.
    value = start == std::string::npos ? "" : value.substr(start);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
      value.pop_back();
    }
    request.headers.emplace_back(line.substr(0, colon), value);
  }
  return true;
}

// An unlisted code still gets a well-formed status line, such as "HTTP/1.1 418 Status".
const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Content Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// The caller owns the context. Missing or unreadable key material aborts the test program instead
// of surfacing later as handshake failures.
SSL_CTX* serverContext(const ServerOptions& options) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  std::string chain = PkiFile(options.cert == Cert::Pinned ? "chain.pem" : "other-chain.pem");
  std::string key = PkiFile(options.cert == Cert::Pinned ? "leaf.key" : "other-leaf.key");
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, chain.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    std::abort();
  }
  if (options.legacy) {
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
    // OpenSSL's higher security levels can refuse these old protocol versions, so the level is
    // lowered along with the version range.
    SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
  }
  return ctx;
}

}  // namespace

std::filesystem::path PkiFile(std::string_view name) {
  return std::filesystem::path(TOVLEN_TEST_PKI_DIR) / name;
}

// Looks up a "name=value" line. Only the first '=' separates, so the value may contain more of
// them. An unknown name or an unopened file gives "".
std::string Pin(std::string_view name) {
  std::ifstream in(PkiFile("pins.txt"));
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos && line.substr(0, eq) == name) {
      return line.substr(eq + 1);
    }
  }
  return {};
}

// OpenSSL reads this variable when a context loads its default roots, so call it before the client
// under test does that. It replaces any earlier value, and setenv must not race with other threads
// reading the environment.
void TrustTestRoots() {
  ::setenv("SSL_CERT_FILE", PkiFile("bundle.pem").c_str(), 1);
}

std::string HttpRequest::Header(std::string_view name) const {
  return headerOf(headers, name);
}

bool HttpRequest::Has(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalFold(h.first, name)) {
      return true;
    }
  }
  return false;
}

Handler Sequence(std::vector<HttpResponse> responses) {
  // Held by shared_ptr because a mutex cannot be copied; copies of the handler therefore share one
  // position in the list.
  auto state = std::make_shared<std::pair<std::mutex, std::size_t>>();
  return [state, responses = std::move(responses)](const HttpRequest&) {
    if (responses.empty()) {
      return HttpResponse{.status = 500};
    }
    std::lock_guard lock(state->first);
    // The last response repeats: with three responses, calls 1 to 5 get indices 0, 1, 2, 2, 2.
    std::size_t i = std::min(state->second++, responses.size() - 1);
    return responses[i];
  };
}

struct HttpServer::Impl {
  Handler handler;
  ServerOptions options;
  SSL_CTX* ctx = nullptr;

  mutable std::mutex mu;  // guards requests, connections, stopping
  std::condition_variable cv;
  std::vector<HttpRequest> requests;
  int connections = 0;
  bool stopping = false;

  std::unique_ptr<Listener> listener;

  // Waits `d`; false when the server stops meanwhile.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, d, [&] { return stopping; });
  }

  void serve(int fd, int index, const std::string& peer) {
    {
      std::lock_guard lock(mu);
      ++connections;
    }
    SSL* ssl = nullptr;
    if (options.tls) {
      ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ERR_clear_error();
        return;
      }
    }
    Conn conn(fd, ssl);
    std::string rest;
    for (;;) {
      HttpRequest request;
      std::string head;
      if (!conn.readHead(head, rest) || !parseHead(head, request)) {
        break;
      }
      // Without the header the text is empty and parses as 0, so the request has an empty body.
      std::size_t length = std::strtoull(request.Header("Content-Length").c_str(), nullptr, 10);
      if (!conn.readBody(length, rest, request.body)) {
        break;
      }
      request.connection = index;
      request.peer = peer;
      {
        std::lock_guard lock(mu);
        // Recorded before the handler runs, so WaitForRequests can return while the answer is
        // still being made or delayed.
        requests.push_back(request);
      }
      cv.notify_all();
      // Called without the lock, on the connection's own thread. Handlers for different
      // connections can run at the same time and must guard their own state.
      HttpResponse response = handler(request);
      if (response.delay.count() > 0 && !pause(response.delay)) {
        break;
      }
      // Checked after the delay, so a test can combine the two: the client waits, then loses the
      // connection without a byte of answer.
      if (response.drop) {
        break;
      }
      bool close = equalFold(request.Header("Connection"), "close");
      std::string out =
          "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
      for (const auto& [k, v] : response.headers) {
        out += k + ": " + v + "\r\n";
      }
      out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
      out += close ? "Connection: close\r\n\r\n" : "\r\n";
      // The head goes out at once and each body byte follows its own pause: "abc" with a trickle
      // of 100 ms takes at least 300 ms.
      if (response.trickle.count() > 0) {
        if (!conn.write(out)) {
          break;
        }
        bool ok = true;
        for (char c : response.body) {
          if (!pause(response.trickle) || !conn.write(std::string_view(&c, 1))) {
            ok = false;
            break;
          }
        }
        if (!ok) {
          break;
        }
      } else if (!conn.write(out + response.body)) {
        break;
      }
      if (close) {
        break;
      }
    }
    ERR_clear_error();
  }
};

HttpServer::HttpServer(Handler handler, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->options = options;
  if (options.tls) {
    impl_->ctx = serverContext(options);
  }
  // Created last, since it starts accepting in its constructor and the connection threads use the
  // handler, options and context.
  impl_->listener = std::make_unique<Listener>(
      [impl = impl_.get()](int fd, int index, const std::string& peer) {
        impl->serve(fd, index, peer);
      },
      options.port);
}

HttpServer::~HttpServer() {
  {
    std::lock_guard lock(impl_->mu);
    // Set before Stop(), which joins the connection threads: a thread inside a long pause would
    // otherwise hold up the destructor for the rest of its delay.
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->listener->Stop();
  if (impl_->ctx != nullptr) {
    SSL_CTX_free(impl_->ctx);
  }
}

int HttpServer::port() const {
  return impl_->listener->port();
}

std::string HttpServer::Url(std::string_view path) const {
  return std::string(impl_->options.tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

int HttpServer::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

// Has no timeout of its own, and returns false once the server is stopping, even if `n` requests
// have arrived.
bool HttpServer::WaitForRequests(std::size_t n) {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->stopping || impl_->requests.size() >= n; });
  return !impl_->stopping;
}

struct ConnectProxy::Impl {
  mutable std::mutex mu;  // guards tunnels, requests
  std::vector<Tunnel> tunnels;
  int requests = 0;
  std::unique_ptr<Listener> listener;

  void serve(int fd) {
    Conn conn(fd, nullptr);
    std::string head, rest;
    HttpRequest request;
    if (!conn.readHead(head, rest) || !parseHead(head, request)) {
      return;
    }
    {
      std::lock_guard lock(mu);
      ++requests;
      if (request.method == "CONNECT") {
        // Recorded before the target is resolved or dialed, so failed tunnels are listed too.
        tunnels.push_back({request.target, request.Header("Proxy-Authorization")});
      }
    }
    if (request.method != "CONNECT") {
      conn.write(
          "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    auto colon = request.target.rfind(':');
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (colon == std::string::npos ||
        ::getaddrinfo(request.target.substr(0, colon).c_str(),
                      request.target.substr(colon + 1).c_str(), &hints, &found) != 0) {
      conn.write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    int up = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool connected = up >= 0 && ::connect(up, found->ai_addr, found->ai_addrlen) == 0;
    ::freeaddrinfo(found);
    if (up >= 0 && !listener->Track(up)) {
      ::close(up);
      return;
    }
    if (!connected) {
      if (up >= 0) {
        listener->Close(up);
      }
      conn.write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    // A client may send its first tunnel bytes together with the CONNECT head. They are already in
    // `rest`, where relay() would never see them, so they are forwarded here.
    if (!conn.write("HTTP/1.1 200 Connection established\r\n\r\n") ||
        (!rest.empty() && ::send(up, rest.data(), rest.size(), MSG_NOSIGNAL) < 0)) {
      listener->Close(up);
      return;
    }
    relay(fd, up);
    listener->Close(up);
  }

  // Copies both ways until either side ends or fails, which ends the whole tunnel. The poll has no
  // timeout; Stop() ends it by shutting down both sockets.
  static void relay(int a, int b) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[16384];
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        return;
      }
      for (int i = 0; i < 2; ++i) {
        // Hang-ups and errors count as well as data: the recv below then reports them as 0 or
        // less.
        if (fds[i].revents == 0) {
          continue;
        }
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0 || ::send(fds[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
          return;
        }
      }
    }
  }
};

ConnectProxy::ConnectProxy() : impl_(std::make_unique<Impl>()) {
  impl_->listener = std::make_unique<Listener>(
      [impl = impl_.get()](int fd, int, const std::string&) { impl->serve(fd); });
}

ConnectProxy::~ConnectProxy() {
  impl_->listener->Stop();
}

int ConnectProxy::port() const {
  return impl_->listener->port();
}

std::vector<ConnectProxy::Tunnel> ConnectProxy::tunnels() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tunnels;
}

int ConnectProxy::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

// Binds a system-chosen port but never listens, so connections are refused, and keeping the socket
// open stops another server from being given the port meanwhile.
ClosedPort::ClosedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
}

ClosedPort::~ClosedPort() {
  ::close(fd_);
}

std::string ClosedPort::Url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace tovlen::testing
