#pragma once

// SOCKS5 server-side message codec (greeting, password sub-negotiation, request, UDP datagram
// header), pure functions over bytes.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/bridge_engine/vless.h"

namespace tovlen::bridge_engine::socks {

using vless::Bytes;
using vless::Parsed;

inline constexpr std::uint8_t kVersion = 5;
inline constexpr std::uint8_t kAuthVersion = 1;
inline constexpr std::uint8_t kMethodPassword = 2;
inline constexpr std::uint8_t kNoAcceptableMethod = 0xff;

enum class Command : std::uint8_t { kConnect = 1, kBind = 2, kUdpAssociate = 3 };

enum class Reply : std::uint8_t {
  kSucceeded = 0,
  kGeneralFailure = 1,
  kNotAllowed = 2,
  kHostUnreachable = 4,
  kConnectionRefused = 5,
  kCommandNotSupported = 7,
  kAddressTypeNotSupported = 8,
};

struct Address {
  std::string host;  // dotted IPv4, IPv6 without brackets, or a domain name
  std::uint16_t port = 0;
};

struct Credentials {
  std::string user;
  std::string pass;
};

struct Request {
  std::uint8_t command = 0;
  Address address;
};

struct Datagram {
  Address address;
  std::size_t offset = 0;  // where the payload begins in the input
};

// The client's method offer; the value is the list of methods.
Parsed<std::vector<std::uint8_t>> ParseGreeting(Bytes input);
// The user name and password sub-negotiation.
Parsed<Credentials> ParseCredentials(Bytes input);
// A request; an unknown address type is bad.
Parsed<Request> ParseRequest(Bytes input);
// The header of a UDP datagram sent to the relay; fragments are refused as bad.
Parsed<Datagram> ParseDatagram(Bytes input);

// ATYP, address and port: IP literals as addresses, anything else as a domain name.
void AppendAddress(std::vector<std::uint8_t>& out, const Address& address);
// A reply to a request, with the given bound address.
std::vector<std::uint8_t> EncodeReply(Reply reply, const Address& bound);
// The header of a UDP datagram sent back to the client.
std::vector<std::uint8_t> EncodeDatagramHeader(const Address& from);

}  // namespace tovlen::bridge_engine::socks
