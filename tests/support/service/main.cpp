// tovlen-service: the local stand-in for the service, on the loopback ports that the build's
// deployment names (deploy/local). It serves, until SIGINT or SIGTERM:
//  - the backend API on every base URL, and the update manifest on the same ports;
//  - the exit-check endpoint;
//  - one REALITY+VLESS server per country, each dialling its targets from its own 127.0.0.x,
//    which the exit check turns back into the country;
//  - a small plain-HTTP site for fetches through the tunnel, which says where they came from;
//  - the admin calls (service.cpp) on a plain-HTTP port of their own.
// Every request is logged, one line each, to the --log file and to standard error. "ready" is
// written to standard output once every port listens.
//
//   tovlen-service [--log FILE] [--site-port 18407] [--admin-port 18408] [--version 1.0.1]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deploy/values.h"
#include "tests/support/https_server.h"
#include "tests/support/reality_server.h"
#include "tests/support/service/service.h"

namespace {

using namespace tovlen::testing;

// The countries of the page, each with the loopback address its REALITY server dials from.
struct Country {
  std::string_view code;
  std::string_view source;
};
constexpr Country kCountries[] = {{"DE", "127.0.0.11"}, {"NL", "127.0.0.12"}, {"FI", "127.0.0.13"},
                                  {"AT", "127.0.0.14"}, {"US", "127.0.0.15"}, {"RU", "127.0.0.16"}};
// The smart route leaves through this country's server.
constexpr std::string_view kSmartExit = "DE";

// The port of "https://127.0.0.1:<port>/..."; 0 when the URL is not on 127.0.0.1.
int loopbackPort(std::string_view url) {
  constexpr std::string_view kPrefix = "https://127.0.0.1:";
  if (!url.starts_with(kPrefix)) {
    return 0;
  }
  url.remove_prefix(kPrefix.size());
  int port = 0;
  auto [end, ec] = std::from_chars(url.data(), url.data() + url.size(), port);
  if (ec != std::errc() || (end != url.data() + url.size() && *end != '/') || port <= 0 ||
      port > 65535) {
    return 0;
  }
  return port;
}

std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto part = text.substr(0, text.find(','));
    out.emplace_back(part);
    text.remove_prefix(std::min(text.size(), part.size() + 1));
  }
  return out;
}

std::string randomHex() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// A free loopback port, as the client learns its own; 0 when none.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) {
    ::close(fd);
  }
  return port;
}

class Log {
 public:
  explicit Log(const std::string& path) {
    if (!path.empty()) {
      file_.open(path, std::ios::app);
    }
  }
  bool ok() const { return !file_.is_open() || file_.good(); }

  void Write(std::string_view line) {
    auto now = std::chrono::system_clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    std::string stamp = service::Timestamp(now);
    // "2026-12-31T04:00:00Z" becomes "2026-12-31T04:00:00.123Z".
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms.count() % 1000));
    stamp.insert(stamp.size() - 1, frac);
    std::lock_guard lock(mu_);
    std::cerr << stamp << " " << line << "\n";
    if (file_.is_open()) {
      file_ << stamp << " " << line << "\n";
      file_.flush();
    }
  }

 private:
  std::mutex mu_;  // guards file_ and the writes to std::cerr
  std::ofstream file_;
};

struct Flags {
  std::string log;
  int site_port = 18407;
  int admin_port = 18408;
  std::string version = "1.0.1";
};

std::optional<Flags> parse(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    std::string_view name = argv[i];
    if (i + 1 >= argc) {
      return std::nullopt;
    }
    std::string value = argv[++i];
    auto number = [&](int& out) {
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
      return ec == std::errc() && end == value.data() + value.size() && out > 0 && out < 65536;
    };
    if (name == "--log") {
      f.log = value;
    } else if (name == "--site-port") {
      if (!number(f.site_port)) {
        return std::nullopt;
      }
    } else if (name == "--admin-port") {
      if (!number(f.admin_port)) {
        return std::nullopt;
      }
    } else if (name == "--version") {
      f.version = value;
    } else {
      return std::nullopt;
    }
  }
  return f;
}

int fail(const std::string& text) {
  std::cerr << "tovlen-service: " << text << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  auto flags = parse(argc, argv);
  if (!flags) {
    return fail(
        "usage: tovlen-service [--log FILE] [--site-port N] [--admin-port N] [--version V]");
  }
  // Signals are taken by sigwait below; every thread started from here on inherits the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::vector<int> bases;
  for (const auto& url :
       split(std::string(tovlen::deploy::kBase) + "," + std::string(tovlen::deploy::kFallbacks))) {
    int port = loopbackPort(url);
    if (port == 0) {
      return fail("the deployment's base " + url + " is not on 127.0.0.1");
    }
    bases.push_back(port);
  }
  int exit_port = loopbackPort(tovlen::deploy::kExitCheck);
  if (exit_port == 0) {
    return fail("the deployment's exit check is not on 127.0.0.1");
  }

  auto log = std::make_shared<Log>(flags->log);
  if (!log->ok()) {
    return fail("cannot write " + flags->log);
  }

  std::vector<std::unique_ptr<RealityServer>> realities;
  service::Options options;
  for (const auto& c : kCountries) {
    RealityServerOptions o;
    o.dial_from = std::string(c.source);
    auto& server = realities.emplace_back(std::make_unique<RealityServer>(o));
    options.routes.push_back({std::string(c.code), server->port(), server->public_key()});
    if (c.code == kSmartExit) {
      options.routes.push_back({"", server->port(), server->public_key()});
    }
    options.exits.emplace_back(c.source, c.code);
    log->Write("reality " + std::string(c.code) + " on 127.0.0.1:" +
               std::to_string(server->port()) + " dials from " + std::string(c.source));
  }
  options.entries = std::string(tovlen::deploy::kFallbacks);
  std::string download(tovlen::deploy::kDownload1);
  options.manifest = {.version = flags->version,
                      .mac = download + "Tovlen-" + flags->version + ".dmg",
                      .windows = download + "Tovlen-" + flags->version + ".exe"};
  options.bot = std::string(tovlen::deploy::kMessengerPrefix) + std::string(tovlen::deploy::kBot);
  options.probe_port = freePort;
  options.random = randomHex;
  options.now = [] { return std::chrono::system_clock::now(); };
  options.log = [log](std::string_view line) { log->Write(line); };
  service::Service svc(options);

  std::vector<std::unique_ptr<HttpServer>> servers;
  auto listen = [&](int port, Handler handler, bool tls) {
    auto& server = servers.emplace_back(
        std::make_unique<HttpServer>(std::move(handler), ServerOptions{.tls = tls, .port = port}));
    return server->port() != 0;
  };
  for (int port : bases) {
    if (!listen(
            port, [&svc, port](const HttpRequest& r) { return svc.Api(r, port); }, true)) {
      return fail("port " + std::to_string(port) + " is taken");
    }
  }
  if (!listen(
          exit_port, [&svc](const HttpRequest& r) { return svc.Whoami(r); }, true)) {
    return fail("port " + std::to_string(exit_port) + " is taken");
  }
  auto site = [log, &options](const HttpRequest& r) {
    std::string country = "no country";
    for (const auto& [address, code] : options.exits) {
      if (address == r.peer) {
        country = code;
      }
    }
    log->Write("site " + r.peer + " " + r.method + " " + r.target + " 200");
    return HttpResponse{
        .status = 200,
        .headers = {{"Content-Type", "text/html; charset=utf-8"}},
        .body =
            "<!doctype html><title>Tovlen local site</title><h1>Tovlen local site</h1>"
            "<p>reached from " +
            r.peer + " (" + country + ")</p>\n"};
  };
  if (!listen(flags->site_port, site, false)) {
    return fail("port " + std::to_string(flags->site_port) + " is taken");
  }
  if (!listen(
          flags->admin_port, [&svc](const HttpRequest& r) { return svc.Admin(r); }, false)) {
    return fail("port " + std::to_string(flags->admin_port) + " is taken");
  }
  log->Write("ready: bases on " + std::to_string(bases.front()) + ".." +
             std::to_string(bases.back()) + ", exit check on " + std::to_string(exit_port) +
             ", site on " + std::to_string(flags->site_port) + ", admin on " +
             std::to_string(flags->admin_port));
  std::cout << "ready" << std::endl;

  int signal = 0;
  sigwait(&stop, &signal);
  log->Write(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
  servers.clear();
  realities.clear();
  return 0;
}
