#pragma once

// The local stand-in for the service, as plain request handlers without I/O: the backend API
// that every base URL serves, the exit-check endpoint, the update manifest and the admin calls
// with which tests and the demo steer it. tovlen-service (main.cpp) puts these handlers behind
// HTTPS servers on the local deployment's ports; unit tests put them behind servers on port 0.
//
// The service plays one account, shared by every device that registers:
//  - POST /v1/devices registers a device and answers a fresh bearer token (the device's older
//    tokens stop working); every other /v1 call wants a current token, else 401.
//  - GET /v1/me answers the account; GET /v1/config a route's engine configuration (smart or a
//    country) with the "X-Api-Entries" header; POST /v1/codes/redeem takes the one known code
//    once; POST /v1/link/telegram answers a messenger link that the admin call /confirm marks
//    confirmed, which makes access "active".
//  - GET /dl/desktop.json answers the update manifest.
//  - GET /v1/whoami tells the exit country by the address that the connection came from: each
//    country's REALITY server dials out from its own 127.0.0.x, so only traffic that crossed a
//    tunnel gets a country; any other peer is refused.
//
// Thread-safe: the servers call the handlers from a thread per connection.

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tests/support/https_server.h"

namespace tovlen::testing::service {

// Where one route's configuration sends its traffic: a REALITY+VLESS server on 127.0.0.1.
struct Route {
  std::string code{};  // "" for the smart route, else a country code
  int port = 0;        // the REALITY server's port
  std::string public_key{};
};

// What every REALITY server shares.
struct Reality {
  std::string server_name = "reality.test";
  // The two bridged outbounds of a configuration present these two short ids.
  std::string short_id_a = "";
  std::string short_id_b = "0123456789abcdef";
  std::string uuid = "11111111-1111-1111-1111-111111111111";
};

struct Manifest {
  std::string version = "1.0.1";
  std::string mac{};
  std::string windows{};
};

struct Options {
  std::vector<Route> routes{};
  Reality reality{};
  // The loopback address each country's traffic leaves from, and that country.
  std::vector<std::pair<std::string, std::string>> exits{};
  // The "X-Api-Entries" header of configuration answers; none when empty.
  std::string entries{};
  // The one code that redeems, once.
  std::string code = "TOVL-2026-DEMO";
  // The messenger link is this followed by "?start=" and a fresh nonce.
  std::string bot = "https://t.me/tovlen_bot";
  Manifest manifest{};
  // The account at the start and after /reset.
  std::string status = "expired";
  std::string expires_at = "2026-12-01T00:00:00Z";
  // How long access lasts after a redeemed code or a confirmed link.
  std::chrono::hours grant{24 * 30};

  // The port of the probe inbound of each configuration (a free loopback port).
  std::function<int()> probe_port{};
  // A new random lower-case hex text at each call (tokens, nonces, probe credentials).
  std::function<std::string()> random{};
  std::function<std::chrono::system_clock::time_point()> now{};
  // Each log line, also kept in memory (Log()); never carries a token or a secret.
  std::function<void(std::string_view)> log{};
};

// The account as /me tells it, and the switches of the admin calls.
struct Snapshot {
  std::string status{};
  std::string expires_at{};
  std::string link{};  // "none", "pending" or "confirmed"
  bool redeemed = false;
  int devices = 0;
  int registrations = 0;
  int config_status = 0;  // a status that /config answers in place of a configuration; 0: none
  bool reject_once = false;
  std::vector<int> down{};  // bases that drop every request
};

class Service {
 public:
  explicit Service(Options options);

  // A request that arrived at the backend base on `port` (its /v1 calls and the manifest).
  HttpResponse Api(const HttpRequest& request, int port);
  // A request that arrived at the exit-check endpoint.
  HttpResponse Whoami(const HttpRequest& request);
  // The admin calls (plain JSON; see Admin's table in service.cpp).
  HttpResponse Admin(const HttpRequest& request);

  // What the admin calls do, for tests in process.
  void SetAccess(std::string status, std::string expires_at);
  // The next request that wants a token is answered 401 whatever it carries.
  void RejectOnce();
  // /config answers this status instead of a configuration; 0 serves again.
  void SetConfigStatus(int status);
  // Marks the pending messenger link confirmed and grants access; false when none is pending.
  bool Confirm();
  // The base on `port` drops every request (no answer) while down.
  void SetDown(int port, bool down);
  // Back to the account, switches and devices of the start.
  void Reset();

  Snapshot State() const;
  std::vector<std::string> Log() const;

  // The engine configuration of a route, with a probe inbound on `probe_port` whose one user
  // is `username`/`password`. Empty when the route is unknown.
  std::string Config(std::string_view code, int probe_port, std::string_view username,
                     std::string_view password) const;

 private:
  HttpResponse devices(const HttpRequest& request);
  HttpResponse config(const HttpRequest& request, std::string_view query);
  HttpResponse me();
  HttpResponse redeem(const HttpRequest& request);
  HttpResponse link();
  HttpResponse manifest() const;
  // The device of a current bearer token, or empty (then the request is answered 401).
  std::string bearer(const HttpRequest& request);
  std::string later(std::chrono::hours by) const;
  void log(std::string line);
  void reset();  // the caller holds mu_

  const Options options_;

  mutable std::mutex mu_;                                 // guards everything below
  std::unordered_map<std::string, std::string> secrets_;  // device → secret
  std::unordered_map<std::string, std::string> tokens_;   // token → device
  int registrations_ = 0;
  std::string status_, expires_at_;
  std::string link_ = "none";
  std::string nonce_;
  bool redeemed_ = false;
  int config_status_ = 0;
  bool reject_once_ = false;
  std::set<int> down_;
  std::vector<std::string> log_;
};

// A query component decoded: "+" is a blank, "%XX" a byte; a malformed escape stays as it is.
std::string Unescape(std::string_view text);
// The value of `name` in a query ("a=1&b=2"), decoded; empty when absent.
std::string QueryValue(std::string_view query, std::string_view name);
// A time as "2026-12-31T04:00:00Z".
std::string Timestamp(std::chrono::system_clock::time_point t);

}  // namespace tovlen::testing::service
