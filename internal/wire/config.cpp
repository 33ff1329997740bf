#include "internal/wire/config.h"

#include <cmath>
#include <limits>
#include <utility>

#include "deploy/values.h"
#include "internal/wire/bridge.h"
#include "internal/wire/tree.h"
#include "platform/json/json.h"

namespace tovlen::wire {
namespace {

using json::Tree;

// A listen port truncated toward zero. Ports beyond the range of int saturate, so a huge value
// still counts as a probe (only 0 means none) and the engine judges it when it starts.
int truncatedPort(double value) {
  const double t = std::trunc(value);
  if (t >= static_cast<double>(std::numeric_limits<int>::max())) {
    return std::numeric_limits<int>::max();
  }
  if (t <= static_cast<double>(std::numeric_limits<int>::min())) {
    return std::numeric_limits<int>::min();
  }
  return static_cast<int>(t);
}

bool isProbe(const Tree& inbound) {
  const Tree* users = member(inbound, "users");
  return isText(member(inbound, "type"), "mixed") && users != nullptr && users->is_array() &&
         !users->empty();
}

Tree localIn(int port) {
  Tree in = Tree::object();
  in["type"] = "mixed";
  in["tag"] = "local-in";
  in["listen"] = "127.0.0.1";
  in["listen_port"] = port;
  in["set_system_proxy"] = true;
  return in;
}

// Drops the "tun" inbounds, finds the probe (the last mixed inbound with users) and appends the
// local-in inbound on `port`. On error the tree is left as it was.
Result<Probe> inbounds(Tree& tree, int port) {
  Tree* list = member(tree, "inbounds");
  const bool isList = list != nullptr && list->is_array();

  // Read first and move later, so that a failure leaves the tree untouched without a copy.
  Probe probe;
  if (isList) {
    for (const Tree& element : *list) {
      if (!isProbe(element)) {
        continue;
      }
      const Tree* listenPort = member(element, "listen_port");
      probe.Port = listenPort != nullptr && listenPort->is_number()
                       ? truncatedPort(listenPort->get<double>())
                       : 0;
      const Tree& first = member(element, "users")->front();
      probe.Username = textOr(first, "username");
      probe.Password = textOr(first, "password");
    }
  }
  if (probe.Port == 0) {
    return Fail("config has no probe entry");
  }

  Tree kept = Tree::array();
  if (isList) {
    for (Tree& element : *list) {
      if (!element.is_object()) {
        kept.push_back(nullptr);
        continue;
      }
      if (isText(member(element, "type"), "tun")) {
        continue;
      }
      kept.push_back(std::move(element));
    }
  }
  kept.push_back(localIn(port));
  tree["inbounds"] = std::move(kept);
  return probe;
}

// Adapts one outbound for failover; `outbound` is nullptr when the element is not an object.
void failover(Tree* outbound) {
  if (outbound == nullptr) {
    return;
  }
  const Tree* type = member(*outbound, "type");
  if (isText(type, "vless")) {
    if (member(*outbound, "connect_timeout") == nullptr) {
      (*outbound)["connect_timeout"] = "20s";
    }
  } else if (isText(type, "selector")) {
    outbound->erase("default");
    (*outbound)["type"] = "urltest";
    (*outbound)["url"] = std::string(deploy::kExitCheck);
    (*outbound)["interval"] = "1m";
    (*outbound)["tolerance"] = 150;
    (*outbound)["idle_timeout"] = "30m";
  }
}

}  // namespace

Result<Prepared> Prepare(std::string_view server, const Env& env) {
  auto parsed = json::Parse(server);
  if (!parsed) {
    return Fail(parsed.error());
  }
  Tree& tree = *parsed;
  // The reader takes an object, and reads null as an empty one.
  if (auto object = json::Reader(tree).Done(); !object) {
    return Fail(object.error());
  }
  if (tree.is_null()) {
    tree = Tree::object();
  }

  auto probe = inbounds(tree, env.Port);
  if (!probe) {
    return Fail(probe.error());
  }

  if (Tree* experimental = member(tree, "experimental"); experimental != nullptr) {
    if (Tree* cache = member(*experimental, "cache_file"); cache != nullptr && cache->is_object()) {
      (*cache)["path"] = env.Cache;
    }
  }

  Tree none = Tree::array();
  Tree* outbounds = member(tree, "outbounds");
  if (outbounds != nullptr && outbounds->is_array()) {
    for (Tree& element : *outbounds) {
      failover(element.is_object() ? &element : nullptr);
    }
  } else {
    outbounds = &none;
  }

  Prepared out;
  out.Bridge = bridge(*outbounds, env);
  out.Primary = json::Write(tree);
  out.Probe = std::move(*probe);
  return out;
}

}  // namespace tovlen::wire
