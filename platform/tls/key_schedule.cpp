#include "platform/tls/key_schedule.h"

#include <string>

namespace tovlen::tls {

Result<Suite> SuiteFor(std::uint16_t code) {
  switch (code) {
    case 0x1301:
      return Suite{code, Hash::kSha256, AeadKind::kAes128Gcm};
    case 0x1302:
      return Suite{code, Hash::kSha384, AeadKind::kAes256Gcm};
    case 0x1303:
      return Suite{code, Hash::kSha256, AeadKind::kChacha20Poly1305};
    default:
      return Fail("tls: server chose a cipher suite that was not offered");
  }
}

Bytes HkdfExpandLabel(Hash hash, ByteView secret, std::string_view label, ByteView context,
                      std::size_t length) {
  std::string full = "tls13 " + std::string(label);
  Bytes info;
  info.push_back(static_cast<std::uint8_t>(length >> 8));
  info.push_back(static_cast<std::uint8_t>(length));
  info.push_back(static_cast<std::uint8_t>(full.size()));
  Append(info, View(full));
  info.push_back(static_cast<std::uint8_t>(context.size()));
  Append(info, context);
  return HkdfExpand(hash, secret, info, length);
}

Bytes DeriveSecret(Hash hash, ByteView secret, std::string_view label, ByteView transcript_hash) {
  return HkdfExpandLabel(hash, secret, label, transcript_hash, HashSize(hash));
}

Result<RecordProtection> ProtectionFor(const Suite& suite, ByteView traffic_secret) {
  Bytes key = HkdfExpandLabel(suite.hash, traffic_secret, "key", {}, AeadKeySize(suite.aead));
  Bytes iv = HkdfExpandLabel(suite.hash, traffic_secret, "iv", {}, kAeadNonceSize);
  return RecordProtection::Make(suite.aead, key, iv);
}

Bytes FinishedData(Hash hash, ByteView traffic_secret, ByteView transcript_hash) {
  Bytes key = HkdfExpandLabel(hash, traffic_secret, "finished", {}, HashSize(hash));
  return Hmac(hash, key, transcript_hash);
}

Bytes NextTrafficSecret(Hash hash, ByteView traffic_secret) {
  return HkdfExpandLabel(hash, traffic_secret, "traffic upd", {}, HashSize(hash));
}

HandshakeSecrets DeriveHandshakeSecrets(Hash hash, ByteView shared, ByteView hello_hash) {
  Bytes zeros(HashSize(hash), 0);
  Bytes early = HkdfExtract(hash, zeros, zeros);
  Bytes derived = DeriveSecret(hash, early, "derived", Digest(hash, {}));
  HandshakeSecrets out;
  out.handshake_secret = HkdfExtract(hash, derived, shared);
  out.client = DeriveSecret(hash, out.handshake_secret, "c hs traffic", hello_hash);
  out.server = DeriveSecret(hash, out.handshake_secret, "s hs traffic", hello_hash);
  return out;
}

ApplicationSecrets DeriveApplicationSecrets(Hash hash, ByteView handshake_secret,
                                            ByteView finished_hash) {
  Bytes zeros(HashSize(hash), 0);
  Bytes derived = DeriveSecret(hash, handshake_secret, "derived", Digest(hash, {}));
  Bytes master = HkdfExtract(hash, derived, zeros);
  return {DeriveSecret(hash, master, "c ap traffic", finished_hash),
          DeriveSecret(hash, master, "s ap traffic", finished_hash)};
}

}  // namespace tovlen::tls
