#pragma once

// Randomness the TLS tests can repeat: the same seed gives the same bytes.

#include <cstdint>
#include <memory>
#include <random>
#include <span>

#include "platform/tls/crypto.h"

namespace tovlen::tls::testing {

inline Random Seeded(std::uint32_t seed) {
  auto engine = std::make_shared<std::mt19937>(seed);
  return [engine](std::span<std::uint8_t> out) {
    for (auto& b : out) {
      b = static_cast<std::uint8_t>((*engine)());
    }
  };
}

}  // namespace tovlen::tls::testing
