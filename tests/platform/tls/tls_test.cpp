#include "platform/tls/client.h"

#include <random>

#include <gtest/gtest.h>

#include "platform/tls/reality.h"
#include "platform/tls/record.h"

namespace tovlen::tls {
namespace {

Random Seeded(std::uint32_t seed) {
  auto engine = std::make_shared<std::mt19937>(seed);
  return [engine](std::span<std::uint8_t> out) {
    for (auto& b : out) {
      b = static_cast<std::uint8_t>((*engine)());
    }
  };
}

TEST(RealityOptionsTest, ChecksEachSetting) {
  const std::string key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  struct Case {
    std::string fingerprint, public_key, short_id, error;
  };
  const Case cases[] = {
      {"chrome", key, "", ""},
      {"", key, "0123456789abcdef", ""},
      {"firefox", key, "AB", ""},
      {"safari", key, "", "reality: fingerprint \"safari\" is not supported"},
      {"Chrome", key, "", "reality: fingerprint \"Chrome\" is not supported"},
      {"chrome", key + "=", "", "reality: public key is not 32 bytes of base64url"},
      {"chrome", key.substr(1), "", "reality: public key is not 32 bytes of base64url"},
      {"chrome", key.substr(0, 42) + "+", "", "reality: public key is not 32 bytes of base64url"},
      {"chrome", key, "abc", "reality: short id is not even-length hex of at most 16 digits"},
      {"chrome", key, "0123456789abcdef01",
       "reality: short id is not even-length hex of at most 16 digits"},
      {"chrome", key, "zz", "reality: short id is not even-length hex of at most 16 digits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fingerprint + " " + c.public_key + " " + c.short_id);
    auto options = ParseRealityOptions("example.com", c.fingerprint, c.public_key, c.short_id);
    if (c.error.empty()) {
      ASSERT_TRUE(options) << options.error().text();
      EXPECT_EQ(options->public_key.size(), 32u);
      EXPECT_EQ(options->public_key[31], 31);
      EXPECT_EQ(options->short_id.size(), c.short_id.size() / 2);
    } else {
      ASSERT_FALSE(options);
      EXPECT_EQ(options.error().text(), c.error);
    }
  }
}

ClientHelloParams Params(Fingerprint fingerprint, std::string name = "example.com") {
  ClientHelloParams p;
  p.fingerprint = fingerprint;
  p.server_name = std::move(name);
  p.random.assign(32, 7);
  p.x25519_public.assign(32, 9);
  return p;
}

TEST(ClientHelloTest, ChromeShuffles_FirefoxKeepsItsOrder) {
  auto a = BuildClientHello(Params(Fingerprint::kChrome), Seeded(1));
  auto b = BuildClientHello(Params(Fingerprint::kChrome), Seeded(2));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->extensions, b->extensions);
  // GREASE first and last, the same extensions in both.
  EXPECT_EQ(a->extensions.front() & 0x0f0f, 0x0a0a);
  auto sorted_a = a->extensions;
  auto sorted_b = b->extensions;
  std::erase_if(sorted_a, [](auto t) { return (t & 0x0f0f) == 0x0a0a; });
  std::erase_if(sorted_b, [](auto t) { return (t & 0x0f0f) == 0x0a0a; });
  std::sort(sorted_a.begin(), sorted_a.end());
  std::sort(sorted_b.begin(), sorted_b.end());
  EXPECT_EQ(sorted_a, sorted_b);

  auto c = BuildClientHello(Params(Fingerprint::kFirefox), Seeded(1));
  auto d = BuildClientHello(Params(Fingerprint::kFirefox), Seeded(2));
  ASSERT_TRUE(c && d);
  EXPECT_EQ(c->extensions, d->extensions);
  EXPECT_EQ(c->extensions.front(), extension::kServerName);
}

TEST(ClientHelloTest, LayoutAndChromePadding) {
  for (auto fingerprint : {Fingerprint::kChrome, Fingerprint::kFirefox}) {
    auto hello = BuildClientHello(Params(fingerprint), Seeded(3));
    ASSERT_TRUE(hello);
    const Bytes& m = hello->message;
    EXPECT_EQ(m[0], 1);
    EXPECT_EQ((std::size_t{m[1]} << 16 | std::size_t{m[2]} << 8 | m[3]) + 4, m.size());
    EXPECT_EQ(m[4], 3);
    EXPECT_EQ(m[5], 3);
    EXPECT_EQ(m[kSessionIdOffset - 1], 32);
    EXPECT_TRUE(std::all_of(m.begin() + kSessionIdOffset, m.begin() + kSessionIdOffset + 32,
                            [](auto b) { return b == 0; }));
    if (fingerprint == Fingerprint::kChrome) {
      // Short enough to be padded: Chrome pads to 512 bytes.
      EXPECT_EQ(m.size(), 512u);
      EXPECT_EQ(hello->extensions.back(), extension::kPadding);
    }
  }
}

TEST(RecordTest, SealOpenAndTamper) {
  Bytes key(16, 1);
  Bytes iv(12, 2);
  auto writer = RecordProtection::Make(AeadKind::kAes128Gcm, key, iv);
  auto reader = RecordProtection::Make(AeadKind::kAes128Gcm, key, iv);
  ASSERT_TRUE(writer && reader);
  Bytes wire;
  ASSERT_TRUE(writer->Seal(ContentType::kApplicationData, View("one"), wire));
  ASSERT_TRUE(writer->Seal(ContentType::kAlert, View("tw"), wire));
  std::size_t first = 5 + 3 + 1 + 16;
  EXPECT_EQ(wire.size(), first + 5 + 2 + 1 + 16);

  // Split anywhere: the parser waits for the rest.
  auto partial = ParseRecord(ByteView(wire).subspan(0, first - 1));
  ASSERT_TRUE(partial);
  EXPECT_FALSE(*partial);

  Bytes content;
  auto r1 = ParseRecord(wire);
  ASSERT_TRUE(r1 && *r1);
  auto t1 = reader->Open(**r1, content);
  ASSERT_TRUE(t1);
  EXPECT_EQ(*t1, ContentType::kApplicationData);
  EXPECT_EQ(std::string(content.begin(), content.end()), "one");

  Bytes tampered(wire.begin() + first, wire.end());
  tampered[7] ^= 1;
  auto r2 = ParseRecord(tampered);
  ASSERT_TRUE(r2 && *r2);
  auto t2 = reader->Open(**r2, content);
  ASSERT_FALSE(t2);
  EXPECT_EQ(t2.error().text(), "tls: bad record mac");

  // The same record replayed to a reader that is one sequence number behind fails too.
  auto replay = ParseRecord(wire);
  EXPECT_FALSE(reader->Open(**replay, content));
}

TEST(RecordTest, RefusesWhatCannotBeARecord) {
  struct Case {
    Bytes bytes;
    std::string error;
  };
  const Case cases[] = {
      {{0x18, 3, 3, 0, 1, 0}, "tls: bad record type"},
      {{0x17, 4, 3, 0, 1, 0}, "tls: bad record version"},
      {{0x17, 3, 3, 0x41, 0x01}, "tls: record too large"},
  };
  for (const auto& c : cases) {
    auto r = ParseRecord(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(ClientTest, RefusesBadServerHellos) {
  auto start = [] {
    ClientConfig config;
    config.hello = Params(Fingerprint::kChrome);
    config.x25519_private.assign(32, 5);
    return Client::Start(config, {}, Seeded(4));
  };
  // A ServerHello with the given version and group in its extensions.
  auto server_hello = [](std::uint16_t version, std::uint16_t group, std::uint16_t suite) {
    Bytes body = {3, 3};
    body.insert(body.end(), 32, 0x42);
    body.push_back(32);
    body.insert(body.end(), 32, 0);  // our session id is all zeros without a stamp
    body.push_back(static_cast<std::uint8_t>(suite >> 8));
    body.push_back(static_cast<std::uint8_t>(suite));
    body.push_back(0);
    Bytes ext = {
        0, 43, 0, 2,  static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version),
        0, 51, 0, 36, static_cast<std::uint8_t>(group >> 8),   static_cast<std::uint8_t>(group),
        0, 32};
    ext.insert(ext.end(), 32, 9);
    body.push_back(static_cast<std::uint8_t>(ext.size() >> 8));
    body.push_back(static_cast<std::uint8_t>(ext.size()));
    body.insert(body.end(), ext.begin(), ext.end());
    Bytes record;
    AppendPlainRecord(ContentType::kHandshake, HandshakeBytes(HandshakeType::kServerHello, body),
                      record);
    return record;
  };
  struct Case {
    Bytes bytes;
    std::string error;
  };
  const Case cases[] = {
      {server_hello(0x0303, kGroupX25519, 0x1301), "tls: server did not choose tls 1.3"},
      {server_hello(kTls13, 0x0017, 0x1301), "tls: server did not choose x25519"},
      {server_hello(kTls13, kGroupX25519, 0xc02f),
       "tls: server chose a cipher suite that was not offered"},
      {{21, 3, 3, 0, 2, 2, 40}, "tls: alert 40 from server"},
      {{23, 3, 3, 0, 1, 0}, "tls: unexpected record"},
  };
  for (const auto& c : cases) {
    auto client = start();
    ASSERT_TRUE(client);
    EXPECT_FALSE(client->TakeOutput().empty());
    auto fed = client->Feed(c.bytes);
    ASSERT_FALSE(fed);
    EXPECT_EQ(fed.error().text(), c.error);
    EXPECT_TRUE(client->TakeOutput().empty());
    EXPECT_FALSE(client->Feed({}));  // dead for good
  }
}

}  // namespace
}  // namespace tovlen::tls
