// Packed BCD and the conversion of money, volume and price values to
// hundredths.
#pragma once

#include <cstdint>
#include <span>

#include "dartline/export.hpp"

namespace dartline {

// value x 100 rounded to the nearest integer, exact halves to the even
// neighbour, whatever the floating-point environment's rounding mode.
// Throws EInvalidOp for NaN or a value beyond the 64-bit range, ERangeError
// when the result does not fit a signed 32-bit integer.
DARTLINE_API std::int32_t ToHundredths(double value);

// Rounds to the nearest integer, exact halves to the even neighbour, whatever
// the rounding mode. Throws EInvalidOp for NaN or beyond the 64-bit range.
DARTLINE_API std::int64_t RoundHalfEven(double value);

// Packs a value as decimal digits, two per byte, most significant byte first,
// filling every byte of `out`. Throws ERangeError, writing nothing, when the
// value is negative or has more digits than out holds.
DARTLINE_API void EncodeBcd(std::int64_t value, std::span<std::uint8_t> out);

// Decodes first byte first: value = value x 100 + high nibble x 10 + low
// nibble. Nibbles above 9 enter with their numeric value (0x1A adds 20).
DARTLINE_API std::uint64_t DecodeBcd(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace dartline
