#include <charconv>
#include <cmath>
#include <set>

#include "platform/primary_engine/engine.h"
#include "platform/primary_engine/internal.h"
#include "platform/primary_engine/log.h"

namespace tovlen::primary_engine {

Result<Duration> ParseDuration(std::string_view text) {
  const std::string bad = "bad duration \"" + std::string(text) + "\"";
  if (text == "0") {
    return Duration{0};
  }
  if (text.empty() || text.front() == '-') {
    return Fail(bad);
  }
  if (text.front() == '+') {
    text.remove_prefix(1);
  }
  double total_ns = 0;
  if (text.empty()) {
    return Fail(bad);
  }
  while (!text.empty()) {
    std::size_t n = 0;
    while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || text[n] == '.')) {
      ++n;
    }
    if (n == 0 || text.substr(0, n) == ".") {
      return Fail(bad);
    }
    double value = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + n, value);
    if (ec != std::errc() || p != text.data() + n) {
      return Fail(bad);
    }
    text.remove_prefix(n);
    std::size_t u = 0;
    while (u < text.size() && !((text[u] >= '0' && text[u] <= '9') || text[u] == '.')) {
      ++u;
    }
    const std::string_view unit = text.substr(0, u);
    text.remove_prefix(u);
    double scale = 0;
    if (unit == "ns") {
      scale = 1;
    } else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") {
      scale = 1e3;
    } else if (unit == "ms") {
      scale = 1e6;
    } else if (unit == "s") {
      scale = 1e9;
    } else if (unit == "m") {
      scale = 60e9;
    } else if (unit == "h") {
      scale = 3600e9;
    } else {
      return Fail(bad);
    }
    total_ns += value * scale;
  }
  // Beyond what a 64-bit count of nanoseconds holds.
  if (!std::isfinite(total_ns) || total_ns > 9.2e18) {
    return Fail(bad);
  }
  return std::chrono::duration_cast<Duration>(
      std::chrono::nanoseconds(static_cast<std::int64_t>(total_ns)));
}

bool Cidr::contains(const asio::ip::address& ip) const {
  asio::ip::address a = ip;
  if (a.is_v6() && a.to_v6().is_v4_mapped() && network.is_v4()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v4() != network.is_v4()) {
    return false;
  }
  auto compare = [&](const auto& x, const auto& y) {
    int left = bits;
    for (std::size_t i = 0; i < x.size() && left > 0; ++i, left -= 8) {
      const unsigned mask = left >= 8 ? 0xffu : (0xffu << (8 - left)) & 0xffu;
      if ((x[i] & mask) != (y[i] & mask)) {
        return false;
      }
    }
    return true;
  };
  if (a.is_v4()) {
    return compare(a.to_v4().to_bytes(), network.to_v4().to_bytes());
  }
  return compare(a.to_v6().to_bytes(), network.to_v6().to_bytes());
}

namespace {

std::string Index(std::string_view list, std::size_t i) {
  return std::string(list) + "[" + std::to_string(i) + "]";
}

Result<Cidr> ParseCidr(std::string_view text) {
  const std::size_t slash = text.find('/');
  asio::error_code ec;
  Cidr c;
  c.network = asio::ip::make_address(std::string(text.substr(0, slash)), ec);
  if (ec) {
    return Fail("bad prefix \"" + std::string(text) + "\"");
  }
  const int max = c.network.is_v4() ? 32 : 128;
  c.bits = max;
  if (slash != std::string_view::npos) {
    std::string_view b = text.substr(slash + 1);
    auto [p, fec] = std::from_chars(b.data(), b.data() + b.size(), c.bits);
    if (fec != std::errc() || p != b.data() + b.size() || b.empty() || c.bits < 0 || c.bits > max) {
      return Fail("bad prefix \"" + std::string(text) + "\"");
    }
  }
  return c;
}

void ParseLog(Members& m, LogOptions& log) {
  m.Flag("disabled", log.disabled);
  if (m.Text("level", log.level) && !ParseLevel(log.level)) {
    m.fail("engine: " + m.where("level") + ": unknown level \"" + log.level + "\"");
  }
  m.Text("output", log.output);
  m.Flag("timestamp", log.timestamp);
}

void ParseRule(Members& m, RuleOptions& rule) {
  m.Texts("inbound", rule.inbound);
  m.Texts("domain", rule.domain);
  m.Texts("domain_suffix", rule.domain_suffix);
  m.Texts("domain_keyword", rule.domain_keyword);
  std::vector<std::string> cidrs;
  if (m.Texts("ip_cidr", cidrs)) {
    for (const auto& text : cidrs) {
      auto c = ParseCidr(text);
      if (!c) {
        m.fail("engine: " + m.where("ip_cidr") + ": " + c.error().text());
        break;
      }
      rule.ip_cidr.push_back(*c);
    }
  }
  if (const json::Tree* port = m.Take("port")) {
    auto one = [&](const json::Tree& v) {
      const double d = v.is_number() ? v.get<double>() : -1;
      if (std::trunc(d) != d || d < 0 || d > 65535) {
        return m.fail("engine: " + m.where("port") + ": want a port or a list of ports");
      }
      rule.port.push_back({static_cast<std::uint16_t>(d), static_cast<std::uint16_t>(d)});
      return true;
    };
    if (port->is_array()) {
      for (const auto& v : *port) {
        if (!one(v)) {
          break;
        }
      }
    } else {
      one(*port);
    }
  }
  if (m.Texts("network", rule.network)) {
    for (const auto& n : rule.network) {
      if (n != "tcp" && n != "udp") {
        m.fail("engine: " + m.where("network") + ": want \"tcp\" or \"udp\"");
      }
    }
  }
  if (!m.Text("outbound", rule.outbound) || rule.outbound.empty()) {
    m.fail("engine: " + m.where("outbound") + ": missing");
  }
}

template <class Item, class Each>
void ParseList(Members& top, std::string_view name, std::vector<Item>& out, Each each) {
  const json::Tree* list = top.Take(name);
  if (list == nullptr) {
    return;
  }
  if (!list->is_array()) {
    top.fail("engine: " + top.where(name) + ": want a list");
    return;
  }
  for (std::size_t i = 0; i < list->size(); ++i) {
    Members m((*list)[i], top.where(Index(name, i)));
    Item item;
    each(m, item);
    if (auto done = m.Done(); !done) {
      top.fail(done.error().text());
      return;
    }
    out.push_back(std::move(item));
  }
}

// Tags must be unique and every reference must name an outbound; groups may not contain
// themselves, directly or through other groups.
Result<void> CheckReferences(const Options& o) {
  std::map<std::string, std::size_t> tags;
  for (std::size_t i = 0; i < o.outbounds.size(); ++i) {
    const auto& tag = o.outbounds[i].tag;
    if (!tag.empty() && !tags.emplace(tag, i).second) {
      return Fail("engine: " + Index("outbounds", i) + ".tag: duplicate tag \"" + tag + "\"");
    }
  }
  std::set<std::string> inbound_tags;
  for (std::size_t i = 0; i < o.inbounds.size(); ++i) {
    const auto& tag = o.inbounds[i].tag;
    if (!tag.empty() && !inbound_tags.insert(tag).second) {
      return Fail("engine: " + Index("inbounds", i) + ".tag: duplicate tag \"" + tag + "\"");
    }
  }
  for (std::size_t i = 0; i < o.outbounds.size(); ++i) {
    const auto& out = o.outbounds[i];
    for (const auto& member : out.outbounds) {
      if (!tags.contains(member)) {
        return Fail("engine: " + Index("outbounds", i) + ".outbounds: unknown outbound \"" +
                    member + "\"");
      }
    }
    if (!out.default_member.empty() && std::find(out.outbounds.begin(), out.outbounds.end(),
                                                 out.default_member) == out.outbounds.end()) {
      return Fail("engine: " + Index("outbounds", i) + ".default: not a member: \"" +
                  out.default_member + "\"");
    }
  }
  // Depth-first walk over group membership to find a cycle.
  std::vector<int> state(o.outbounds.size(), 0);  // 0 new, 1 on the stack, 2 done
  std::function<bool(std::size_t)> cyclic = [&](std::size_t i) {
    if (state[i] == 1) {
      return true;
    }
    if (state[i] == 2) {
      return false;
    }
    state[i] = 1;
    for (const auto& member : o.outbounds[i].outbounds) {
      if (cyclic(tags.at(member))) {
        return true;
      }
    }
    state[i] = 2;
    return false;
  };
  for (std::size_t i = 0; i < o.outbounds.size(); ++i) {
    if (cyclic(i)) {
      return Fail("engine: " + Index("outbounds", i) + ".outbounds: group contains itself");
    }
  }
  for (std::size_t i = 0; i < o.route.rules.size(); ++i) {
    const auto& rule = o.route.rules[i];
    if (!tags.contains(rule.outbound)) {
      return Fail("engine: route.rules[" + std::to_string(i) + "].outbound: unknown outbound \"" +
                  rule.outbound + "\"");
    }
    for (const auto& in : rule.inbound) {
      if (!inbound_tags.contains(in)) {
        return Fail("engine: route.rules[" + std::to_string(i) + "].inbound: unknown inbound \"" +
                    in + "\"");
      }
    }
  }
  if (!o.route.final_outbound.empty() && !tags.contains(o.route.final_outbound)) {
    return Fail("engine: route.final: unknown outbound \"" + o.route.final_outbound + "\"");
  }
  if (o.outbounds.empty()) {
    return Fail("engine: outbounds: at least one outbound is needed");
  }
  return {};
}

}  // namespace

Result<Options> Parse(const Context& context, std::string_view document) {
  auto tree = json::Parse(document);
  if (!tree) {
    return Fail("engine: " + tree.error().text());
  }
  const Registries& reg = context.registries();
  Options o;
  Members top(*tree, "");
  if (const json::Tree* log = top.Take("log")) {
    Members m(*log, "log");
    ParseLog(m, o.log);
    if (auto done = m.Done(); !done) {
      return std::unexpected(done.error());
    }
  }
  ParseList(top, "inbounds", o.inbounds, [&](Members& m, InboundOptions& in) {
    if (!m.Text("type", in.type) || in.type.empty()) {
      m.fail("engine: " + m.where("type") + ": missing");
      return;
    }
    auto it = reg.inbounds.find(in.type);
    if (it == reg.inbounds.end()) {
      m.fail("engine: " + m.where("type") + ": inbound type \"" + in.type + "\" not supported");
      return;
    }
    m.Text("tag", in.tag);
    it->second.parse(m, in);
  });
  ParseList(top, "outbounds", o.outbounds, [&](Members& m, OutboundOptions& out) {
    if (!m.Text("type", out.type) || out.type.empty()) {
      m.fail("engine: " + m.where("type") + ": missing");
      return;
    }
    auto it = reg.outbounds.find(out.type);
    if (it == reg.outbounds.end()) {
      m.fail("engine: " + m.where("type") + ": outbound type \"" + out.type + "\" not supported");
      return;
    }
    m.Text("tag", out.tag);
    it->second.parse(m, out);
  });
  if (const json::Tree* route = top.Take("route")) {
    Members m(*route, "route");
    ParseList(m, "rules", o.route.rules, ParseRule);
    m.Text("final", o.route.final_outbound);
    if (auto done = m.Done(); !done) {
      return std::unexpected(done.error());
    }
  }
  if (const json::Tree* experimental = top.Take("experimental")) {
    Members m(*experimental, "experimental");
    if (const json::Tree* cache = m.Take("cache_file")) {
      Members c(*cache, "experimental.cache_file");
      c.Flag("enabled", o.cache_file.enabled);
      c.Text("path", o.cache_file.path);
      if (auto done = c.Done(); !done) {
        return std::unexpected(done.error());
      }
      if (o.cache_file.enabled && o.cache_file.path.empty()) {
        return Fail("engine: experimental.cache_file.path: missing");
      }
    }
    if (auto done = m.Done(); !done) {
      return std::unexpected(done.error());
    }
  }
  if (auto done = top.Done(); !done) {
    return std::unexpected(done.error());
  }
  if (auto refs = CheckReferences(o); !refs) {
    return std::unexpected(refs.error());
  }
  return o;
}

}  // namespace tovlen::primary_engine
