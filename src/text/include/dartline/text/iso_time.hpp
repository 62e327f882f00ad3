// Times as text: ISO 8601 in UTC, as the POS interface, the uplink's
// messages, head office's journal and the command write and read them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace dartline::text {

using Clock = std::chrono::system_clock;

// "2026-12-18T20:00:00.000Z": UTC, milliseconds cut down, never rounded.
std::string FormatTime(Clock::time_point at);

// YYYY-MM-DDThh:mm:ss, then a fraction of 1 to 9 digits or none, then Z; T
// and Z in either case; a date that exists, in the years 1970 to 2199 (the
// clock counts nanoseconds in 64 bits and ends in 2262). Nothing otherwise:
// no offset, no space for the T, no leap second.
std::optional<Clock::time_point> ParseTime(std::string_view text);

}  // namespace dartline::text
