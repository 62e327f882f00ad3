// The one spelling of times and figures that the POS interface, the uplink,
// head office and the command share.
#include <gtest/gtest.h>

#include <chrono>

#include "dartline/text/hundredths.hpp"
#include "dartline/text/iso_time.hpp"

namespace dartline::text {
namespace {

using namespace std::chrono;

// Feeds literal spellings to the time and hundredths functions and compares the exact results. A
// time is parsed and then formatted again, so one table row checks both directions, while refused
// times are a plain list of near misses. Figures are whole hundredths in 64-bit integers, and a
// refused figure is checked together with its message. The tests share no state and can run in any
// order.
TEST(IsoTime, ReadsUtcInItsSpellingsAndWritesMilliseconds) {
  struct Case {
    const char* in;
    const char* written;
  };
  // Lower-case t and z are read but written back in upper case, and a short fraction is padded to
  // three digits, so .5 becomes .500.
  for (const Case& c : {
           Case{"2026-12-19T00:00:00Z", "2026-12-19T00:00:00.000Z"},
           Case{"2026-12-18t20:00:00.5z", "2026-12-18T20:00:00.500Z"},
           Case{"2024-02-29T23:59:59.123456789Z", "2024-02-29T23:59:59.123Z"},  // cut, not rounded
           Case{"1970-01-01T00:00:00.999Z", "1970-01-01T00:00:00.999Z"},
           Case{"2199-12-31T23:59:59Z", "2199-12-31T23:59:59.000Z"},
       }) {
    const auto t = ParseTime(c.in);
    // Must stop the test here, because *t on an empty result would be undefined.
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(FormatTime(*t), c.written) << c.in;
  }
  // The fraction is kept to the nanosecond, so two times a microsecond apart differ.
  EXPECT_EQ(*ParseTime("2026-12-19T00:00:00.000001Z") - *ParseTime("2026-12-19T00:00:00Z"),
            microseconds(1));
}

TEST(IsoTime, RefusesAnythingElse) {
  // Several entries sit just past a valid neighbour: 2025-02-29 fails where 2024-02-29 passes
  // above, ten fraction digits fail where nine pass, and the 1969 and 2200 times are one second
  // outside the accepted years 1970 to 2199. A leap second is refused too. The entry before the
  // last starts with a full-width 2, which is not an ASCII digit.
  for (const char* bad : {"",
                          "2026-12-19",
                          "2026-12-19T00:00:00",
                          "2026-12-19T00:00:00+01:00",
                          "2026-12-19 00:00:00Z",
                          "2026-12-19T00:00:00Zx",
                          "2026-12-19T00:00Z",
                          "2026-12-19T00:00:00.Z",
                          "2026-12-19T00:00:00.1234567890Z",
                          "2026-02-30T00:00:00Z",
                          "2025-02-29T00:00:00Z",
                          "2026-13-01T00:00:00Z",
                          "2026-12-19T24:00:00Z",
                          "2026-12-19T23:60:00Z",
                          "2026-12-19T23:59:60Z",
                          "1969-12-31T23:59:59Z",
                          "2200-01-01T00:00:00Z",
                          "9999-12-31T23:59:59Z",
                          "+2026-12-19T00:00:00Z",
                          "２026-12-19T00:00:00Z",
                          "tomorrow"})
    EXPECT_FALSE(ParseTime(bad)) << bad;
}

TEST(Hundredths, ReadOnlyPlainDecimalsWithAtMostTwoDecimals) {
  struct Case {
    const char* in;
    std::optional<std::int64_t> value;
    const char* why;
  };
  // The upper limit is twelve digits before the point: 999999999999.99 passes, and 1000000000000,
  // one hundredth more, is too large. Leading zeros do not count towards it, so 000001.65 is
  // simply 165.
  for (const Case& c : {
           Case{"12", 1200, ""},
           Case{"12.3", 1230, ""},
           Case{"0.05", 5, ""},
           Case{"000001.65", 165, ""},
           Case{"999999999999.99", 99'999'999'999'999, ""},
           Case{"1.655", std::nullopt, "more than two decimals: 1.655"},
           Case{"1000000000000", std::nullopt, "too large: 1000000000000"},
           Case{"", std::nullopt, "not a number: "},
           Case{"1.", std::nullopt, "not a number: 1."},
           Case{".5", std::nullopt, "not a number: .5"},
           Case{"-1", std::nullopt, "not a number: -1"},
           Case{"+1", std::nullopt, "not a number: +1"},
           Case{"1e2", std::nullopt, "not a number: 1e2"},
           Case{"0x1p0", std::nullopt, "not a number: 0x1p0"},
           Case{"1.2.3", std::nullopt, "not a number: 1.2.3"},
           Case{" 1", std::nullopt, "not a number:  1"},
       }) {
    // Starts empty for every row, so the accepted rows also check that a successful parse leaves
    // no message behind.
    std::string why;
    EXPECT_EQ(ParseHundredths(c.in, why), c.value) << c.in;
    EXPECT_EQ(why, c.why) << c.in;
  }
}

TEST(Hundredths, WriteTwoDecimalsAndTheSign) {
  EXPECT_EQ(FormatHundredths(0), "0.00");
  EXPECT_EQ(FormatHundredths(5), "0.05");
  EXPECT_EQ(FormatHundredths(123'456), "1234.56");
  EXPECT_EQ(FormatHundredths(-150), "-1.50");
  // The magnitude of INT64_MIN does not fit in a signed 64-bit integer, so this value breaks a
  // formatter that simply negates and then prints the digits.
  EXPECT_EQ(FormatHundredths(INT64_MIN), "-92233720368547758.08");
}

}  // namespace
}  // namespace dartline::text
