// Packed BCD as the pump reads it: a field with a nibble above 9 is no number.
#pragma once

#include <cstdint>
#include <span>

namespace dartline::sim {

inline bool DecodeStrictBcd(std::span<const std::uint8_t> bytes, std::int64_t& value) noexcept {
  std::int64_t v = 0;
  for (std::uint8_t b : bytes) {
    const int high = b >> 4;
    const int low = b & 0x0F;
    if (high > 9 || low > 9) return false;
    v = v * 100 + high * 10 + low;
  }
  value = v;
  return true;
}

}  // namespace dartline::sim
