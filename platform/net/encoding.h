#pragma once

// Hex and base64 digits as the protocol code reads them from configuration and headers. Header
// only and free of other dependencies, so that the TLS code, which does not link this library,
// shares it too.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovlen::net {

// The value of one hex digit of either case; -1 for any other character.
inline int HexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

namespace detail {

// The value of one base64 digit in the standard alphabet or, with `url`, the URL-safe one;
// -1 for any other character.
inline int Base64Digit(char c, bool url) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 26;
  }
  if (c >= '0' && c <= '9') {
    return c - '0' + 52;
  }
  if (c == (url ? '-' : '+')) {
    return 62;
  }
  if (c == (url ? '_' : '/')) {
    return 63;
  }
  return -1;
}

// Unpadded digits to bytes. The bits left over after the last whole byte are dropped; with
// `exact` they must be zero.
inline std::optional<std::string> DecodeBase64Digits(std::string_view digits, bool url,
                                                     bool exact) {
  std::string out;
  out.reserve(digits.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : digits) {
    const int d = Base64Digit(c, url);
    if (d < 0) {
      return std::nullopt;
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits));
    }
  }
  if (exact && (acc & ((1u << bits) - 1)) != 0) {
    return std::nullopt;
  }
  return out;
}

}  // namespace detail

// Standard base64 with its padding to bytes; nullopt when malformed (a length that is not a
// multiple of four, padding anywhere but at the end).
inline std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  for (int i = 0; i < 2 && !text.empty() && text.back() == '='; ++i) {
    text.remove_suffix(1);
  }
  return detail::DecodeBase64Digits(text, false, false);
}

// base64url without padding to bytes; nullopt when `text` is not that. Leftover bits must be
// zero, so that each value has exactly one spelling.
inline std::optional<std::string> DecodeBase64Url(std::string_view text) {
  if (text.size() % 4 == 1) {
    return std::nullopt;
  }
  return detail::DecodeBase64Digits(text, true, true);
}

}  // namespace tovlen::net
