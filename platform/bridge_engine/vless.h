#pragma once

// The VLESS header codec, pure functions over bytes.
//
// Request (client to server, sent in front of the first payload):
//   version 0 | 16-byte user id | add-ons length 0 | command (1 TCP, 2 UDP) | port (big endian)
//   | address type (1 IPv4, 2 domain name with a length byte, 3 IPv6) | address
// Response (server to client, in front of the first bytes received):
//   version 0 | add-ons length n | n bytes of add-ons
// UDP rides one stream per destination as datagrams each prefixed by a 2-byte big-endian length.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/bridge_engine/config.h"
#include "platform/error/error.h"

namespace tovlen::bridge_engine::vless {

using Bytes = std::span<const std::uint8_t>;

inline constexpr std::uint8_t kVersion = 0;

enum class Command : std::uint8_t { kTcp = 1, kUdp = 2 };

enum class AddressType : std::uint8_t { kIpv4 = 1, kDomain = 2, kIpv6 = 3 };

// The largest datagram a 2-byte length can announce.
inline constexpr std::size_t kMaxDatagram = 65535;

struct Request {
  Uuid id{};
  Command command = Command::kTcp;
  std::string host;  // dotted IPv4, IPv6 without brackets, or a domain name
  std::uint16_t port = 0;
};

// The answer of a parser: complete (value and bytes used), need more, or bad (and why).
enum class Status { kComplete, kNeedMore, kBad };

template <class T>
struct Parsed {
  Status status = Status::kNeedMore;
  T value{};
  std::size_t used = 0;
  std::string error;

  static Parsed Complete(T value, std::size_t used) {
    return Parsed{Status::kComplete, std::move(value), used, {}};
  }
  static Parsed NeedMore() { return Parsed{}; }
  static Parsed Bad(std::string why) { return Parsed{Status::kBad, T{}, 0, std::move(why)}; }
};

// The request header for `request`; an IP literal host is sent as an address, anything else as a
// domain name (at most 255 bytes).
Result<std::vector<std::uint8_t>> EncodeRequest(const Request& request);

// Reads a request header (the server's side).
Parsed<Request> ParseRequest(Bytes input);

// The response header without add-ons.
std::vector<std::uint8_t> EncodeResponse();

// Reads a response header; its value is the add-ons' length, `used` covers the whole header.
Parsed<std::size_t> ParseResponse(Bytes input);

// Appends one length-prefixed datagram; fails when the payload is over kMaxDatagram.
Result<void> AppendDatagram(std::vector<std::uint8_t>& out, Bytes payload);

// Reads one length-prefixed datagram; the value is its payload's offset and length in `input`.
Parsed<std::pair<std::size_t, std::size_t>> ParseDatagram(Bytes input);

}  // namespace tovlen::bridge_engine::vless
