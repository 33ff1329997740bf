#pragma once

// The TLS 1.3 record layer (RFC 8446 section 5) as functions over bytes: framing, and the
// protection of one direction with its traffic key and sequence number.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/error/error.h"
#include "platform/tls/crypto.h"

namespace tovlen::tls {

enum class ContentType : std::uint8_t {
  kChangeCipherSpec = 20,
  kAlert = 21,
  kHandshake = 22,
  kApplicationData = 23,
};

inline constexpr std::size_t kRecordHeaderSize = 5;
inline constexpr std::size_t kMaxPlaintext = 1 << 14;
// A protected record may carry up to 256 bytes of expansion.
inline constexpr std::size_t kMaxCiphertext = kMaxPlaintext + 256;

struct Record {
  std::uint8_t type = 0;
  ByteView header;    // the 5 header bytes, the additional data of a protected record
  ByteView fragment;  // the bytes after the header
  std::size_t consumed = 0;
};

// The first record of `input`: nullopt when more bytes are needed, an error when what is there
// cannot be a TLS 1.3 record.
Result<std::optional<Record>> ParseRecord(ByteView input);

// Appends an unprotected record (the ClientHello's record says 0x0301 for old servers' sake).
void AppendPlainRecord(ContentType type, ByteView fragment, Bytes& out,
                       std::uint16_t legacy_version = 0x0303);

// One direction's record protection: the AEAD key, the static IV and the sequence number.
class RecordProtection {
 public:
  static Result<RecordProtection> Make(AeadKind kind, ByteView key, ByteView iv);

  // Appends one protected record holding `content` (at most kMaxPlaintext bytes) of `type`.
  Result<void> Seal(ContentType type, ByteView content, Bytes& out);
  // Opens a protected record; `content` receives its content, the result is its real type.
  Result<ContentType> Open(const Record& record, Bytes& content);

 private:
  RecordProtection(Aead aead, Bytes iv) : aead_(std::move(aead)), iv_(std::move(iv)) {}
  std::array<std::uint8_t, kAeadNonceSize> Nonce() const;

  Aead aead_;
  Bytes iv_;
  std::uint64_t sequence_ = 0;
  Bytes scratch_;
};

}  // namespace tovlen::tls
