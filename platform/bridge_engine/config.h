#pragma once

// The bridge engine's configuration, as Load builds it from the JSON document. Only what the
// engine implements can be expressed; ParseConfig refuses every other member, naming it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/tls/reality.h"

namespace tovlen::bridge_engine {

enum class LogLevel { kDebug, kInfo, kWarning, kError, kNone };

struct LogConfig {
  LogLevel level = LogLevel::kWarning;
  std::string access;  // path of the access log; empty when it is off ("none")
  std::string error;   // file that warnings and errors are appended to; empty: standard error
};

struct SocksAccount {
  std::string user;
  std::string pass;
};

// A SOCKS5 inbound that serves only clients presenting one of its accounts.
struct SocksInbound {
  std::string tag;
  std::string listen;  // an IP literal
  std::uint16_t port = 0;
  std::vector<SocksAccount> accounts;
  bool udp = false;  // UDP ASSOCIATE served
  std::string ip;    // the relay address told to clients; empty: the address they reached
};

using Uuid = std::array<std::uint8_t, 16>;

// A VLESS outbound over TCP, plain or with REALITY.
struct VlessOutbound {
  std::string tag;
  std::string address;  // the server: an IP literal or a name
  std::uint16_t port = 0;
  Uuid id{};
  std::optional<tls::RealityOptions> reality;  // security "reality"; none: "none"
};

struct Rule {
  std::vector<std::string> inboundTags;
  std::string outboundTag;
};

struct Config {
  LogConfig log;
  std::vector<SocksInbound> inbounds;
  std::vector<VlessOutbound> outbounds;
  std::vector<Rule> rules;

  // The outbound that traffic from inbound `tag` leaves by: the first rule naming the inbound
  // decides; without one, the first outbound. nullptr when there are no outbounds.
  const VlessOutbound* route(std::string_view inboundTag) const;
};

// Builds a Config from the document's text; errors name the member at fault.
Result<Config> ParseConfig(std::string_view document);

// Reads a UUID in its 36-character text form (hex digits, either case, dashes at 8-4-4-4-12).
std::optional<Uuid> ParseUuid(std::string_view text);

}  // namespace tovlen::bridge_engine
