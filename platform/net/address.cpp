#include "platform/net/address.h"

#include <asio/ip/address.hpp>

namespace tovlen::net {

bool Destination::isIp() const {
  asio::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::string Destination::text() const {
  if (host.find(':') != std::string::npos) {
    return "[" + host + "]:" + std::to_string(port);
  }
  return host + ":" + std::to_string(port);
}

bool SecretEqual(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) {
    return false;
  }
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

bool HasAccount(const std::vector<Account>& accounts, const std::string& username,
                const std::string& password) {
  bool found = false;
  // Every account is compared, so the time does not tell which one matched.
  for (const auto& account : accounts) {
    const bool user = SecretEqual(account.username, username);
    const bool pass = SecretEqual(account.password, password);
    found |= user && pass;
  }
  return found;
}

}  // namespace tovlen::net
