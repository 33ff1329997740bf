#pragma once

// Chooses the outbound of a connection: the first rule that matches, else the final outbound.
// Within a rule every kind of condition that is given must match; the destination conditions
// (domain, domain_suffix, domain_keyword, ip_cidr) count as one kind, any of which may match.

#include <string>
#include <vector>

#include "platform/net/address.h"
#include "platform/primary_engine/internal.h"

namespace tovlen::primary_engine {

struct Metadata {
  std::string inbound;  // tag of the inbound
  net::Destination destination;
  std::string network;  // "tcp" or "udp"
};

// True when `rule` matches `m`. Names are compared without regard to ASCII case; ip_cidr only
// matches destinations given as addresses (names are not resolved for routing).
bool Matches(const RuleOptions& rule, const Metadata& m);

class Router {
 public:
  struct Entry {
    RuleOptions rule;
    Outbound* outbound = nullptr;
  };
  Router() = default;
  Router(std::vector<Entry> rules, Outbound* final_outbound, std::string final_tag);

  // The outbound for `m` and its tag.
  std::pair<Outbound*, const std::string*> Pick(const Metadata& m) const;

 private:
  std::vector<Entry> rules_;
  Outbound* final_ = nullptr;
  std::string final_tag_;
};

}  // namespace tovlen::primary_engine
