#include "platform/tls/record.h"

namespace tovlen::tls {

Result<std::optional<Record>> ParseRecord(ByteView input) {
  if (input.size() < kRecordHeaderSize) {
    return std::nullopt;
  }
  std::uint8_t type = input[0];
  if (type < 20 || type > 23) {
    return Fail("tls: bad record type");
  }
  // Only the major version is pinned: servers answer 0x0303, and old ones 0x0301.
  if (input[1] != 0x03) {
    return Fail("tls: bad record version");
  }
  std::size_t length = (std::size_t{input[3]} << 8) | input[4];
  if (length > kMaxCiphertext) {
    return Fail("tls: record too large");
  }
  if (input.size() < kRecordHeaderSize + length) {
    return std::nullopt;
  }
  return Record{type, input.subspan(0, kRecordHeaderSize), input.subspan(kRecordHeaderSize, length),
                kRecordHeaderSize + length};
}

void AppendPlainRecord(ContentType type, ByteView fragment, Bytes& out,
                       std::uint16_t legacy_version) {
  out.push_back(static_cast<std::uint8_t>(type));
  out.push_back(static_cast<std::uint8_t>(legacy_version >> 8));
  out.push_back(static_cast<std::uint8_t>(legacy_version));
  out.push_back(static_cast<std::uint8_t>(fragment.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(fragment.size()));
  Append(out, fragment);
}

Result<RecordProtection> RecordProtection::Make(AeadKind kind, ByteView key, ByteView iv) {
  if (iv.size() != kAeadNonceSize) {
    return Fail("tls: bad iv size");
  }
  auto aead = Aead::Make(kind, key);
  if (!aead) {
    return Fail(aead.error());
  }
  return RecordProtection(std::move(*aead), Bytes(iv.begin(), iv.end()));
}

std::array<std::uint8_t, kAeadNonceSize> RecordProtection::Nonce() const {
  std::array<std::uint8_t, kAeadNonceSize> nonce;
  std::copy(iv_.begin(), iv_.end(), nonce.begin());
  for (int i = 0; i < 8; ++i) {
    nonce[kAeadNonceSize - 1 - i] ^= static_cast<std::uint8_t>(sequence_ >> (8 * i));
  }
  return nonce;
}

Result<void> RecordProtection::Seal(ContentType type, ByteView content, Bytes& out) {
  if (content.size() > kMaxPlaintext) {
    return Fail("tls: record too large");
  }
  scratch_.assign(content.begin(), content.end());
  scratch_.push_back(static_cast<std::uint8_t>(type));
  std::size_t length = scratch_.size() + kAeadTagSize;
  std::uint8_t header[kRecordHeaderSize] = {
      static_cast<std::uint8_t>(ContentType::kApplicationData), 0x03, 0x03,
      static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  out.insert(out.end(), header, header + kRecordHeaderSize);
  auto nonce = Nonce();
  if (auto sealed = aead_.Seal(nonce, header, scratch_, out); !sealed) {
    out.resize(out.size() - kRecordHeaderSize);
    return sealed;
  }
  ++sequence_;
  return {};
}

Result<ContentType> RecordProtection::Open(const Record& record, Bytes& content) {
  if (record.type != static_cast<std::uint8_t>(ContentType::kApplicationData)) {
    return Fail("tls: unprotected record after the keys changed");
  }
  if (record.fragment.size() < kAeadTagSize + 1) {
    return Fail("tls: bad record mac");
  }
  auto nonce = Nonce();
  if (auto opened = aead_.Open(nonce, record.header, record.fragment, content); !opened) {
    return Fail(opened.error());
  }
  ++sequence_;
  // The real type is the last non-zero byte; the zeros after it are padding.
  while (!content.empty() && content.back() == 0) {
    content.pop_back();
  }
  if (content.empty()) {
    return Fail("tls: record without a content type");
  }
  auto type = content.back();
  content.pop_back();
  if (type < 20 || type > 23 || type == 20) {
    return Fail("tls: bad inner content type");
  }
  if (content.size() > kMaxPlaintext) {
    return Fail("tls: record too large");
  }
  return static_cast<ContentType>(type);
}

}  // namespace tovlen::tls
