#include "platform/tls/messages.h"

#include <algorithm>
#include <array>
#include <set>

namespace tovlen::tls {
namespace {

// A cursor over untrusted bytes; every read checks the length first.
class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}

  bool U8(std::uint8_t& out) {
    if (data_.size() < 1) {
      return false;
    }
    out = data_[0];
    data_ = data_.subspan(1);
    return true;
  }
  bool U16(std::uint16_t& out) {
    ByteView b;
    if (!Take(2, b)) {
      return false;
    }
    out = static_cast<std::uint16_t>((b[0] << 8) | b[1]);
    return true;
  }
  bool U24(std::size_t& out) {
    ByteView b;
    if (!Take(3, b)) {
      return false;
    }
    out = (std::size_t{b[0]} << 16) | (std::size_t{b[1]} << 8) | b[2];
    return true;
  }
  bool Take(std::size_t n, ByteView& out) {
    if (data_.size() < n) {
      return false;
    }
    out = data_.subspan(0, n);
    data_ = data_.subspan(n);
    return true;
  }
  // A vector with a length prefix of `width` bytes.
  bool Vector(int width, ByteView& out) {
    std::size_t n = 0;
    if (width == 1) {
      std::uint8_t v = 0;
      if (!U8(v)) {
        return false;
      }
      n = v;
    } else if (width == 2) {
      std::uint16_t v = 0;
      if (!U16(v)) {
        return false;
      }
      n = v;
    } else if (!U24(n)) {
      return false;
    }
    return Take(n, out);
  }
  bool Empty() const { return data_.empty(); }

 private:
  ByteView data_;
};

class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}
  void U8(std::uint8_t v) { out_.push_back(v); }
  void U16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void Put(ByteView b) { Append(out_, b); }
  // Writes what `body` writes behind a length prefix of `width` bytes.
  template <class F>
  void Vector(int width, F&& body) {
    std::size_t at = out_.size();
    out_.resize(at + width);
    body();
    std::size_t n = out_.size() - at - width;
    for (int i = 0; i < width; ++i) {
      out_[at + i] = static_cast<std::uint8_t>(n >> (8 * (width - 1 - i)));
    }
  }

 private:
  Bytes& out_;
};

constexpr std::array<std::uint8_t, 32> kHelloRetryRandom = {
    0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
    0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

struct Extension {
  std::uint16_t type;
  Bytes body;
};

Extension Make(std::uint16_t type, auto&& body) {
  Extension e{type, {}};
  Writer w(e.body);
  body(w);
  return e;
}

void U16List(Writer& w, int width, std::initializer_list<std::uint16_t> values) {
  w.Vector(width, [&] {
    for (auto v : values) {
      w.U16(v);
    }
  });
}

// GREASE values (RFC 8701) are 0x?a?a with both nibbles equal.
std::uint16_t Grease(std::uint8_t r) {
  std::uint8_t n = static_cast<std::uint8_t>((r & 0xf0) | 0x0a);
  return static_cast<std::uint16_t>((n << 8) | n);
}

std::vector<Extension> ChromeExtensions(const ClientHelloParams& p, std::uint16_t group_grease,
                                        std::uint16_t version_grease) {
  std::vector<Extension> e;
  if (!p.server_name.empty()) {
    e.push_back(Make(extension::kServerName, [&](Writer& w) {
      w.Vector(2, [&] {
        w.U8(0);
        w.Vector(2, [&] { w.Put(View(p.server_name)); });
      });
    }));
  }
  e.push_back(Make(extension::kExtendedMasterSecret, [](Writer&) {}));
  e.push_back(Make(extension::kRenegotiationInfo, [](Writer& w) { w.U8(0); }));
  e.push_back(Make(extension::kSupportedGroups, [&](Writer& w) {
    U16List(w, 2, {group_grease, kGroupX25519, 0x0017, 0x0018});
  }));
  e.push_back(Make(extension::kEcPointFormats, [](Writer& w) { w.Vector(1, [&] { w.U8(0); }); }));
  e.push_back(Make(extension::kSessionTicket, [](Writer&) {}));
  e.push_back(Make(extension::kAlpn, [](Writer& w) {
    w.Vector(2, [&] {
      w.Vector(1, [&] { w.Put(View("h2")); });
      w.Vector(1, [&] { w.Put(View("http/1.1")); });
    });
  }));
  e.push_back(Make(extension::kStatusRequest, [](Writer& w) {
    w.U8(1);
    w.U16(0);
    w.U16(0);
  }));
  e.push_back(Make(extension::kSignatureAlgorithms, [](Writer& w) {
    U16List(w, 2, {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0807});
  }));
  e.push_back(Make(extension::kSignedCertificateTimestamp, [](Writer&) {}));
  e.push_back(Make(extension::kKeyShare, [&](Writer& w) {
    w.Vector(2, [&] {
      w.U16(group_grease);
      w.Vector(2, [&] { w.U8(0); });
      w.U16(kGroupX25519);
      w.Vector(2, [&] { w.Put(p.x25519_public); });
    });
  }));
  e.push_back(
      Make(extension::kPskKeyExchangeModes, [](Writer& w) { w.Vector(1, [&] { w.U8(1); }); }));
  e.push_back(Make(extension::kSupportedVersions, [&](Writer& w) {
    U16List(w, 1, {version_grease, kTls13, 0x0303});
  }));
  e.push_back(Make(extension::kApplicationSettings, [](Writer& w) {
    w.Vector(2, [&] { w.Vector(1, [&] { w.Put(View("h2")); }); });
  }));
  return e;
}

std::vector<Extension> FirefoxExtensions(const ClientHelloParams& p) {
  std::vector<Extension> e;
  if (!p.server_name.empty()) {
    e.push_back(Make(extension::kServerName, [&](Writer& w) {
      w.Vector(2, [&] {
        w.U8(0);
        w.Vector(2, [&] { w.Put(View(p.server_name)); });
      });
    }));
  }
  e.push_back(Make(extension::kExtendedMasterSecret, [](Writer&) {}));
  e.push_back(Make(extension::kRenegotiationInfo, [](Writer& w) { w.U8(0); }));
  e.push_back(Make(extension::kSupportedGroups, [](Writer& w) {
    U16List(w, 2, {kGroupX25519, 0x0017, 0x0018, 0x0019, 0x0100, 0x0101});
  }));
  e.push_back(Make(extension::kEcPointFormats, [](Writer& w) { w.Vector(1, [&] { w.U8(0); }); }));
  e.push_back(Make(extension::kSessionTicket, [](Writer&) {}));
  e.push_back(Make(extension::kAlpn, [](Writer& w) {
    w.Vector(2, [&] {
      w.Vector(1, [&] { w.Put(View("h2")); });
      w.Vector(1, [&] { w.Put(View("http/1.1")); });
    });
  }));
  e.push_back(Make(extension::kStatusRequest, [](Writer& w) {
    w.U8(1);
    w.U16(0);
    w.U16(0);
  }));
  e.push_back(Make(extension::kDelegatedCredentials, [](Writer& w) {
    U16List(w, 2, {0x0403, 0x0503, 0x0603, 0x0203});
  }));
  e.push_back(Make(extension::kKeyShare, [&](Writer& w) {
    w.Vector(2, [&] {
      w.U16(kGroupX25519);
      w.Vector(2, [&] { w.Put(p.x25519_public); });
      if (!p.p256_share.empty()) {
        w.U16(0x0017);
        w.Vector(2, [&] { w.Put(p.p256_share); });
      }
    });
  }));
  e.push_back(Make(extension::kSupportedVersions, [](Writer& w) {
    U16List(w, 1, {kTls13, 0x0303});
  }));
  e.push_back(Make(extension::kSignatureAlgorithms, [](Writer& w) {
    U16List(w, 2,
            {0x0403, 0x0503, 0x0603, 0x0807, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0203,
             0x0201});
  }));
  e.push_back(
      Make(extension::kPskKeyExchangeModes, [](Writer& w) { w.Vector(1, [&] { w.U8(1); }); }));
  e.push_back(Make(extension::kRecordSizeLimit, [](Writer& w) { w.U16(0x4001); }));
  return e;
}

std::size_t RandomBelow(const Random& random, std::size_t n) {
  std::array<std::uint8_t, 4> b{};
  random(b);
  std::uint32_t v =
      (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  return v % n;
}

}  // namespace

Result<ClientHello> BuildClientHello(const ClientHelloParams& p, const Random& random) {
  if (p.random.size() != 32 || p.x25519_public.size() != 32) {
    return Fail("tls: bad client hello parameters");
  }
  if (p.server_name.size() > 255) {
    return Fail("tls: server name too long");
  }
  bool chrome = p.fingerprint == Fingerprint::kChrome;
  std::array<std::uint8_t, 5> g{};
  random(g);
  std::uint16_t suite_grease = Grease(g[0]);
  std::uint16_t group_grease = Grease(g[1]);
  std::uint16_t ext_grease1 = Grease(g[2]);
  std::uint16_t ext_grease2 = Grease(g[3]);
  if (ext_grease2 == ext_grease1) {
    ext_grease2 ^= 0x1010;  // two extensions of one type are not allowed
  }
  std::uint16_t version_grease = Grease(g[4]);

  std::vector<Extension> extensions;
  if (chrome) {
    extensions = ChromeExtensions(p, group_grease, version_grease);
    for (std::size_t i = extensions.size(); i > 1; --i) {
      std::swap(extensions[i - 1], extensions[RandomBelow(random, i)]);
    }
    extensions.insert(extensions.begin(), Extension{ext_grease1, {}});
    extensions.push_back(Extension{ext_grease2, {0}});
  } else {
    extensions = FirefoxExtensions(p);
  }

  ClientHello hello;
  Bytes& out = hello.message;
  Writer w(out);
  w.U8(static_cast<std::uint8_t>(HandshakeType::kClientHello));
  w.Vector(3, [&] {
    w.U16(0x0303);
    w.Put(p.random);
    w.Vector(1, [&] { out.resize(out.size() + kSessionIdSize, 0); });
    w.Vector(2, [&] {
      if (chrome) {
        for (auto s : {suite_grease, kSuiteAes128GcmSha256, kSuiteAes256GcmSha384,
                       kSuiteChacha20Poly1305Sha256, std::uint16_t{0xc02b}, std::uint16_t{0xc02f},
                       std::uint16_t{0xc02c}, std::uint16_t{0xc030}, std::uint16_t{0xcca9},
                       std::uint16_t{0xcca8}, std::uint16_t{0xc013}, std::uint16_t{0xc014},
                       std::uint16_t{0x009c}, std::uint16_t{0x009d}, std::uint16_t{0x002f},
                       std::uint16_t{0x0035}}) {
          w.U16(s);
        }
      } else {
        for (auto s : {kSuiteAes128GcmSha256, kSuiteChacha20Poly1305Sha256, kSuiteAes256GcmSha384,
                       std::uint16_t{0xc02b}, std::uint16_t{0xc02f}, std::uint16_t{0xcca9},
                       std::uint16_t{0xcca8}, std::uint16_t{0xc02c}, std::uint16_t{0xc030},
                       std::uint16_t{0xc00a}, std::uint16_t{0xc009}, std::uint16_t{0xc013},
                       std::uint16_t{0xc014}, std::uint16_t{0x009c}, std::uint16_t{0x009d},
                       std::uint16_t{0x002f}, std::uint16_t{0x0035}}) {
          w.U16(s);
        }
      }
    });
    w.Vector(1, [&] { w.U8(0); });
    w.Vector(2, [&] {
      for (const auto& e : extensions) {
        w.U16(e.type);
        w.Vector(2, [&] { w.Put(e.body); });
        hello.extensions.push_back(e.type);
      }
      if (chrome) {
        // Chrome pads a hello of 256 to 511 bytes up to 512 (the padding extension's own 4
        // header bytes count), which some old servers needed.
        std::size_t length = out.size();
        if (length > 0xff && length < 0x200) {
          std::size_t pad = 0x200 - length;
          pad = pad >= 5 ? pad - 4 : 1;
          w.U16(extension::kPadding);
          w.Vector(2, [&] { out.resize(out.size() + pad, 0); });
          hello.extensions.push_back(extension::kPadding);
        }
      }
    });
  });
  return hello;
}

Result<std::optional<HandshakeMessage>> ParseHandshake(ByteView input) {
  if (input.size() < 4) {
    return std::nullopt;
  }
  std::size_t length = (std::size_t{input[1]} << 16) | (std::size_t{input[2]} << 8) | input[3];
  if (length > kMaxHandshakeMessage) {
    return Fail("tls: handshake message too large");
  }
  if (input.size() < 4 + length) {
    return std::nullopt;
  }
  return HandshakeMessage{input[0], input.subspan(4, length), input.subspan(0, 4 + length)};
}

Result<ServerHello> ParseServerHello(ByteView body) {
  Reader r(body);
  std::uint16_t legacy_version = 0;
  ByteView random;
  ByteView session_id;
  ByteView extensions;
  ServerHello hello;
  std::uint8_t compression = 0;
  if (!r.U16(legacy_version) || !r.Take(32, random) || !r.Vector(1, session_id) ||
      !r.U16(hello.cipher_suite) || !r.U8(compression) || !r.Vector(2, extensions) || !r.Empty()) {
    return Fail("tls: bad server hello");
  }
  if (legacy_version != 0x0303 || compression != 0 || session_id.size() > 32) {
    return Fail("tls: bad server hello");
  }
  hello.hello_retry = std::equal(random.begin(), random.end(), kHelloRetryRandom.begin());
  hello.session_id.assign(session_id.begin(), session_id.end());
  std::set<std::uint16_t> seen;
  Reader er(extensions);
  while (!er.Empty()) {
    std::uint16_t type = 0;
    ByteView data;
    if (!er.U16(type) || !er.Vector(2, data) || !seen.insert(type).second) {
      return Fail("tls: bad server hello");
    }
    Reader dr(data);
    if (type == extension::kSupportedVersions) {
      if (!dr.U16(hello.version) || !dr.Empty()) {
        return Fail("tls: bad server hello");
      }
    } else if (type == extension::kKeyShare) {
      ByteView key;
      if (!dr.U16(hello.key_share_group) || (!hello.hello_retry && !dr.Vector(2, key)) ||
          !dr.Empty()) {
        return Fail("tls: bad server hello");
      }
      hello.key_share.assign(key.begin(), key.end());
    } else if (type != 41 /* pre_shared_key */ && type != 44 /* cookie */) {
      return Fail("tls: unexpected extension in server hello");
    }
  }
  return hello;
}

Result<EncryptedExtensions> ParseEncryptedExtensions(ByteView body) {
  Reader r(body);
  ByteView extensions;
  if (!r.Vector(2, extensions) || !r.Empty()) {
    return Fail("tls: bad encrypted extensions");
  }
  EncryptedExtensions out;
  Reader er(extensions);
  while (!er.Empty()) {
    std::uint16_t type = 0;
    ByteView data;
    if (!er.U16(type) || !er.Vector(2, data) ||
        std::find(out.extensions.begin(), out.extensions.end(), type) != out.extensions.end()) {
      return Fail("tls: bad encrypted extensions");
    }
    out.extensions.push_back(type);
    if (type == extension::kAlpn) {
      Reader ar(data);
      ByteView list;
      ByteView name;
      if (!ar.Vector(2, list) || !ar.Empty()) {
        return Fail("tls: bad encrypted extensions");
      }
      Reader lr(list);
      if (!lr.Vector(1, name) || !lr.Empty() || name.empty()) {
        return Fail("tls: bad encrypted extensions");
      }
      out.alpn.assign(name.begin(), name.end());
    }
  }
  return out;
}

Result<std::vector<Bytes>> ParseCertificate(ByteView body) {
  Reader r(body);
  ByteView context;
  ByteView list;
  if (!r.Vector(1, context) || !r.Vector(3, list) || !r.Empty() || !context.empty()) {
    return Fail("tls: bad certificate message");
  }
  std::vector<Bytes> out;
  Reader lr(list);
  while (!lr.Empty()) {
    ByteView cert;
    ByteView extensions;
    if (!lr.Vector(3, cert) || !lr.Vector(2, extensions) || cert.empty()) {
      return Fail("tls: bad certificate message");
    }
    out.emplace_back(cert.begin(), cert.end());
  }
  if (out.empty()) {
    return Fail("tls: server sent no certificate");
  }
  return out;
}

Result<CertificateVerify> ParseCertificateVerify(ByteView body) {
  Reader r(body);
  CertificateVerify out;
  ByteView signature;
  if (!r.U16(out.scheme) || !r.Vector(2, signature) || !r.Empty()) {
    return Fail("tls: bad certificate verify");
  }
  out.signature.assign(signature.begin(), signature.end());
  return out;
}

Result<void> ParseNewSessionTicket(ByteView body) {
  Reader r(body);
  ByteView lifetime;
  ByteView age_add;
  ByteView nonce;
  ByteView ticket;
  ByteView extensions;
  if (!r.Take(4, lifetime) || !r.Take(4, age_add) || !r.Vector(1, nonce) || !r.Vector(2, ticket) ||
      !r.Vector(2, extensions) || !r.Empty() || ticket.empty()) {
    return Fail("tls: bad new session ticket");
  }
  return {};
}

Result<bool> ParseKeyUpdate(ByteView body) {
  if (body.size() != 1 || body[0] > 1) {
    return Fail("tls: bad key update");
  }
  return body[0] == 1;
}

Bytes HandshakeBytes(HandshakeType type, ByteView body) {
  Bytes out;
  Writer w(out);
  w.U8(static_cast<std::uint8_t>(type));
  w.Vector(3, [&] { w.Put(body); });
  return out;
}

}  // namespace tovlen::tls
