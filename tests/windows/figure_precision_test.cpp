// The figures the driver computes come out the same on every build: in double
// precision, not in x87 extended precision, which the 32-bit Windows build
// would otherwise use and which depends on the host's x87 control word.
#include "dartline/bcd.hpp"
#include "pump/pump_fixture.hpp"

namespace dartline::testing {
namespace {

class FigurePrecision : public PumpTest {};

// An amount from the stored price whose exact value lies on a half: the
// double nearest the volume decides, as on x86-64. Extended precision sends
// the last three cases the other way (21.16, 390.24, 470.62).
TEST_F(FigurePrecision, AmountFromPriceOnAHalfFollowsDoublePrecision) {
  struct Case {
    std::int32_t price;   // hundredths
    std::int64_t volume;  // hundredths
    double amount;
  };
  const Case cases[] = {{4550, 1234, 561.47},
                        {4999, 150, 74.99},
                        {113, 1873, 21.17},
                        {4019, 971, 390.25},
                        {4019, 1171, 470.63}};
  driver->AmountFromPrice = true;
  driver->SelectedNozzle[kChannel][kPump] = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.price << " x " << c.volume);
    driver->Prices[kChannel][kPump][4] = c.price;
    Bytes volume(4);
    EncodeBcd(c.volume, volume);
    Answer(Data(Join({{0x02, 0x08}, volume, {0x99, 0x99, 0x99, 0x99}})));
    double amount = -1;
    driver->ReadFilling(kChannel, kPump, amount);
    EXPECT_EQ(State(), 1);
    EXPECT_EQ(amount, c.amount);
  }
}

}  // namespace
}  // namespace dartline::testing
