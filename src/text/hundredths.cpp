/*
 * Turns whole hundredths into decimal text and back with integer arithmetic alone, so no figure
 * passes through floating point. Parsing checks the form first and computes afterwards.
 */
#include "dartline/text/hundredths.hpp"

#include <cstdio>

namespace dartline::text {
namespace {

// At most this many digits before the point: beyond every field of the wire.
constexpr std::size_t kMaxWholeDigits = 12;

// True for an empty view as well, so the caller tests for emptiness itself.
bool AllDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::string FormatHundredths(std::int64_t hundredths) {
  // The magnitude unsigned, so that the lowest value has one too.
  const std::uint64_t a = hundredths < 0 ? 0 - static_cast<std::uint64_t>(hundredths)
                                         : static_cast<std::uint64_t>(hundredths);
  char text[32];
  // The sign is written apart, because -5 / 100 is 0 and would lose it: -5 gives "-", 0 and 05, so
  // "-0.05".
  std::snprintf(text, sizeof text, "%s%llu.%02llu", hundredths < 0 ? "-" : "",
                static_cast<unsigned long long>(a / 100), static_cast<unsigned long long>(a % 100));
  return text;
}

std::optional<std::int64_t> ParseHundredths(std::string_view text, std::string& why) {
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view decimals =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  if (whole.empty() || !AllDigits(whole) || !AllDigits(decimals) ||
      (point != std::string_view::npos && decimals.empty())) {
    why = "not a number: " + std::string(text);
    return std::nullopt;
  }
  if (decimals.size() > 2) {
    why = "more than two decimals: " + std::string(text);
    return std::nullopt;
  }
  if (whole.size() > kMaxWholeDigits) {
    why = "too large: " + std::string(text);
    return std::nullopt;
  }
  std::int64_t value = 0;
  for (char c : whole) value = value * 10 + (c - '0');
  // Runs twice whatever was given, a missing decimal counting as 0: "12.3" goes 12, 123, 1230.
  // With 12 whole digits the result has at most 14, well inside 64 bits.
  for (std::size_t i = 0; i < 2; ++i)
    value = value * 10 + (i < decimals.size() ? decimals[i] - '0' : 0);
  return value;
}

}  // namespace dartline::text
