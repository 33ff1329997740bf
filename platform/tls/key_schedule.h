#pragma once

// The TLS 1.3 key schedule (RFC 8446 section 7) for a full handshake without a PSK.

#include <cstdint>
#include <string_view>

#include "platform/error/error.h"
#include "platform/tls/crypto.h"
#include "platform/tls/record.h"

namespace tovlen::tls {

struct Suite {
  std::uint16_t code = 0;
  Hash hash = Hash::kSha256;
  AeadKind aead = AeadKind::kAes128Gcm;
};
// One of the three TLS 1.3 suites the client offers; other codes fail.
Result<Suite> SuiteFor(std::uint16_t code);

Bytes HkdfExpandLabel(Hash hash, ByteView secret, std::string_view label, ByteView context,
                      std::size_t length);
Bytes DeriveSecret(Hash hash, ByteView secret, std::string_view label, ByteView transcript_hash);

// The record protection for a traffic secret.
Result<RecordProtection> ProtectionFor(const Suite& suite, ByteView traffic_secret);
// The verify_data of a Finished message sent under `traffic_secret`.
Bytes FinishedData(Hash hash, ByteView traffic_secret, ByteView transcript_hash);
// The traffic secret after a KeyUpdate.
Bytes NextTrafficSecret(Hash hash, ByteView traffic_secret);

struct HandshakeSecrets {
  Bytes client;
  Bytes server;
  Bytes handshake_secret;
};
// From the (EC)DHE secret and the hash of ClientHello..ServerHello.
HandshakeSecrets DeriveHandshakeSecrets(Hash hash, ByteView shared, ByteView hello_hash);

struct ApplicationSecrets {
  Bytes client;
  Bytes server;
};
// From the handshake secret and the hash of ClientHello..server Finished.
ApplicationSecrets DeriveApplicationSecrets(Hash hash, ByteView handshake_secret,
                                            ByteView finished_hash);

}  // namespace tovlen::tls
