#pragma once

// The few cryptographic operations the TLS 1.3 client needs, over OpenSSL's EVP interfaces.

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace tovlen::tls {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Fills its argument with random bytes; injected so tests can make handshakes reproducible.
using Random = std::function<void(std::span<std::uint8_t>)>;
// The system's cryptographic random source.
Random SystemRandom();

// Appends `data` to `out`. (vector::insert of a range trips a false g++ 12 warning at -O3.)
inline void Append(Bytes& out, ByteView data) {
  std::size_t at = out.size();
  out.resize(at + data.size());
  if (!data.empty()) {
    std::memcpy(out.data() + at, data.data(), data.size());
  }
}

inline ByteView View(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

enum class Hash { kSha256, kSha384, kSha512 };
std::size_t HashSize(Hash hash);
Bytes Digest(Hash hash, ByteView data);
Bytes Hmac(Hash hash, ByteView key, ByteView data);
// HKDF (RFC 5869) built on Hmac.
Bytes HkdfExtract(Hash hash, ByteView salt, ByteView ikm);
Bytes HkdfExpand(Hash hash, ByteView prk, ByteView info, std::size_t length);

// X25519: the public key of a 32-byte private key, and the shared secret with a peer's key.
Result<Bytes> X25519Public(ByteView private_key);
Result<Bytes> X25519Shared(ByteView private_key, ByteView peer_public);

// A fresh P-256 key share (uncompressed point); only sent for shape, never used.
Result<Bytes> P256PublicShare();

enum class AeadKind { kAes128Gcm, kAes256Gcm, kChacha20Poly1305 };
std::size_t AeadKeySize(AeadKind kind);
inline constexpr std::size_t kAeadTagSize = 16;
inline constexpr std::size_t kAeadNonceSize = 12;

// One AEAD key, kept in a cipher context so each record costs no set-up.
class Aead {
 public:
  static Result<Aead> Make(AeadKind kind, ByteView key);
  // Appends ciphertext and tag of `plaintext` to `out`.
  Result<void> Seal(ByteView nonce, ByteView aad, ByteView plaintext, Bytes& out);
  // Writes the plaintext of `sealed` (ciphertext and tag) to `out`; fails when it is not genuine.
  Result<void> Open(ByteView nonce, ByteView aad, ByteView sealed, Bytes& out);

 private:
  struct State;
  explicit Aead(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Checks a TLS 1.3 signature (`scheme` is the SignatureScheme code) by the key of the DER
// certificate `certificate` over `message`.
Result<void> VerifySignature(std::uint16_t scheme, ByteView certificate, ByteView message,
                             ByteView signature);

// The raw Ed25519 public key and the signature value of a DER certificate; fails when the
// certificate does not hold an Ed25519 key.
struct Ed25519Certificate {
  Bytes public_key;
  Bytes signature;
};
Result<Ed25519Certificate> ReadEd25519Certificate(ByteView certificate);

bool ConstantTimeEqual(ByteView a, ByteView b);

}  // namespace tovlen::tls
