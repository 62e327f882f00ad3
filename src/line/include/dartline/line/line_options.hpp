// Settings of one line of the line service: the character format that
// ConfigureLine selects, and the timing of an exchange.
#pragma once

#include <algorithm>
#include <cstdint>

#include "dartline/line/transport.hpp"

namespace dartline::line {

// ConfigureLine(line, mode, baud): the driver passes mode 15 and baud 9600.
// Mode 15 stands for the DART character format, 8 data bits, odd parity,
// 1 stop bit; baud is the bit rate. No other mode or rate is accepted: a line
// is never opened with guessed settings.
inline constexpr std::int32_t kModeDart = 15;
inline constexpr std::int32_t kBaudDart = 9600;

// The settings for (mode, baud), or false when the pair is refused.
constexpr bool SettingsFor(std::int32_t mode, std::int32_t baud, LineSettings& out) noexcept {
  if (mode != kModeDart || baud != kBaudDart) return false;
  out = LineSettings{static_cast<std::uint32_t>(baud), 8, Parity::Odd, 1};
  return true;
}

struct LineOptions {
  // How long the line may stay silent: after the frame has left (the pump's
  // answer time) and, once bytes come in, after the last byte. When it runs
  // out the exchange is over.
  Micros responseDeadline{25'000};
  // Silence mid-reply, in character times of the line's format, after which
  // the bytes so far are handed to the reply check (an inter-character gap).
  std::uint32_t gapCharacters = 3;
  // When nonzero, the gap as a time, in place of gapCharacters.
  Micros gap{0};
  // Upper bound of one attempt from the moment the frame has left, so that a
  // line full of noise cannot hold an exchange. Zero: twice the response
  // deadline plus twice the wire time of replyMax + 1 characters.
  Micros exchangeLimit{0};
  // How many times the same frame is sent again when an attempt brings no
  // accepted reply (no answer, or only rejected bytes). The last attempt's
  // outcome is the result.
  std::uint8_t retries = 0;

  constexpr Micros GapFor(const LineSettings& settings) const noexcept {
    const Micros g = gap.count() > 0 ? gap : settings.CharacterTime() * gapCharacters;
    return std::max(g, Micros(1));
  }
  constexpr Micros LimitFor(const LineSettings& settings, std::uint8_t replyMax) const noexcept {
    if (exchangeLimit.count() > 0) return exchangeLimit;
    return 2 * responseDeadline + 2 * settings.CharacterTime() * (replyMax + 1);
  }
  friend bool operator==(const LineOptions&, const LineOptions&) = default;
};

}  // namespace dartline::line
