#include "platform/tls/reality.h"

#include <chrono>
#include <memory>

namespace tovlen::tls {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

int Base64UrlDigit(char c) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 26;
  }
  if (c >= '0' && c <= '9') {
    return c - '0' + 52;
  }
  if (c == '-') {
    return 62;
  }
  if (c == '_') {
    return 63;
  }
  return -1;
}

std::int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::optional<Bytes> DecodeBase64Url(std::string_view text) {
  if (text.size() % 4 == 1) {
    return std::nullopt;
  }
  Bytes out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int d = Base64UrlDigit(c);
    if (d < 0) {
      return std::nullopt;
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  // Leftover bits must be zero, so that each key has exactly one spelling.
  if ((acc & ((1u << bits) - 1)) != 0) {
    return std::nullopt;
  }
  return out;
}

Result<RealityOptions> ParseRealityOptions(std::string_view server_name,
                                           std::string_view fingerprint,
                                           std::string_view public_key, std::string_view short_id) {
  RealityOptions options;
  options.server_name = server_name;
  if (fingerprint.empty() || fingerprint == "chrome") {
    options.fingerprint = Fingerprint::kChrome;
  } else if (fingerprint == "firefox") {
    options.fingerprint = Fingerprint::kFirefox;
  } else {
    return Fail("reality: fingerprint \"" + std::string(fingerprint) + "\" is not supported");
  }
  auto key = DecodeBase64Url(public_key);
  if (!key || key->size() != 32) {
    return Fail("reality: public key is not 32 bytes of base64url");
  }
  options.public_key = *key;
  if (short_id.size() % 2 != 0 || short_id.size() > 16) {
    return Fail("reality: short id is not even-length hex of at most 16 digits");
  }
  for (std::size_t i = 0; i < short_id.size(); i += 2) {
    int hi = HexDigit(short_id[i]);
    int lo = HexDigit(short_id[i + 1]);
    if (hi < 0 || lo < 0) {
      return Fail("reality: short id is not even-length hex of at most 16 digits");
    }
    options.short_id.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  if (server_name.size() > 255) {
    return Fail("reality: server name is too long");
  }
  return options;
}

Result<Client> StartReality(const RealityOptions& options, const RealityDeps& deps) {
  if (options.public_key.size() != 32 || options.short_id.size() > 8) {
    return Fail("reality: bad options");
  }
  ClientConfig config;
  config.x25519_private.resize(32);
  deps.random(config.x25519_private);
  config.hello.random.resize(32);
  deps.random(config.hello.random);
  config.hello.fingerprint = options.fingerprint;
  config.hello.server_name = options.server_name;
  if (options.fingerprint == Fingerprint::kFirefox) {
    auto share = P256PublicShare();
    if (!share) {
      return Fail(share.error());
    }
    config.hello.p256_share = *share;
  }
  auto shared = X25519Shared(config.x25519_private, options.public_key);
  if (!shared) {
    return Fail("reality: bad public key");
  }
  ByteView random(config.hello.random);
  auto auth_key = std::make_shared<Bytes>(
      HkdfExpand(Hash::kSha256, HkdfExtract(Hash::kSha256, random.subspan(0, 20), *shared),
                 View("REALITY"), 32));

  Bytes token(16, 0);
  std::copy(kRealityClientVersion.begin(), kRealityClientVersion.end(), token.begin());
  std::int64_t now = deps.now ? deps.now() : SystemNow();
  for (int i = 0; i < 4; ++i) {
    token[4 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(now) >> (24 - 8 * i));
  }
  std::copy(options.short_id.begin(), options.short_id.end(), token.begin() + 8);
  Bytes nonce(random.begin() + 20, random.end());

  ClientHooks hooks;
  hooks.stamp_hello = [auth_key, token, nonce](std::span<std::uint8_t> hello) -> Result<void> {
    auto aead = Aead::Make(AeadKind::kAes256Gcm, *auth_key);
    if (!aead) {
      return Fail(aead.error());
    }
    Bytes sealed;
    if (auto ok = aead->Seal(nonce, hello, token, sealed); !ok || sealed.size() != 32) {
      return Fail("reality: cannot seal the session id");
    }
    std::copy(sealed.begin(), sealed.end(), hello.begin() + kSessionIdOffset);
    return {};
  };
  hooks.check_certificate = [auth_key](const std::vector<Bytes>& chain) -> Result<void> {
    auto leaf = ReadEd25519Certificate(chain.front());
    if (!leaf ||
        !ConstantTimeEqual(leaf->signature, Hmac(Hash::kSha512, *auth_key, leaf->public_key))) {
      return Fail("reality: server not verified");
    }
    return {};
  };
  return Client::Start(std::move(config), std::move(hooks), deps.random);
}

}  // namespace tovlen::tls
