#pragma once

// The engine's options as Parse reads them from the document.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

#include "platform/error/error.h"
#include "platform/net/address.h"

namespace tovlen::primary_engine {

using Duration = std::chrono::milliseconds;

// "20s", "1m", "1h30m", "1.5s", "250ms", "0": a sequence of decimal numbers with units (ns, us,
// µs, ms, s, m, h). Negative durations are refused.
Result<Duration> ParseDuration(std::string_view text);

struct LogOptions {
  bool disabled = false;
  std::string level = "info";  // trace, debug, info, warn, error, fatal, panic
  std::string output;          // a file to append to; empty: standard error
  bool timestamp = false;
};

struct InboundOptions {
  std::string type;  // "mixed"
  std::string tag;
  std::string listen = "127.0.0.1";
  std::uint16_t listen_port = 0;
  std::vector<net::Account> users;
  bool set_system_proxy = false;
};

struct OutboundOptions {
  std::string type;  // "direct", "block", "socks", "selector", "urltest"
  std::string tag;
  Duration connect_timeout{0};  // direct, socks; zero: no bound
  // socks
  std::string server;
  std::uint16_t server_port = 0;
  std::optional<net::Account> account;  // username/password, when either is given
  // selector and urltest
  std::vector<std::string> outbounds;
  std::string default_member;  // selector "default"
  bool interrupt_exist_connections = false;
  // urltest
  std::string url;
  Duration interval = std::chrono::minutes(3);
  int tolerance = 50;  // ms
  Duration idle_timeout = std::chrono::minutes(30);
};

struct Cidr {
  asio::ip::address network;
  int bits = 0;
  bool contains(const asio::ip::address& ip) const;
};

struct PortRange {
  std::uint16_t low = 0;
  std::uint16_t high = 0;
};

struct RuleOptions {
  std::vector<std::string> inbound;
  std::vector<std::string> domain;
  std::vector<std::string> domain_suffix;
  std::vector<std::string> domain_keyword;
  std::vector<Cidr> ip_cidr;
  std::vector<PortRange> port;
  std::vector<std::string> network;  // "tcp", "udp"
  std::string outbound;
};

struct RouteOptions {
  std::vector<RuleOptions> rules;
  std::string final_outbound;  // empty: the first outbound
};

struct CacheFileOptions {
  bool enabled = false;
  std::string path;
};

struct Options {
  LogOptions log;
  std::vector<InboundOptions> inbounds;
  std::vector<OutboundOptions> outbounds;
  RouteOptions route;
  CacheFileOptions cache_file;
};

}  // namespace tovlen::primary_engine
