#pragma once

// TLS 1.3 handshake messages (RFC 8446 section 4) as functions over bytes: the ClientHello
// builder in the shapes of two browsers, and parsers for what a server sends.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/tls/crypto.h"

namespace tovlen::tls {

enum class HandshakeType : std::uint8_t {
  kClientHello = 1,
  kServerHello = 2,
  kNewSessionTicket = 4,
  kEncryptedExtensions = 8,
  kCertificate = 11,
  kCertificateRequest = 13,
  kCertificateVerify = 15,
  kFinished = 20,
  kKeyUpdate = 24,
};

inline constexpr std::uint16_t kTls13 = 0x0304;
inline constexpr std::uint16_t kGroupX25519 = 0x001d;
inline constexpr std::uint16_t kSuiteAes128GcmSha256 = 0x1301;
inline constexpr std::uint16_t kSuiteAes256GcmSha384 = 0x1302;
inline constexpr std::uint16_t kSuiteChacha20Poly1305Sha256 = 0x1303;

namespace extension {
inline constexpr std::uint16_t kServerName = 0;
inline constexpr std::uint16_t kStatusRequest = 5;
inline constexpr std::uint16_t kSupportedGroups = 10;
inline constexpr std::uint16_t kEcPointFormats = 11;
inline constexpr std::uint16_t kSignatureAlgorithms = 13;
inline constexpr std::uint16_t kAlpn = 16;
inline constexpr std::uint16_t kSignedCertificateTimestamp = 18;
inline constexpr std::uint16_t kPadding = 21;
inline constexpr std::uint16_t kExtendedMasterSecret = 23;
inline constexpr std::uint16_t kRecordSizeLimit = 28;
inline constexpr std::uint16_t kDelegatedCredentials = 34;
inline constexpr std::uint16_t kSessionTicket = 35;
inline constexpr std::uint16_t kSupportedVersions = 43;
inline constexpr std::uint16_t kPskKeyExchangeModes = 45;
inline constexpr std::uint16_t kKeyShare = 51;
inline constexpr std::uint16_t kApplicationSettings = 17513;
inline constexpr std::uint16_t kRenegotiationInfo = 65281;
}  // namespace extension

// The browser whose ClientHello ours looks like.
enum class Fingerprint { kChrome, kFirefox };

struct ClientHelloParams {
  Fingerprint fingerprint = Fingerprint::kChrome;
  std::string server_name;  // empty: no server_name extension
  Bytes random;             // 32 bytes
  Bytes x25519_public;      // 32 bytes
  Bytes p256_share;         // sent beside X25519 in the "firefox" shape; may be empty
};

// Where the 32-byte legacy session id sits in the ClientHello message (header included).
inline constexpr std::size_t kSessionIdOffset = 39;
inline constexpr std::size_t kSessionIdSize = 32;

struct ClientHello {
  Bytes message;                          // the whole handshake message, session id all zeros
  std::vector<std::uint16_t> extensions;  // extension types in the order sent
};

// `random` draws the GREASE values and the "chrome" extension order.
Result<ClientHello> BuildClientHello(const ClientHelloParams& params, const Random& random);

// One handshake message out of the handshake byte stream.
struct HandshakeMessage {
  std::uint8_t type = 0;
  ByteView body;
  ByteView whole;  // header and body, as it goes into the transcript
};
inline constexpr std::size_t kMaxHandshakeMessage = 1 << 16;
// nullopt when more bytes are needed.
Result<std::optional<HandshakeMessage>> ParseHandshake(ByteView input);

struct ServerHello {
  bool hello_retry = false;
  Bytes session_id;
  std::uint16_t cipher_suite = 0;
  std::uint16_t version = 0;  // from supported_versions; 0 when absent
  std::uint16_t key_share_group = 0;
  Bytes key_share;
};
Result<ServerHello> ParseServerHello(ByteView body);

struct EncryptedExtensions {
  std::vector<std::uint16_t> extensions;
  std::string alpn;
};
Result<EncryptedExtensions> ParseEncryptedExtensions(ByteView body);

// The certificates of a Certificate message, leaf first, as DER.
Result<std::vector<Bytes>> ParseCertificate(ByteView body);

struct CertificateVerify {
  std::uint16_t scheme = 0;
  Bytes signature;
};
Result<CertificateVerify> ParseCertificateVerify(ByteView body);

// Checks the shape of a NewSessionTicket, which the client then forgets.
Result<void> ParseNewSessionTicket(ByteView body);

// True when the server asks for the client's keys to be updated as well.
Result<bool> ParseKeyUpdate(ByteView body);

// A handshake message of `type` with `body`.
Bytes HandshakeBytes(HandshakeType type, ByteView body);

}  // namespace tovlen::tls
