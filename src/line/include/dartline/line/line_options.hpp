// Settings of one line of the line service: the character format that
// ConfigureLine selects, and the timing of an exchange.
#pragma once

#include <algorithm>
#include <cstdint>

#include "dartline/line/transport.hpp"
#include "dartline/port_dispatcher.hpp"

namespace dartline::line {

// ConfigureLine(line, mode, baud): the driver passes kModeDart and kBaudDart
// (port_dispatcher.hpp). The mode stands for the DART character format, 8
// data bits, odd parity, 1 stop bit; baud is the bit rate. No other mode or
// rate is accepted: a line is never opened with guessed settings.
using dartline::kBaudDart;
using dartline::kModeDart;

// The settings for (mode, baud), or false when the pair is refused.
constexpr bool SettingsFor(std::int32_t mode, std::int32_t baud, LineSettings& out) noexcept {
  if (mode != kModeDart || baud != kBaudDart) return false;
  out = LineSettings{static_cast<std::uint32_t>(baud), 8, Parity::Odd, 1};
  return true;
}

// The inter-character gap unless set: USB serial adapters hand bytes over in
// bursts up to 16 ms apart, and a sound reply ends at its SF without waiting
// for any gap, so a long one costs nothing.
inline constexpr Micros kDefaultGap{20'000};

struct LineOptions {
  // How long the line may stay silent: after the frame has left (the pump's
  // answer time) and, once bytes come in, after the last byte (at least the
  // gap). When it runs out the attempt is over.
  Micros responseDeadline{25'000};
  // Silence mid-reply after which the bytes so far are handed to the reply
  // check, once; if it does not accept them the attempt is over. Zero: the
  // default. Never shorter than one character time.
  Micros gap{kDefaultGap};
  // Upper bound of one attempt from the moment the frame has left, so that a
  // line full of noise cannot hold an exchange. Zero: twice the response
  // deadline plus twice the wire time of replyMax + 1 characters.
  Micros exchangeLimit{0};
  // Upper bound of the bytes one attempt takes in (noise and discarded bytes
  // too), so that a carrier whose clock stands still cannot hold it either.
  // Zero: as many as the line can carry within the attempt's time limit.
  std::uint32_t byteLimit = 0;
  // The adapter hears what the master sends (two-wire RS-485): our own frame
  // comes back first and is read and compared before the reply. Bytes that
  // differ from it are a collision: the attempt fails (kErrorCollision).
  bool echo = false;
  // How many times the same frame is sent again when an attempt brings no
  // accepted reply (no answer, only rejected bytes, a collision). The last
  // attempt's outcome is the result.
  std::uint8_t retries = 0;

  constexpr Micros GapFor(const LineSettings& settings) const noexcept {
    const Micros g = gap.count() > 0 ? gap : kDefaultGap;
    return std::max(g, settings.CharacterTime());
  }
  constexpr Micros LimitFor(const LineSettings& settings, std::uint8_t replyMax) const noexcept {
    if (exchangeLimit.count() > 0) return exchangeLimit;
    return 2 * responseDeadline + 2 * settings.CharacterTime() * (replyMax + 1);
  }
  constexpr std::uint32_t ByteLimitFor(const LineSettings& settings,
                                       std::uint8_t replyMax) const noexcept {
    if (byteLimit > 0) return byteLimit;
    const auto ct = std::max<Micros::rep>(settings.CharacterTime().count(), 1);
    return static_cast<std::uint32_t>(LimitFor(settings, replyMax).count() / ct) + 1;
  }
  friend bool operator==(const LineOptions&, const LineOptions&) = default;
};

}  // namespace dartline::line
