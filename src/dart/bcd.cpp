#include "dartline/bcd.hpp"

#include <cmath>

#include "dartline/exceptions.hpp"

namespace dartline {

std::int64_t RoundHalfEven(double value) {
  // 2^63: the first double beyond the signed 64-bit range.
  constexpr double kLimit = 9223372036854775808.0;
  if (std::isnan(value) || value >= kLimit || value < -kLimit) throw EInvalidOp();
  // floor() and the difference below are exact, so no rounding mode enters.
  const double floor = std::floor(value);
  const double fraction = value - floor;
  double rounded = floor;
  if (fraction > 0.5) {
    rounded = floor + 1.0;
  } else if (fraction == 0.5) {
    rounded = std::fmod(floor, 2.0) == 0.0 ? floor : floor + 1.0;
  }
  if (rounded >= kLimit) throw EInvalidOp();
  return static_cast<std::int64_t>(rounded);
}

std::int32_t ToHundredths(double value) {
  const std::int64_t hundredths = RoundHalfEven(value * 100.0);
  if (hundredths < INT32_MIN || hundredths > INT32_MAX) throw ERangeError();
  return static_cast<std::int32_t>(hundredths);
}

void EncodeBcd(std::int64_t value, std::span<std::uint8_t> out) {
  if (value < 0) throw ERangeError();
  std::int64_t rest = value;
  // Check that the value fits before anything is written.
  for (std::size_t i = 0; i < out.size() && rest != 0; ++i) rest /= 100;
  if (rest != 0) throw ERangeError();
  rest = value;
  for (std::size_t i = out.size(); i-- > 0;) {
    const auto pair = static_cast<int>(rest % 100);
    out[i] = static_cast<std::uint8_t>(((pair / 10) << 4) | (pair % 10));
    rest /= 100;
  }
}

std::uint64_t DecodeBcd(std::span<const std::uint8_t> bytes) noexcept {
  std::uint64_t value = 0;
  for (std::uint8_t b : bytes) value = value * 100 + (b >> 4) * 10u + (b & 0x0Fu);
  return value;
}

}  // namespace dartline
