#pragma once

// Where a client wants to go: a host (an IP literal or a name, kept as sent) and a port.
// Names are kept unresolved so that proxying outbounds can pass them on.

#include <cstdint>
#include <string>
#include <vector>

namespace tovlen::net {

struct Destination {
  std::string host;
  std::uint16_t port = 0;

  // True when host is an IPv4 or IPv6 literal rather than a name.
  bool isIp() const;
  // "host:port", with IPv6 literals in brackets.
  std::string text() const;

  friend bool operator==(const Destination&, const Destination&) = default;
};

// User name and password pair of a proxy account.
struct Account {
  std::string username;
  std::string password;
};

// Compares two texts in time that depends only on their lengths, for secrets.
bool SecretEqual(const std::string& a, const std::string& b);

// True when `accounts` holds the pair (username, password).
bool HasAccount(const std::vector<Account>& accounts, const std::string& username,
                const std::string& password);

}  // namespace tovlen::net
