#pragma once

// REALITY: a TLS 1.3 client that hides an authentication token in the ClientHello's session id
// and accepts only a server that proves, through its certificate, that it holds the private key
// behind the configured public key. Anything else (the server's camouflage site included) ends
// the handshake with "reality: server not verified" before a byte of data is sent.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/tls/client.h"
#include "platform/tls/crypto.h"
#include "platform/tls/messages.h"

namespace tovlen::tls {

// The client version carried in the token.
inline constexpr std::array<std::uint8_t, 3> kRealityClientVersion = {1, 0, 0};

struct RealityOptions {
  std::string server_name;
  Fingerprint fingerprint = Fingerprint::kChrome;
  Bytes public_key;  // the server's X25519 public key, 32 bytes
  Bytes short_id;    // 0 to 8 bytes
};

// Checks and decodes the four settings: the public key is 32 bytes in base64url without
// padding, the short id even-length hex of at most 16 digits, the fingerprint "chrome" (also
// when empty) or "firefox".
Result<RealityOptions> ParseRealityOptions(std::string_view server_name,
                                           std::string_view fingerprint,
                                           std::string_view public_key, std::string_view short_id);

struct RealityDeps {
  Random random = SystemRandom();
  // The current Unix time in seconds.
  std::function<std::int64_t()> now;
};

// A client whose ClientHello carries the token; TakeOutput() holds the ClientHello.
Result<Client> StartReality(const RealityOptions& options, const RealityDeps& deps);

// base64url without padding; nullopt when `text` is not that.
std::optional<Bytes> DecodeBase64Url(std::string_view text);

}  // namespace tovlen::tls
