#include "platform/primary_engine/route.h"

#include <algorithm>

namespace tovlen::primary_engine {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  // A fully qualified name's final dot does not change where it goes.
  if (!out.empty() && out.back() == '.') {
    out.pop_back();
  }
  return out;
}

bool MatchesAddress(const RuleOptions& r, const net::Destination& d) {
  asio::error_code ec;
  const auto ip = asio::ip::make_address(d.host, ec);
  if (!ec) {
    return std::any_of(r.ip_cidr.begin(), r.ip_cidr.end(),
                       [&](const Cidr& c) { return c.contains(ip); });
  }
  const std::string host = Lower(d.host);
  for (const auto& domain : r.domain) {
    if (host == Lower(domain)) {
      return true;
    }
  }
  for (const auto& suffix : r.domain_suffix) {
    std::string s = Lower(suffix);
    if (!s.empty() && s.front() == '.') {
      // ".example.com": subdomains only.
      if (host.ends_with(s)) {
        return true;
      }
      continue;
    }
    if (host == s ||
        (host.size() > s.size() && host.ends_with(s) && host[host.size() - s.size() - 1] == '.')) {
      return true;
    }
  }
  for (const auto& keyword : r.domain_keyword) {
    if (host.find(Lower(keyword)) != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool Matches(const RuleOptions& r, const Metadata& m) {
  auto in = [](const std::vector<std::string>& list, const std::string& v) {
    return std::find(list.begin(), list.end(), v) != list.end();
  };
  if (!r.inbound.empty() && !in(r.inbound, m.inbound)) {
    return false;
  }
  if (!r.network.empty() && !in(r.network, m.network)) {
    return false;
  }
  if (!r.port.empty() && std::none_of(r.port.begin(), r.port.end(), [&](const PortRange& p) {
        return m.destination.port >= p.low && m.destination.port <= p.high;
      })) {
    return false;
  }
  const bool has_address = !r.domain.empty() || !r.domain_suffix.empty() ||
                           !r.domain_keyword.empty() || !r.ip_cidr.empty();
  return !has_address || MatchesAddress(r, m.destination);
}

Router::Router(std::vector<Entry> rules, Outbound* final_outbound, std::string final_tag)
    : rules_(std::move(rules)), final_(final_outbound), final_tag_(std::move(final_tag)) {}

std::pair<Outbound*, const std::string*> Router::Pick(const Metadata& m) const {
  for (const auto& e : rules_) {
    if (Matches(e.rule, m)) {
      return {e.outbound, &e.rule.outbound};
    }
  }
  return {final_, &final_tag_};
}

}  // namespace tovlen::primary_engine
