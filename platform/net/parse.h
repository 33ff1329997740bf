#pragma once

// The common answer of the protocol parsers: a parser looks at the bytes received so far and says
// "complete" (here is the value and how many bytes it used), "need more" or "bad, and why".
// Parsers never touch a socket.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

namespace tovlen::net {

using Bytes = std::span<const std::uint8_t>;

enum class ParseStatus { kComplete, kNeedMore, kBad };

template <class T>
struct Parsed {
  ParseStatus status = ParseStatus::kNeedMore;
  T value{};
  std::size_t used = 0;  // bytes of the input the value took; only when complete
  std::string error;     // why the input is bad; only when bad

  static Parsed Complete(T value, std::size_t used) {
    return Parsed{ParseStatus::kComplete, std::move(value), used, {}};
  }
  static Parsed NeedMore() { return Parsed{}; }
  static Parsed Bad(std::string why) { return Parsed{ParseStatus::kBad, T{}, 0, std::move(why)}; }

  bool complete() const { return status == ParseStatus::kComplete; }
  bool needMore() const { return status == ParseStatus::kNeedMore; }
  bool bad() const { return status == ParseStatus::kBad; }
};

}  // namespace tovlen::net
