#include "platform/tls/crypto.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace tovlen::tls {
namespace {

const EVP_MD* Md(Hash hash) {
  switch (hash) {
    case Hash::kSha256:
      return EVP_sha256();
    case Hash::kSha384:
      return EVP_sha384();
    case Hash::kSha512:
      return EVP_sha512();
  }
  return EVP_sha256();
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using Certificate = std::unique_ptr<X509, X509Free>;

Result<Certificate> ParseCertificate(ByteView der) {
  const unsigned char* p = der.data();
  Certificate cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert || p != der.data() + der.size()) {
    return Fail("tls: bad certificate");
  }
  return cert;
}

}  // namespace

Random SystemRandom() {
  return [](std::span<std::uint8_t> out) {
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
      // Without randomness no handshake is safe; there is no sound way on.
      std::abort();
    }
  };
}

std::size_t HashSize(Hash hash) {
  return static_cast<std::size_t>(EVP_MD_get_size(Md(hash)));
}

Bytes Digest(Hash hash, ByteView data) {
  Bytes out(HashSize(hash));
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &size, Md(hash), nullptr);
  return out;
}

Bytes Hmac(Hash hash, ByteView key, ByteView data) {
  Bytes out(HashSize(hash));
  unsigned int size = 0;
  // An empty key still needs a valid pointer.
  static const std::uint8_t kNone = 0;
  HMAC(Md(hash), key.empty() ? &kNone : key.data(), static_cast<int>(key.size()), data.data(),
       data.size(), out.data(), &size);
  return out;
}

Bytes HkdfExtract(Hash hash, ByteView salt, ByteView ikm) {
  if (salt.empty()) {
    Bytes zeros(HashSize(hash), 0);
    return Hmac(hash, zeros, ikm);
  }
  return Hmac(hash, salt, ikm);
}

Bytes HkdfExpand(Hash hash, ByteView prk, ByteView info, std::size_t length) {
  const std::size_t h = HashSize(hash);
  Bytes out((length + h - 1) / h * h);
  // T(i) = HMAC(PRK, T(i-1) | info | i), with T(0) empty.
  Bytes input(h + info.size() + 1);
  std::size_t previous = 0;
  std::uint8_t counter = 1;
  for (std::size_t at = 0; at < length; at += h, ++counter) {
    if (!info.empty()) {
      std::memcpy(input.data() + previous, info.data(), info.size());
    }
    input[previous + info.size()] = counter;
    Bytes t = Hmac(hash, prk, ByteView(input).subspan(0, previous + info.size() + 1));
    std::memcpy(out.data() + at, t.data(), h);
    std::memcpy(input.data(), t.data(), h);
    previous = h;
  }
  out.resize(length);
  return out;
}

Result<Bytes> X25519Public(ByteView private_key) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                        private_key.size()));
  Bytes out(32);
  std::size_t size = out.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &size) != 1 || size != 32) {
    return Fail("tls: bad x25519 key");
  }
  return out;
}

Result<Bytes> X25519Shared(ByteView private_key, ByteView peer_public) {
  if (peer_public.size() != 32) {
    return Fail("tls: bad x25519 share");
  }
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                        private_key.size()));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(),
                                        peer_public.size()));
  if (!key || !peer) {
    return Fail("tls: bad x25519 share");
  }
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  Bytes out(32);
  std::size_t size = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &size) != 1 || size != 32) {
    return Fail("tls: bad x25519 share");
  }
  // An all-zero secret means a low-order point (RFC 7748 section 6.1).
  Bytes zeros(32, 0);
  if (ConstantTimeEqual(out, zeros)) {
    return Fail("tls: bad x25519 share");
  }
  return out;
}

Result<Bytes> P256PublicShare() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) {
    return Fail("tls: cannot make a p-256 share");
  }
  unsigned char* point = nullptr;
  std::size_t size = EVP_PKEY_get1_encoded_public_key(key.get(), &point);
  if (size == 0 || point == nullptr) {
    return Fail("tls: cannot make a p-256 share");
  }
  Bytes out(point, point + size);
  OPENSSL_free(point);
  return out;
}

std::size_t AeadKeySize(AeadKind kind) {
  return kind == AeadKind::kAes128Gcm ? 16 : 32;
}

struct Aead::State {
  ~State() {
    EVP_CIPHER_CTX_free(seal);
    EVP_CIPHER_CTX_free(open);
  }
  EVP_CIPHER_CTX* seal = nullptr;
  EVP_CIPHER_CTX* open = nullptr;
};

Result<Aead> Aead::Make(AeadKind kind, ByteView key) {
  if (key.size() != AeadKeySize(kind)) {
    return Fail("tls: bad key size");
  }
  const EVP_CIPHER* cipher = kind == AeadKind::kAes128Gcm   ? EVP_aes_128_gcm()
                             : kind == AeadKind::kAes256Gcm ? EVP_aes_256_gcm()
                                                            : EVP_chacha20_poly1305();
  auto state = std::make_shared<State>();
  state->seal = EVP_CIPHER_CTX_new();
  state->open = EVP_CIPHER_CTX_new();
  if (state->seal == nullptr || state->open == nullptr ||
      EVP_EncryptInit_ex(state->seal, cipher, nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(state->open, cipher, nullptr, key.data(), nullptr) != 1) {
    return Fail("tls: cannot set up the cipher");
  }
  return Aead(std::move(state));
}

Result<void> Aead::Seal(ByteView nonce, ByteView aad, ByteView plaintext, Bytes& out) {
  EVP_CIPHER_CTX* ctx = state_->seal;
  std::size_t start = out.size();
  out.resize(start + plaintext.size() + kAeadTagSize);
  int len = 0;
  int tail = 0;
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx, out.data() + start, &len, plaintext.data(),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, out.data() + start + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagSize),
                          out.data() + start + plaintext.size()) != 1) {
    out.resize(start);
    return Fail("tls: cannot encrypt");
  }
  return {};
}

Result<void> Aead::Open(ByteView nonce, ByteView aad, ByteView sealed, Bytes& out) {
  if (sealed.size() < kAeadTagSize) {
    return Fail("tls: bad record mac");
  }
  EVP_CIPHER_CTX* ctx = state_->open;
  std::size_t size = sealed.size() - kAeadTagSize;
  out.resize(size);
  int len = 0;
  int tail = 0;
  std::array<std::uint8_t, kAeadTagSize> tag;
  std::memcpy(tag.data(), sealed.data() + size, kAeadTagSize);
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), static_cast<int>(size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagSize), tag.data()) !=
          1 ||
      EVP_DecryptFinal_ex(ctx, out.data() + len, &tail) != 1) {
    out.clear();
    return Fail("tls: bad record mac");
  }
  return {};
}

Result<void> VerifySignature(std::uint16_t scheme, ByteView certificate, ByteView message,
                             ByteView signature) {
  auto cert = ParseCertificate(certificate);
  if (!cert) {
    return Fail(cert.error());
  }
  EVP_PKEY* key = X509_get0_pubkey(cert->get());
  if (key == nullptr) {
    return Fail("tls: bad certificate");
  }
  const EVP_MD* md = nullptr;
  bool pss = false;
  const char* type = nullptr;
  switch (scheme) {
    case 0x0807:
      type = "ED25519";
      break;
    case 0x0403:
      type = "EC";
      md = EVP_sha256();
      break;
    case 0x0503:
      type = "EC";
      md = EVP_sha384();
      break;
    case 0x0603:
      type = "EC";
      md = EVP_sha512();
      break;
    case 0x0804:
    case 0x0805:
    case 0x0806:
      type = "RSA";
      pss = true;
      md = scheme == 0x0804 ? EVP_sha256() : scheme == 0x0805 ? EVP_sha384() : EVP_sha512();
      break;
    default:
      return Fail("tls: unsupported signature scheme");
  }
  if (EVP_PKEY_is_a(key, type) != 1) {
    return Fail("tls: signature scheme does not match the certificate");
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) != 1) {
    return Fail("tls: cannot check the signature");
  }
  if (pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
              EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1)) {
    return Fail("tls: cannot check the signature");
  }
  if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                       message.size()) != 1) {
    return Fail("tls: bad certificate verify signature");
  }
  return {};
}

Result<Ed25519Certificate> ReadEd25519Certificate(ByteView certificate) {
  auto cert = ParseCertificate(certificate);
  if (!cert) {
    return Fail(cert.error());
  }
  EVP_PKEY* key = X509_get0_pubkey(cert->get());
  if (key == nullptr || EVP_PKEY_is_a(key, "ED25519") != 1) {
    return Fail("tls: not an ed25519 certificate");
  }
  Ed25519Certificate out;
  out.public_key.resize(32);
  std::size_t size = 32;
  if (EVP_PKEY_get_raw_public_key(key, out.public_key.data(), &size) != 1 || size != 32) {
    return Fail("tls: not an ed25519 certificate");
  }
  const ASN1_BIT_STRING* signature = nullptr;
  X509_get0_signature(&signature, nullptr, cert->get());
  if (signature == nullptr) {
    return Fail("tls: bad certificate");
  }
  const unsigned char* data = ASN1_STRING_get0_data(signature);
  out.signature.assign(data, data + ASN1_STRING_length(signature));
  return out;
}

bool ConstantTimeEqual(ByteView a, ByteView b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tovlen::tls
