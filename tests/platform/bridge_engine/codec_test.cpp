#include "platform/bridge_engine/vless.h"

#include <gtest/gtest.h>

namespace tovlen::bridge_engine {
namespace {

using Bytes = std::vector<std::uint8_t>;

Uuid testId() {
  Uuid id{};
  for (std::size_t i = 0; i < id.size(); ++i) {
    id[i] = static_cast<std::uint8_t>(0xa0 + i);
  }
  return id;
}

Bytes idBytes() {
  const Uuid id = testId();
  return Bytes(id.begin(), id.end());
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

TEST(VlessRequest, EncodesEachAddressType) {
  struct Case {
    vless::Request request;
    Bytes tail;  // what follows version, id and add-ons length
  };
  const Case cases[] = {
      {{testId(), vless::Command::kTcp, "127.0.0.1", 80}, {1, 0, 80, 1, 127, 0, 0, 1}},
      {{testId(), vless::Command::kUdp, "example.com", 0x1234},
       cat({{2, 0x12, 0x34, 2, 11}, Bytes{'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm'}})},
      {{testId(), vless::Command::kTcp, "::1", 443},
       {1, 1, 187, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.host);
    auto encoded = vless::EncodeRequest(c.request);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(*encoded, cat({{0}, idBytes(), {0}, c.tail}));

    // The server side reads it back, byte by byte as well as whole.
    for (std::size_t n = 0; n < encoded->size(); ++n) {
      EXPECT_EQ(vless::ParseRequest(vless::Bytes(encoded->data(), n)).status,
                vless::Status::kNeedMore);
    }
    Bytes withPayload = cat({*encoded, {'h', 'i'}});
    auto parsed = vless::ParseRequest(withPayload);
    ASSERT_EQ(parsed.status, vless::Status::kComplete);
    EXPECT_EQ(parsed.used, encoded->size());
    EXPECT_EQ(parsed.value.id, testId());
    EXPECT_EQ(parsed.value.command, c.request.command);
    EXPECT_EQ(parsed.value.host, c.request.host);
    EXPECT_EQ(parsed.value.port, c.request.port);
  }
}

TEST(VlessRequest, RefusesBadInput) {
  EXPECT_FALSE(vless::EncodeRequest({testId(), vless::Command::kTcp, "", 1}).has_value());
  EXPECT_FALSE(
      vless::EncodeRequest({testId(), vless::Command::kTcp, std::string(256, 'a'), 1}).has_value());
  EXPECT_TRUE(
      vless::EncodeRequest({testId(), vless::Command::kTcp, std::string(255, 'a'), 1}).has_value());

  const Bytes good = *vless::EncodeRequest({testId(), vless::Command::kTcp, "1.2.3.4", 1});
  struct Case {
    std::size_t at;
    std::uint8_t value;
    const char* error;
  };
  const Case cases[] = {
      {0, 1, "vless: unknown version"},
      {18, 3, "vless: unknown command"},
      {21, 9, "vless: unknown address type"},
  };
  for (const Case& c : cases) {
    Bytes bad = good;
    bad[c.at] = c.value;
    auto parsed = vless::ParseRequest(bad);
    EXPECT_EQ(parsed.status, vless::Status::kBad) << c.error;
    EXPECT_EQ(parsed.error, c.error);
  }
}

TEST(VlessResponse, StripsHeaderAndAddOns) {
  EXPECT_EQ(vless::EncodeResponse(), (Bytes{0, 0}));
  struct Case {
    Bytes input;
    vless::Status status;
    std::size_t used;
  };
  const Case cases[] = {
      {{}, vless::Status::kNeedMore, 0},        {{0}, vless::Status::kNeedMore, 0},
      {{0, 0}, vless::Status::kComplete, 2},    {{0, 0, 'x'}, vless::Status::kComplete, 2},
      {{0, 2, 9}, vless::Status::kNeedMore, 0}, {{0, 2, 9, 9, 'x'}, vless::Status::kComplete, 4},
      {{1, 0}, vless::Status::kBad, 0},
  };
  for (const Case& c : cases) {
    auto parsed = vless::ParseResponse(c.input);
    EXPECT_EQ(parsed.status, c.status) << c.input.size();
    EXPECT_EQ(parsed.used, c.used);
  }
}

TEST(VlessDatagram, FramesWithATwoByteLength) {
  Bytes out;
  const Bytes payload(300, 'z');
  ASSERT_TRUE(vless::AppendDatagram(out, payload).has_value());
  ASSERT_TRUE(vless::AppendDatagram(out, Bytes{}).has_value());
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 44);
  auto first = vless::ParseDatagram(out);
  ASSERT_EQ(first.status, vless::Status::kComplete);
  EXPECT_EQ(first.value, (std::pair<std::size_t, std::size_t>{2, 300}));
  auto second = vless::ParseDatagram(vless::Bytes(out).subspan(first.used));
  ASSERT_EQ(second.status, vless::Status::kComplete);
  EXPECT_EQ(second.value.second, 0u);
  EXPECT_EQ(vless::ParseDatagram(vless::Bytes(out.data(), 100)).status, vless::Status::kNeedMore);

  Bytes big;
  EXPECT_FALSE(vless::AppendDatagram(big, Bytes(vless::kMaxDatagram + 1)).has_value());
  EXPECT_TRUE(vless::AppendDatagram(big, Bytes(vless::kMaxDatagram)).has_value());
}

}  // namespace
}  // namespace tovlen::bridge_engine
