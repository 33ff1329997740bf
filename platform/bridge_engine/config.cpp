#include "platform/bridge_engine/config.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "platform/json/json.h"

namespace tovlen::bridge_engine {
namespace {

using json::Tree;

std::unexpected<Error> bad(const std::string& path, std::string_view what) {
  return Fail("bridge engine: " + path + ": " + std::string(what));
}

std::string member(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

std::string element(const std::string& path, std::size_t i) {
  return path + "[" + std::to_string(i) + "]";
}

// Refuses the first member of `obj` (in key order) that is not in `known`.
Result<void> onlyKnown(const Tree& obj, const std::string& path,
                       std::initializer_list<std::string_view> known) {
  for (const auto& [key, value] : obj.items()) {
    if (std::find(known.begin(), known.end(), key) == known.end()) {
      return bad(member(path, key), "not supported");
    }
  }
  return {};
}

Result<const Tree*> object(const Tree& parent, std::string_view key, const std::string& path) {
  auto it = parent.find(key);
  if (it == parent.end()) {
    return bad(member(path, key), "missing");
  }
  if (!it->is_object()) {
    return bad(member(path, key), "not an object");
  }
  return &*it;
}

Result<const Tree*> array(const Tree& parent, std::string_view key, const std::string& path) {
  auto it = parent.find(key);
  if (it == parent.end()) {
    return bad(member(path, key), "missing");
  }
  if (!it->is_array()) {
    return bad(member(path, key), "not an array");
  }
  return &*it;
}

// A string member; `fallback` when absent (nullopt: it is required).
Result<std::string> text(const Tree& parent, std::string_view key, const std::string& path,
                         std::optional<std::string_view> fallback = std::nullopt) {
  auto it = parent.find(key);
  if (it == parent.end()) {
    if (fallback) {
      return std::string(*fallback);
    }
    return bad(member(path, key), "missing");
  }
  if (!it->is_string()) {
    return bad(member(path, key), "not a string");
  }
  return it->get<std::string>();
}

Result<std::uint16_t> port(const Tree& parent, std::string_view key, const std::string& path,
                           bool zeroAllowed) {
  auto it = parent.find(key);
  if (it == parent.end()) {
    return bad(member(path, key), "missing");
  }
  if (!it->is_number()) {
    return bad(member(path, key), "not a number");
  }
  const double v = it->get<double>();
  if (!(v >= (zeroAllowed ? 0 : 1) && v <= 65535) || std::floor(v) != v) {
    return bad(member(path, key), "not a port");
  }
  return static_cast<std::uint16_t>(v);
}

bool isIpLiteral(std::string_view s) {
  // Dotted quad or something with a colon (IPv6); the listener itself rejects what is not.
  if (s.find(':') != std::string_view::npos) {
    return true;
  }
  int dots = 0;
  for (char c : s) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

Result<LogConfig> parseLog(const Tree& log) {
  const std::string path = "log";
  if (auto ok = onlyKnown(log, path, {"access", "error", "loglevel"}); !ok) {
    return std::unexpected(ok.error());
  }
  LogConfig out;
  auto level = text(log, "loglevel", path, "warning");
  if (!level) {
    return std::unexpected(level.error());
  }
  static constexpr std::pair<std::string_view, LogLevel> kLevels[] = {
      {"debug", LogLevel::kDebug},
      {"info", LogLevel::kInfo},
      {"warning", LogLevel::kWarning},
      {"error", LogLevel::kError},
      {"none", LogLevel::kNone}};
  auto found = std::find_if(std::begin(kLevels), std::end(kLevels),
                            [&](const auto& l) { return l.first == *level; });
  if (found == std::end(kLevels)) {
    return bad("log.loglevel", "unknown level \"" + *level + "\"");
  }
  out.level = found->second;
  auto access = text(log, "access", path, "none");
  if (!access) {
    return std::unexpected(access.error());
  }
  out.access = *access == "none" ? "" : *access;
  auto error = text(log, "error", path, "");
  if (!error) {
    return std::unexpected(error.error());
  }
  out.error = *error;
  return out;
}

Result<SocksInbound> parseInbound(const Tree& in, const std::string& path) {
  if (!in.is_object()) {
    return bad(path, "not an object");
  }
  if (auto ok = onlyKnown(in, path, {"listen", "port", "protocol", "settings", "tag"}); !ok) {
    return std::unexpected(ok.error());
  }
  SocksInbound out;
  auto protocol = text(in, "protocol", path);
  if (!protocol) {
    return std::unexpected(protocol.error());
  }
  if (*protocol != "socks") {
    return bad(member(path, "protocol"), "\"" + *protocol + "\" is not supported");
  }
  auto tag = text(in, "tag", path, "");
  auto listen = text(in, "listen", path, "127.0.0.1");
  auto p = port(in, "port", path, true);
  for (auto* r : {&tag, &listen}) {
    if (!*r) {
      return std::unexpected(r->error());
    }
  }
  if (!p) {
    return std::unexpected(p.error());
  }
  if (!isIpLiteral(*listen)) {
    return bad(member(path, "listen"), "not an ip address");
  }
  out.tag = *tag;
  out.listen = *listen;
  out.port = *p;

  const std::string spath = member(path, "settings");
  auto settings = object(in, "settings", path);
  if (!settings) {
    return std::unexpected(settings.error());
  }
  const Tree& s = **settings;
  if (auto ok = onlyKnown(s, spath, {"accounts", "auth", "ip", "udp"}); !ok) {
    return std::unexpected(ok.error());
  }
  auto auth = text(s, "auth", spath);
  if (!auth) {
    return std::unexpected(auth.error());
  }
  if (*auth != "password") {
    return bad(member(spath, "auth"), "\"" + *auth + "\" is not supported");
  }
  auto accounts = array(s, "accounts", spath);
  if (!accounts) {
    return std::unexpected(accounts.error());
  }
  if ((*accounts)->empty()) {
    return bad(member(spath, "accounts"), "empty");
  }
  for (std::size_t i = 0; i < (*accounts)->size(); ++i) {
    const Tree& a = (**accounts)[i];
    const std::string apath = element(member(spath, "accounts"), i);
    if (!a.is_object()) {
      return bad(apath, "not an object");
    }
    if (auto ok = onlyKnown(a, apath, {"pass", "user"}); !ok) {
      return std::unexpected(ok.error());
    }
    auto user = text(a, "user", apath);
    if (!user) {
      return std::unexpected(user.error());
    }
    auto pass = text(a, "pass", apath);
    if (!pass) {
      return std::unexpected(pass.error());
    }
    // SOCKS5 carries each in one length byte.
    if (user->empty() || user->size() > 255 || pass->empty() || pass->size() > 255) {
      return bad(apath, "user and pass must be 1 to 255 bytes");
    }
    out.accounts.push_back({*user, *pass});
  }
  if (auto it = s.find("udp"); it != s.end()) {
    if (!it->is_boolean()) {
      return bad(member(spath, "udp"), "not a boolean");
    }
    out.udp = it->get<bool>();
  }
  auto ip = text(s, "ip", spath, "");
  if (!ip) {
    return std::unexpected(ip.error());
  }
  if (!ip->empty() && !isIpLiteral(*ip)) {
    return bad(member(spath, "ip"), "not an ip address");
  }
  out.ip = *ip;
  return out;
}

// A string member that may be absent or null (the client writes null for what the server's
// configuration lacks): the empty text then.
Result<std::string> optionalText(const Tree& parent, std::string_view key,
                                 const std::string& path) {
  auto it = parent.find(key);
  if (it == parent.end() || it->is_null()) {
    return std::string();
  }
  return text(parent, key, path);
}

Result<std::optional<tls::RealityOptions>> parseReality(const Tree& stream,
                                                        const std::string& spath) {
  const std::string rpath = member(spath, "realitySettings");
  auto settings = object(stream, "realitySettings", spath);
  if (!settings) {
    return std::unexpected(settings.error());
  }
  if (auto ok = onlyKnown(**settings, rpath, {"fingerprint", "publicKey", "serverName", "shortId"});
      !ok) {
    return std::unexpected(ok.error());
  }
  auto serverName = optionalText(**settings, "serverName", rpath);
  auto fingerprint = optionalText(**settings, "fingerprint", rpath);
  auto publicKey = optionalText(**settings, "publicKey", rpath);
  auto shortId = optionalText(**settings, "shortId", rpath);
  for (auto* r : {&serverName, &fingerprint, &publicKey, &shortId}) {
    if (!*r) {
      return std::unexpected(r->error());
    }
  }
  auto options = tls::ParseRealityOptions(*serverName, *fingerprint, *publicKey, *shortId);
  if (!options) {
    return bad(rpath, options.error().text());
  }
  return std::optional<tls::RealityOptions>(std::move(*options));
}

Result<std::optional<tls::RealityOptions>> parseStream(const Tree& parent,
                                                       const std::string& path) {
  auto it = parent.find("streamSettings");
  if (it == parent.end()) {
    return std::nullopt;
  }
  const std::string spath = member(path, "streamSettings");
  if (!it->is_object()) {
    return bad(spath, "not an object");
  }
  if (auto ok = onlyKnown(*it, spath, {"network", "realitySettings", "security"}); !ok) {
    return std::unexpected(ok.error());
  }
  auto network = text(*it, "network", spath, "tcp");
  if (!network) {
    return std::unexpected(network.error());
  }
  if (*network != "tcp") {
    return bad(member(spath, "network"), "\"" + *network + "\" is not supported");
  }
  auto security = text(*it, "security", spath, "none");
  if (!security) {
    return std::unexpected(security.error());
  }
  if (*security == "reality") {
    return parseReality(*it, spath);
  }
  if (*security != "none") {
    return bad(member(spath, "security"), "\"" + *security + "\" is not supported");
  }
  if (it->contains("realitySettings")) {
    return bad(member(spath, "realitySettings"), "needs security \"reality\"");
  }
  return std::nullopt;
}

Result<VlessOutbound> parseOutbound(const Tree& o, const std::string& path) {
  if (!o.is_object()) {
    return bad(path, "not an object");
  }
  if (auto ok = onlyKnown(o, path, {"protocol", "settings", "streamSettings", "tag"}); !ok) {
    return std::unexpected(ok.error());
  }
  VlessOutbound out;
  auto protocol = text(o, "protocol", path);
  if (!protocol) {
    return std::unexpected(protocol.error());
  }
  if (*protocol != "vless") {
    return bad(member(path, "protocol"), "\"" + *protocol + "\" is not supported");
  }
  auto tag = text(o, "tag", path, "");
  if (!tag) {
    return std::unexpected(tag.error());
  }
  out.tag = *tag;
  auto reality = parseStream(o, path);
  if (!reality) {
    return std::unexpected(reality.error());
  }
  out.reality = std::move(*reality);

  const std::string spath = member(path, "settings");
  auto settings = object(o, "settings", path);
  if (!settings) {
    return std::unexpected(settings.error());
  }
  if (auto ok = onlyKnown(**settings, spath, {"vnext"}); !ok) {
    return std::unexpected(ok.error());
  }
  auto vnext = array(**settings, "vnext", spath);
  if (!vnext) {
    return std::unexpected(vnext.error());
  }
  const std::string vpath = member(spath, "vnext");
  if ((*vnext)->size() != 1) {
    return bad(vpath, "must hold exactly one server");
  }
  const Tree& server = (**vnext)[0];
  const std::string server_path = element(vpath, 0);
  if (!server.is_object()) {
    return bad(server_path, "not an object");
  }
  if (auto ok = onlyKnown(server, server_path, {"address", "port", "users"}); !ok) {
    return std::unexpected(ok.error());
  }
  auto address = text(server, "address", server_path);
  if (!address) {
    return std::unexpected(address.error());
  }
  if (address->empty() || address->size() > 255) {
    return bad(member(server_path, "address"), "not a host");
  }
  out.address = *address;
  auto p = port(server, "port", server_path, false);
  if (!p) {
    return std::unexpected(p.error());
  }
  out.port = *p;
  auto users = array(server, "users", server_path);
  if (!users) {
    return std::unexpected(users.error());
  }
  const std::string upath = member(server_path, "users");
  if ((*users)->size() != 1) {
    return bad(upath, "must hold exactly one user");
  }
  const Tree& user = (**users)[0];
  const std::string user_path = element(upath, 0);
  if (!user.is_object()) {
    return bad(user_path, "not an object");
  }
  if (auto ok = onlyKnown(user, user_path, {"encryption", "flow", "id"}); !ok) {
    return std::unexpected(ok.error());
  }
  auto id = text(user, "id", user_path);
  if (!id) {
    return std::unexpected(id.error());
  }
  auto uuid = ParseUuid(*id);
  if (!uuid) {
    // The id is the account's secret: it is never repeated in an error.
    return bad(member(user_path, "id"), "not a uuid");
  }
  out.id = *uuid;
  auto encryption = text(user, "encryption", user_path, "none");
  if (!encryption) {
    return std::unexpected(encryption.error());
  }
  if (*encryption != "none") {
    return bad(member(user_path, "encryption"), "\"" + *encryption + "\" is not supported");
  }
  auto flow = text(user, "flow", user_path, "");
  if (!flow) {
    return std::unexpected(flow.error());
  }
  if (!flow->empty()) {
    return bad(member(user_path, "flow"), "\"" + *flow + "\" is not supported");
  }
  return out;
}

Result<std::vector<Rule>> parseRouting(const Tree& routing) {
  if (auto ok = onlyKnown(routing, "routing", {"rules"}); !ok) {
    return std::unexpected(ok.error());
  }
  std::vector<Rule> out;
  if (routing.find("rules") == routing.end()) {
    return out;
  }
  auto rules = array(routing, "rules", "routing");
  if (!rules) {
    return std::unexpected(rules.error());
  }
  for (std::size_t i = 0; i < (*rules)->size(); ++i) {
    const Tree& r = (**rules)[i];
    const std::string rpath = element("routing.rules", i);
    if (!r.is_object()) {
      return bad(rpath, "not an object");
    }
    if (auto ok = onlyKnown(r, rpath, {"inboundTag", "outboundTag"}); !ok) {
      return std::unexpected(ok.error());
    }
    Rule rule;
    auto tags = array(r, "inboundTag", rpath);
    if (!tags) {
      return std::unexpected(tags.error());
    }
    for (std::size_t j = 0; j < (*tags)->size(); ++j) {
      const Tree& t = (**tags)[j];
      if (!t.is_string()) {
        return bad(element(member(rpath, "inboundTag"), j), "not a string");
      }
      rule.inboundTags.push_back(t.get<std::string>());
    }
    auto outbound = text(r, "outboundTag", rpath);
    if (!outbound) {
      return std::unexpected(outbound.error());
    }
    rule.outboundTag = *outbound;
    out.push_back(std::move(rule));
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

}  // namespace

std::optional<Uuid> ParseUuid(std::string_view text) {
  if (text.size() != 36) {
    return std::nullopt;
  }
  Uuid out{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') {
        return std::nullopt;
      }
      ++i;
      continue;
    }
    const int hi = hexValue(text[i]);
    const int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) {
      return std::nullopt;
    }
    out[n++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

const VlessOutbound* Config::route(std::string_view inboundTag) const {
  for (const Rule& rule : rules) {
    if (std::find(rule.inboundTags.begin(), rule.inboundTags.end(), inboundTag) !=
        rule.inboundTags.end()) {
      for (const VlessOutbound& o : outbounds) {
        if (o.tag == rule.outboundTag) {
          return &o;
        }
      }
    }
  }
  return outbounds.empty() ? nullptr : &outbounds.front();
}

Result<Config> ParseConfig(std::string_view document) {
  auto tree = json::Parse(document);
  if (!tree) {
    return Fail(tree.error().Wrap("bridge engine"));
  }
  if (!tree->is_object()) {
    return Fail("bridge engine: the configuration is not a json object");
  }
  const Tree& root = *tree;
  if (auto ok = onlyKnown(root, "", {"inbounds", "log", "outbounds", "routing"}); !ok) {
    return std::unexpected(ok.error());
  }
  Config config;
  if (auto it = root.find("log"); it != root.end()) {
    if (!it->is_object()) {
      return bad("log", "not an object");
    }
    auto log = parseLog(*it);
    if (!log) {
      return std::unexpected(log.error());
    }
    config.log = std::move(*log);
  }
  if (root.find("inbounds") != root.end()) {
    auto inbounds = array(root, "inbounds", "");
    if (!inbounds) {
      return std::unexpected(inbounds.error());
    }
    for (std::size_t i = 0; i < (*inbounds)->size(); ++i) {
      auto in = parseInbound((**inbounds)[i], element("inbounds", i));
      if (!in) {
        return std::unexpected(in.error());
      }
      config.inbounds.push_back(std::move(*in));
    }
  }
  if (root.find("outbounds") != root.end()) {
    auto outbounds = array(root, "outbounds", "");
    if (!outbounds) {
      return std::unexpected(outbounds.error());
    }
    for (std::size_t i = 0; i < (*outbounds)->size(); ++i) {
      auto out = parseOutbound((**outbounds)[i], element("outbounds", i));
      if (!out) {
        return std::unexpected(out.error());
      }
      config.outbounds.push_back(std::move(*out));
    }
  }
  if (auto it = root.find("routing"); it != root.end()) {
    if (!it->is_object()) {
      return bad("routing", "not an object");
    }
    auto rules = parseRouting(*it);
    if (!rules) {
      return std::unexpected(rules.error());
    }
    config.rules = std::move(*rules);
  }
  for (std::size_t i = 0; i < config.rules.size(); ++i) {
    const std::string& tag = config.rules[i].outboundTag;
    if (std::none_of(config.outbounds.begin(), config.outbounds.end(),
                     [&](const VlessOutbound& o) { return o.tag == tag; })) {
      return bad(member(element("routing.rules", i), "outboundTag"), "no outbound \"" + tag + "\"");
    }
  }
  if (!config.inbounds.empty() && config.outbounds.empty()) {
    return Fail("bridge engine: outbounds: none given");
  }
  return config;
}

}  // namespace tovlen::bridge_engine
