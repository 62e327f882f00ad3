/*
 * Converts between clock times and one fixed UTC text form. Parsing reads the fields at fixed
 * positions, then the optional fraction and the closing Z, and checks the ranges last, before any
 * time is computed.
 */
#include "dartline/text/iso_time.hpp"

#include <cstdio>

namespace dartline::text {
namespace {

using namespace std::chrono;

// `count` digits at `at`, as a number; false when any is not a digit.
bool Digits(std::string_view s, std::size_t at, std::size_t count, int& out) {
  if (at + count > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// `upper` must be a capital letter: the second test adds the distance from 'A' to 'a'.
bool Is(char c, char upper) {
  return c == upper || c == upper - 'A' + 'a';
}

}  // namespace

std::string FormatTime(Clock::time_point at) {
  // floor, not a cast, so that times before 1970 work: 1 ns before it becomes -1 ms, then day -1
  // with 86399999 ms left, written 23:59:59.999.
  const auto ms = floor<milliseconds>(at);
  const auto day = floor<days>(ms);
  const year_month_day ymd{day};
  const hh_mm_ss hms{ms - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(ymd.year()),
                unsigned(ymd.month()), unsigned(ymd.day()), int(hms.hours().count()),
                int(hms.minutes().count()), int(hms.seconds().count()),
                int(hms.subseconds().count()));
  return text;
}

std::optional<Clock::time_point> ParseTime(std::string_view s) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  // The length test stands before the first s[...], so the fixed positions up to 19 exist when
  // read.
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || !Is(s[10], 'T') || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se))
    return std::nullopt;
  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (s[at] == '.') {
    std::size_t digits = 0;
    for (++at; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at) {
      if (++digits > 9) return std::nullopt;
      nanos = nanos * 10 + (s[at] - '0');
    }
    if (digits == 0) return std::nullopt;
    // Scales the fraction to nanoseconds: ".5" has one digit, so 5 is multiplied by ten eight
    // times, to 500000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  // The Z must be the last character. When the digits run to the end, the first test fails before
  // s[at] could read past it.
  if (at + 1 != s.size() || !Is(s[at], 'Z')) return std::nullopt;
  const year_month_day ymd{year(y), month(unsigned(mo)), day(unsigned(d))};
  if (!ymd.ok() || y < 1970 || y > 2199 || h > 23 || mi > 59 || se > 59) return std::nullopt;
  return time_point_cast<Clock::duration>(sys_days(ymd) + hours(h) + minutes(mi) + seconds(se) +
                                          nanoseconds(nanos));
}

}  // namespace dartline::text
