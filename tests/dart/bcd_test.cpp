/*
 * Pins down two number conversions: doubles to whole hundredths, and integers to and from packed
 * decimal bytes. The cases sit on the edges, where a tie, a range limit or a digit too many
 * decides the result.
 */
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <limits>

#include "dartline/bcd.hpp"
#include "dartline/exceptions.hpp"
#include "support/scripted_dispatcher.hpp"

namespace dartline {
namespace {

using testing::Bytes;
using testing::Hex;

TEST(Hundredths, RoundsHalvesToEven) {
  struct Case {
    double value;
    std::int32_t hundredths;
  };
  // 0.125 gives 12.5, a true tie, and goes to the even 12; 0.375 gives 37.5 and goes to 38. 1.015
  // has no exact double and lies just under the tie, hence 101 and not 102.
  const Case cases[] = {{0.125, 12},
                        {0.375, 38},
                        {12.34, 1234},
                        {0.005, 0},
                        {1.015, 101},
                        {-0.125, -12},
                        {21474836.47, INT32_MAX},
                        {-21474836.48, INT32_MIN},
                        {0.0, 0}};
  for (const Case& c : cases) EXPECT_EQ(ToHundredths(c.value), c.hundredths) << c.value;
}

TEST(Hundredths, OutOfRangeValuesRaise) {
  EXPECT_THROW(ToHundredths(21474836.48), ERangeError);
  EXPECT_THROW(ToHundredths(-21474836.49), ERangeError);
  // 1e15 becomes 1e17 hundredths, which fits 64 bits but not 32, so it raises the range error and
  // not EInvalidOp as the next value does.
  EXPECT_THROW(ToHundredths(1e15), ERangeError);
  EXPECT_THROW(ToHundredths(1e19), EInvalidOp) << "beyond the 64-bit range";
  EXPECT_THROW(ToHundredths(std::numeric_limits<double>::quiet_NaN()), EInvalidOp);
  EXPECT_THROW(ToHundredths(std::numeric_limits<double>::infinity()), EInvalidOp);
}

TEST(Hundredths, RoundingIgnoresTheFloatingPointRoundingMode) {
  const int saved = std::fegetround();
  for (int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO, FE_TONEAREST}) {
    std::fesetround(mode);
    // volatile keeps the compiler from folding the calls at build time, where the mode set above
    // would have no effect.
    volatile double half = 2.5, odd = 3.5, below = 2.4999, above = 2.5001, negative = -2.5;
    EXPECT_EQ(RoundHalfEven(half), 2) << mode;
    EXPECT_EQ(RoundHalfEven(odd), 4) << mode;
    EXPECT_EQ(RoundHalfEven(below), 2) << mode;
    EXPECT_EQ(RoundHalfEven(above), 3) << mode;
    EXPECT_EQ(RoundHalfEven(negative), -2) << mode;
  }
  // The mode outlives the test, so it is put back for the tests that follow.
  std::fesetround(saved);
}

TEST(Bcd, PacksMostSignificantFirstAndRefusesWhatDoesNotFit) {
  Bytes out(4, 0xEE);
  EncodeBcd(1234, out);
  EXPECT_EQ(Hex(out), "00 00 12 34");
  EncodeBcd(99999999, out);
  EXPECT_EQ(Hex(out), "99 99 99 99");
  EncodeBcd(123456789 % 100000000, out);
  EXPECT_EQ(Hex(out), "23 45 67 89");
  Bytes untouched(4, 0xEE);
  // Four bytes hold eight digits and this value has nine. The 0xEE fill must survive, so the check
  // has to come before the first write.
  EXPECT_THROW(EncodeBcd(100000000, untouched), ERangeError);
  EXPECT_THROW(EncodeBcd(-1, untouched), ERangeError);
  EXPECT_EQ(Hex(untouched), "EE EE EE EE");
  Bytes price(3);
  EncodeBcd(999999, price);
  EXPECT_EQ(Hex(price), "99 99 99");
}

TEST(Bcd, DecodesNibblesByValue) {
  EXPECT_EQ(DecodeBcd(Bytes{0x00, 0x00, 0x12, 0x34}), 1234u);
  EXPECT_EQ(DecodeBcd(Bytes{0x00, 0x00, 0x1A, 0x00}), 2000u) << "0x1A adds 20";
  EXPECT_EQ(DecodeBcd(Bytes{0x00, 0x00, 0x12, 0x34, 0x56}), 123456u);
  // Each 0xFF counts 15 * 10 + 15 = 165, and five of them weighted by powers of 100 exceed 32
  // bits, so the result must be wider.
  EXPECT_EQ(DecodeBcd(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), 16666666665u) << "165 per byte";
  EXPECT_EQ(DecodeBcd(Bytes{}), 0u);
}

}  // namespace
}  // namespace dartline
