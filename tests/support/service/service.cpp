/*
 * Answers HTTP requests from memory, with options_ fixed at construction and all changing state
 * behind mu_. Api takes a request through the down check, path, method and, where wanted, token
 * before one handler answers it; Whoami and Admin serve their own endpoints. Each of the three
 * builds its answer in a lambda and then logs one line. Config turns a route from the options into
 * a JSON document without touching the guarded state. mu_ is not recursive, so code that holds it
 * must not call log() or a public method that locks.
 */
#include "tests/support/service/service.h"

#include <algorithm>
#include <ctime>
#include <optional>
#include <utility>

#include "platform/json/json.h"
#include "platform/net/encoding.h"

namespace tovlen::testing::service {

namespace {

using json::Tree;

HttpResponse answer(int status, const Tree& body) {
  return HttpResponse{.status = status,
                      .headers = {{"Content-Type", "application/json"}},
                      .body = json::Write(body)};
}

HttpResponse fault(int status, std::string_view title) {
  return answer(status, Tree{{"title", title}});
}

// The body as a JSON object; nullopt when it is not one.
std::optional<Tree> object(std::string_view body) {
  auto tree = json::Parse(body);
  if (!tree || !tree->is_object()) {
    return std::nullopt;
  }
  return std::move(*tree);
}

// A member that is absent or not a string reads as empty, so callers test one condition for both.
std::string text(const Tree& object, std::string_view name) {
  const Tree* member = json::Find(object, name);
  return member != nullptr && member->is_string() ? member->get<std::string>() : std::string();
}

// The two exits of a configuration share port, key and uuid; only tag and short id differ.
Tree outbound(const Route& route, const Reality& reality, std::string tag,
              const std::string& short_id) {
  return Tree{{"type", "vless"},
              {"tag", std::move(tag)},
              {"server", "127.0.0.1"},
              {"server_port", route.port},
              {"uuid", reality.uuid},
              {"tls",
               {{"enabled", true},
                {"server_name", reality.server_name},
                {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}},
                {"reality",
                 {{"enabled", true}, {"public_key", route.public_key}, {"short_id", short_id}}}}}};
}

}  // namespace

// Decoded bytes are not looked at again, so "%2541" becomes "%41", not "A". In "%zz%4" the first
// escape fails on its digits and the second on the length check, and both stay.
std::string Unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && net::HexDigit(text[i + 1]) >= 0 &&
               net::HexDigit(text[i + 2]) >= 0) {
      // For "%26" this is 2 * 16 + 6 = 38, the byte of "&".
      out += static_cast<char>(net::HexDigit(text[i + 1]) * 16 + net::HexDigit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Splits on "&" and "=" before decoding, so an escaped separator stays inside its value:
// "country=A+B%26C" gives "A B&C". The first matching name wins.
std::string QueryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    std::string_view part = query.substr(0, query.find('&'));
    // The extra 1 takes the "&" along; the last part has none, and min keeps the prefix within the
    // view.
    query.remove_prefix(std::min(query.size(), part.size() + 1));
    auto eq = part.find('=');
    // Without "=" eq is npos and substr takes the whole part, so a bare name matches and yields an
    // empty value.
    if (Unescape(part.substr(0, eq)) == name) {
      return eq == std::string_view::npos ? std::string() : Unescape(part.substr(eq + 1));
    }
  }
  return {};
}

std::string Timestamp(std::chrono::system_clock::time_point t) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  // gmtime_r fills this local, where gmtime would share one static buffer between the server
  // threads. It gives UTC, as the "Z" in the format says.
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return out;
}

Service::Service(Options options) : options_(std::move(options)) {
  std::lock_guard lock(mu_);
  reset();
}

// Clears devices and tokens too, so a client must register again afterwards. log_ is left alone:
// lines from before a reset can still be read.
void Service::reset() {
  secrets_.clear();
  tokens_.clear();
  registrations_ = 0;
  status_ = options_.status;
  expires_at_ = options_.expires_at;
  link_ = "none";
  nonce_.clear();
  redeemed_ = false;
  config_status_ = 0;
  reject_once_ = false;
  down_.clear();
}

// Takes mu_ itself, so call it without the lock. The callback runs before the lock is taken, which
// lets it call State() or Log(); it can also run on several threads at once, in another order than
// log_ gets.
void Service::log(std::string line) {
  if (options_.log) {
    options_.log(line);
  }
  std::lock_guard lock(mu_);
  log_.push_back(std::move(line));
}

std::vector<std::string> Service::Log() const {
  std::lock_guard lock(mu_);
  return log_;
}

Snapshot Service::State() const {
  std::lock_guard lock(mu_);
  return Snapshot{.status = status_,
                  .expires_at = expires_at_,
                  .link = link_,
                  .redeemed = redeemed_,
                  .devices = static_cast<int>(secrets_.size()),
                  .registrations = registrations_,
                  .config_status = config_status_,
                  .reject_once = reject_once_,
                  .down = std::vector<int>(down_.begin(), down_.end())};
}

// Counts from now, not from the current expiry: 720 hours at 2026-12-31T00:00:00Z give
// 2027-01-30T00:00:00Z. redeem() and Confirm() call this while holding mu_, so options_.now must
// not call a method that locks.
std::string Service::later(std::chrono::hours by) const {
  return Timestamp(options_.now() + by);
}

HttpResponse Service::Api(const HttpRequest& request, int port) {
  // The lambda leads each return path to the log line below, by which time mu_ has been released.
  HttpResponse out = [&] {
    {
      // The lock ends with this block because the handlers below lock mu_ again. A down base drops
      // even unknown paths and the manifest.
      std::lock_guard lock(mu_);
      if (down_.contains(port)) {
        return HttpResponse{.drop = true};
      }
    }
    std::string_view target = request.target;
    std::string_view path = target.substr(0, target.find('?'));
    // Without a "?" path is the whole target, and substr at path.size() + 1 would throw
    // out_of_range.
    std::string_view query =
        path.size() < target.size() ? target.substr(path.size() + 1) : std::string_view();
    if (path == "/dl/desktop.json") {
      return request.method == "GET" ? manifest() : fault(405, "method not allowed");
    }
    struct Call {
      std::string_view method, path;
    };
    // Every /v1 call but the registration wants a current token.
    static constexpr Call kCalls[] = {{"POST", "/v1/devices"},
                                      {"GET", "/v1/me"},
                                      {"GET", "/v1/config"},
                                      {"POST", "/v1/codes/redeem"},
                                      {"POST", "/v1/link/telegram"}};
    const Call* call = nullptr;
    for (const auto& c : kCalls) {
      if (c.path == path) {
        call = &c;
      }
    }
    // Path first, then method, then token: a wrong path is 404 and a wrong method 405, with or
    // without a token.
    if (call == nullptr) {
      return fault(404, "not found");
    }
    if (request.method != call->method) {
      return fault(405, "method not allowed");
    }
    // Registration issues the tokens, so it comes ahead of the token check. It therefore does not
    // use up reject_once_ either.
    if (path == "/v1/devices") {
      return devices(request);
    }
    if (bearer(request).empty()) {
      return fault(401, "unauthorized");
    }
    if (path == "/v1/me") {
      return me();
    }
    if (path == "/v1/config") {
      return config(request, query);
    }
    if (path == "/v1/codes/redeem") {
      return redeem(request);
    }
    return link();
  }();
  // Only port, method, target and status are logged; bearer tokens and device secrets travel in
  // headers and bodies.
  log("api " + std::to_string(port) + " " + request.method + " " + request.target + " " +
      (out.drop ? std::string("dropped") : std::to_string(out.status)));
  return out;
}

std::string Service::bearer(const HttpRequest& request) {
  std::string header = request.Header("Authorization");
  constexpr std::string_view kScheme = "Bearer ";
  std::lock_guard lock(mu_);
  // Read and cleared under one lock, so just one of several simultaneous requests gets this 401. A
  // request without a token uses the switch up too.
  if (reject_once_) {
    reject_once_ = false;
    return {};
  }
  if (!header.starts_with(kScheme)) {
    return {};
  }
  auto it = tokens_.find(header.substr(kScheme.size()));
  // Empty can stand for "no device" because devices() refuses an empty id.
  return it == tokens_.end() ? std::string() : it->second;
}

HttpResponse Service::devices(const HttpRequest& request) {
  auto body = object(request.body);
  if (!body) {
    return fault(400, "bad registration");
  }
  std::string device = text(*body, "deviceId");
  std::string secret = text(*body, "deviceSecret");
  if (device.empty() || secret.empty()) {
    return fault(400, "bad registration");
  }
  // Drawn before the lock, so the generator does not run under mu_. A request refused below for
  // its secret has still used up one value.
  std::string token = options_.random();
  {
    std::lock_guard lock(mu_);
    auto known = secrets_.find(device);
    // A device keeps its secret for good; another secret for the same id is someone else.
    if (known != secrets_.end() && known->second != secret) {
      return fault(403, "device secret mismatch");
    }
    secrets_[device] = secret;
    // Must come before the insert, or it would erase the new token as well.
    std::erase_if(tokens_, [&](const auto& entry) { return entry.second == device; });
    tokens_[token] = device;
    ++registrations_;
  }
  return answer(200, Tree{{"token", token}});
}

HttpResponse Service::me() {
  std::lock_guard lock(mu_);
  Tree expires = expires_at_.empty() ? Tree(nullptr) : Tree(expires_at_);
  return answer(200,
                Tree{{"subscription",
                      {{"status", status_}, {"expiresAt", expires}, {"graceUntil", nullptr}}}});
}

HttpResponse Service::config(const HttpRequest&, std::string_view query) {
  {
    // The switch is looked at before the query, so a set status answers even a request with a bad
    // mode.
    std::lock_guard lock(mu_);
    if (config_status_ != 0) {
      return fault(config_status_, config_status_ == 402 ? "payment required" : "refused");
    }
  }
  std::string mode = QueryValue(query, "mode");
  std::string code;
  if (mode == "country") {
    code = QueryValue(query, "country");
    // An empty code would select the smart route in Config(), so a country request without a
    // country has to stop here.
    if (code.empty()) {
      return fault(400, "no country");
    }
  } else if (mode != "smart") {
    return fault(400, "unknown mode");
  }
  // Config() reads only options_, so mu_ is not needed. Port and credentials are drawn for each
  // call that gets here, even when the route turns out unknown.
  std::string body = Config(code, options_.probe_port(), options_.random(), options_.random());
  if (body.empty()) {
    return fault(404, "unknown country");
  }
  HttpResponse out{
      .status = 200, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
  if (!options_.entries.empty()) {
    out.headers.emplace_back("X-Api-Entries", options_.entries);
  }
  return out;
}

std::string Service::Config(std::string_view code, int probe_port, std::string_view username,
                            std::string_view password) const {
  const Route* route = nullptr;
  // The loop does not stop at a match, so of two routes with the same code the last one counts.
  for (const auto& r : options_.routes) {
    if (r.code == code) {
      route = &r;
    }
  }
  if (route == nullptr) {
    return {};
  }
  const Reality& reality = options_.reality;
  Tree rules = Tree::array();
  // The exit check and the groups' probes always cross the tunnel.
  rules.push_back({{"inbound", Tree::array({"probe-in"})}, {"outbound", "proxy"}});
  if (code.empty()) {
    // The smart route keeps the home country's sites off the tunnel.
    rules.push_back({{"domain_suffix", Tree::array({"ru", "xn--p1ai"})}, {"outbound", "direct"}});
  }
  Tree config = {
      {"log", {{"level", "warn"}}},
      {"inbounds",
       Tree::array({{{"type", "mixed"},
                     {"tag", "probe-in"},
                     {"listen", "127.0.0.1"},
                     {"listen_port", probe_port},
                     {"users", Tree::array({{{"username", username}, {"password", password}}})}}})},
      {"outbounds", Tree::array({{{"type", "selector"},
                                  {"tag", "proxy"},
                                  {"outbounds", Tree::array({"exit-a", "exit-b"})},
                                  {"default", "exit-a"}},
                                 outbound(*route, reality, "exit-a", reality.short_id_a),
                                 outbound(*route, reality, "exit-b", reality.short_id_b),
                                 {{"type", "direct"}, {"tag", "direct"}}})},
      {"route", {{"rules", rules}, {"final", "proxy"}}},
      {"experimental", {{"cache_file", {{"enabled", true}}}}}};
  return json::Write(config);
}

HttpResponse Service::redeem(const HttpRequest& request) {
  auto body = object(request.body);
  if (!body) {
    return fault(400, "bad request");
  }
  std::string code = text(*body, "code");
  std::lock_guard lock(mu_);
  // Checked before redeemed_, so a wrong code is 404 even after the right one was used.
  if (code != options_.code) {
    return fault(404, "unknown code");
  }
  if (redeemed_) {
    return fault(409, "code already used");
  }
  redeemed_ = true;
  status_ = "active";
  expires_at_ = later(options_.grant);
  return answer(200, Tree::object());
}

HttpResponse Service::link() {
  std::string nonce = options_.random();
  std::lock_guard lock(mu_);
  nonce_ = nonce;
  // A confirmed link stays confirmed when a new URL is asked for, so Confirm() then returns false
  // until a reset.
  if (link_ != "confirmed") {
    link_ = "pending";
  }
  return answer(200, Tree{{"url", options_.bot + "?start=" + nonce}});
}

HttpResponse Service::manifest() const {
  const Manifest& m = options_.manifest;
  return answer(200, Tree{{"version", m.version}, {"mac", m.mac}, {"windows", m.windows}});
}

HttpResponse Service::Whoami(const HttpRequest& request) {
  HttpResponse out = [&] {
    if (request.target != "/v1/whoami") {
      return fault(404, "not found");
    }
    if (request.method != "GET") {
      return fault(405, "method not allowed");
    }
    for (const auto& [address, country] : options_.exits) {
      if (address == request.peer) {
        return answer(200, Tree{{"country", country}, {"ip", address}});
      }
    }
    return fault(403, "not through a tunnel");
  }();
  log("whoami " + request.peer + " " + std::to_string(out.status) + " " + out.body);
  return out;
}

void Service::SetAccess(std::string status, std::string expires_at) {
  std::lock_guard lock(mu_);
  status_ = std::move(status);
  expires_at_ = std::move(expires_at);
}

void Service::RejectOnce() {
  std::lock_guard lock(mu_);
  reject_once_ = true;
}

void Service::SetConfigStatus(int status) {
  std::lock_guard lock(mu_);
  config_status_ = status;
}

bool Service::Confirm() {
  std::lock_guard lock(mu_);
  // A second call changes nothing and does not move the expiry.
  if (link_ != "pending") {
    return false;
  }
  link_ = "confirmed";
  status_ = "active";
  expires_at_ = later(options_.grant);
  return true;
}

void Service::SetDown(int port, bool down) {
  std::lock_guard lock(mu_);
  if (down) {
    down_.insert(port);
  } else {
    down_.erase(port);
  }
}

void Service::Reset() {
  std::lock_guard lock(mu_);
  reset();
}

// The admin calls, on a port of their own:
//   GET  /state                                  the Snapshot as JSON
//   GET  /log                                    the log, one line each
//   POST /access {"status","expiresAt"}          sets the account
//   POST /unauthorized                           the next call that wants a token gets 401
//   POST /config-status {"status": 402}          /config answers that status; 0 serves again
//   POST /confirm                                confirms the pending messenger link (409: none)
//   POST /down {"port": 18401, "down": true}     that base drops every request
//   POST /reset                                  back to the start
HttpResponse Service::Admin(const HttpRequest& request) {
  // The public methods called below lock mu_ themselves, so this lambda must not hold it.
  HttpResponse out = [&] {
    const std::string& path = request.target;
    if (request.method == "GET" && path == "/state") {
      Snapshot s = State();
      return answer(200, Tree{{"status", s.status},
                              {"expiresAt", s.expires_at},
                              {"link", s.link},
                              {"redeemed", s.redeemed},
                              {"devices", s.devices},
                              {"registrations", s.registrations},
                              {"configStatus", s.config_status},
                              {"rejectOnce", s.reject_once},
                              {"down", s.down}});
    }
    if (request.method == "GET" && path == "/log") {
      std::string lines;
      // The line for this very request is written after the lambda, so the answer does not contain
      // it yet.
      for (const auto& line : Log()) {
        lines += line + "\n";
      }
      return HttpResponse{
          .status = 200, .headers = {{"Content-Type", "text/plain"}}, .body = std::move(lines)};
    }
    // GET on a POST path ends here too, so GET /reset is 404, not 405.
    if (request.method != "POST") {
      return fault(404, "not found");
    }
    // An empty body counts as {}, which lets /confirm, /reset and /unauthorized be sent bare. A
    // body that is present must be an object even for those.
    Tree body = Tree::object();
    if (!request.body.empty()) {
      auto parsed = object(request.body);
      if (!parsed) {
        return fault(400, "want a JSON object");
      }
      body = std::move(*parsed);
    }
    // A missing or non-numeric member becomes -1, which both callers refuse: it is neither 0 nor
    // within 100 to 599, and no valid port. Fractions are cut off, 402.9 to 402.
    auto number = [&](std::string_view name) {
      const Tree* n = json::Find(body, name);
      return n != nullptr && n->is_number() ? static_cast<int>(n->get<double>()) : -1;
    };
    if (path == "/access") {
      std::string status = text(body, "status");
      if (status.empty()) {
        return fault(400, "no status");
      }
      // A missing expiresAt clears the expiry, which /me then tells as null.
      SetAccess(status, text(body, "expiresAt"));
    } else if (path == "/unauthorized") {
      RejectOnce();
    } else if (path == "/config-status") {
      int status = number("status");
      if (status != 0 && (status < 100 || status > 599)) {
        return fault(400, "bad status");
      }
      SetConfigStatus(status);
    } else if (path == "/confirm") {
      if (!Confirm()) {
        return fault(409, "no pending link");
      }
    } else if (path == "/down") {
      int port = number("port");
      const Tree* down = json::Find(body, "down");
      if (port <= 0 || down == nullptr || !down->is_boolean()) {
        return fault(400, "want port and down");
      }
      SetDown(port, down->get<bool>());
    } else if (path == "/reset") {
      Reset();
    } else {
      return fault(404, "not found");
    }
    return answer(200, Tree::object());
  }();
  log("admin " + request.method + " " + request.target + " " + std::to_string(out.status));
  return out;
}

}  // namespace tovlen::testing::service
