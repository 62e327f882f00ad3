// Figures as text: volumes, amounts and prices are whole hundredths, written
// and read as plain decimals with at most two decimals.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dartline::text {

// "12.34", "0.05", "-1.50": always two decimals.
std::string FormatHundredths(std::int64_t hundredths);

// "12", "12.3", "12.34" -> 1234: digits, then a point and one or two digits
// or nothing, at most 12 digits before the point. Nothing otherwise, with
// `why` saying what is wrong: "not a number: TEXT", "more than two decimals:
// TEXT" (refused, not rounded), "too large: TEXT".
std::optional<std::int64_t> ParseHundredths(std::string_view text, std::string& why);

}  // namespace dartline::text
