#include "internal/wire/bridge.h"

#include <utility>

#include "internal/wire/tree.h"

namespace tovlen::wire {
namespace {

using json::Tree;

constexpr char kLoopback[] = "127.0.0.1";

// The member's value as it stands; null when it is absent.
Tree copy(const Tree& object, const char* name) {
  const Tree* m = member(object, name);
  return m == nullptr ? Tree(nullptr) : *m;
}

// The member when it is a string of at least one character, else nullptr.
const std::string* nonEmptyText(const Tree& object, const char* name) {
  const Tree* m = member(object, name);
  if (m == nullptr || !m->is_string() || m->get_ref<const std::string&>().empty()) {
    return nullptr;
  }
  return &m->get_ref<const std::string&>();
}

// The "tls" and "reality" objects of a bridged outbound; both nullptr when it is not one.
std::pair<const Tree*, const Tree*> bridged(const Tree& outbound) {
  if (!isText(member(outbound, "type"), "vless")) {
    return {nullptr, nullptr};
  }
  const Tree* tls = member(outbound, "tls");
  if (tls == nullptr || !tls->is_object()) {
    return {nullptr, nullptr};
  }
  const Tree* reality = member(*tls, "reality");
  if (reality == nullptr || !reality->is_object()) {
    return {nullptr, nullptr};
  }
  return {tls, reality};
}

}  // namespace

Tree vless(const std::string& tag, const Tree& outbound, const Tree& tls, const Tree& reality) {
  Tree user = Tree::object();
  user["id"] = copy(outbound, "uuid");
  user["encryption"] = "none";
  if (const std::string* flow = nonEmptyText(outbound, "flow")) {
    user["flow"] = *flow;
  }

  Tree server = Tree::object();
  server["address"] = copy(outbound, "server");
  server["port"] = copy(outbound, "server_port");
  server["users"] = Tree::array({std::move(user)});

  const std::string* fingerprint = nullptr;
  // The ClientHello shape the server configuration names for this outbound.
  if (const Tree* shape = member(tls, "utls"); shape != nullptr && shape->is_object()) {
    fingerprint = nonEmptyText(*shape, "fingerprint");
  }
  Tree realitySettings = Tree::object();
  realitySettings["serverName"] = copy(tls, "server_name");
  realitySettings["fingerprint"] = fingerprint != nullptr ? *fingerprint : "chrome";
  realitySettings["publicKey"] = copy(reality, "public_key");
  realitySettings["shortId"] = copy(reality, "short_id");

  Tree stream = Tree::object();
  stream["security"] = "reality";
  stream["realitySettings"] = std::move(realitySettings);
  const Tree* transport = member(outbound, "transport");
  if (transport != nullptr && isText(member(*transport, "type"), "grpc")) {
    stream["network"] = "grpc";
    stream["grpcSettings"] = Tree{{"serviceName", copy(*transport, "service_name")}};
  } else {
    stream["network"] = "tcp";
  }

  Tree out = Tree::object();
  out["tag"] = tag;
  out["protocol"] = "vless";
  out["settings"] = Tree{{"vnext", Tree::array({std::move(server)})}};
  out["streamSettings"] = std::move(stream);
  return out;
}

std::string bridge(Tree& outbounds, const Env& env) {
  if (!outbounds.is_array()) {
    return {};
  }
  Tree inbounds = Tree::array();
  Tree upstreams = Tree::array();
  Tree rules = Tree::array();
  for (Tree& element : outbounds) {
    const auto [tls, reality] = bridged(element);
    if (tls == nullptr) {
      continue;
    }
    const std::string tag = textOr(element, "tag");
    const int port = env.FreePort();
    // Two separate statements: the user name is drawn before the password.
    std::string user = env.Secret();
    std::string pass = env.Secret();

    Tree settings = Tree::object();
    settings["auth"] = "password";
    settings["udp"] = true;
    settings["ip"] = kLoopback;
    settings["accounts"] = Tree::array({Tree{{"user", user}, {"pass", pass}}});
    Tree inbound = Tree::object();
    inbound["tag"] = "in-" + tag;
    inbound["listen"] = kLoopback;
    inbound["port"] = port;
    inbound["protocol"] = "socks";
    inbound["settings"] = std::move(settings);
    inbounds.push_back(std::move(inbound));

    upstreams.push_back(vless(tag, element, *tls, *reality));

    Tree rule = Tree::object();
    rule["inboundTag"] = Tree::array({"in-" + tag});
    rule["outboundTag"] = tag;
    rules.push_back(std::move(rule));

    // Built whole and then put in place, so nothing of the server's outbound survives.
    Tree link = Tree::object();
    link["type"] = "socks";
    link["tag"] = tag;
    link["server"] = kLoopback;
    link["server_port"] = port;
    link["version"] = "5";
    link["username"] = std::move(user);
    link["password"] = std::move(pass);
    element = std::move(link);
  }
  if (upstreams.empty()) {
    return {};
  }
  Tree document = Tree::object();
  document["log"] = Tree{{"loglevel", "warning"}, {"access", "none"}, {"error", env.Log}};
  document["inbounds"] = std::move(inbounds);
  document["outbounds"] = std::move(upstreams);
  document["routing"] = Tree{{"rules", std::move(rules)}};
  return json::Write(document);
}

}  // namespace tovlen::wire
