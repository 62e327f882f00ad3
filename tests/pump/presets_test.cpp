/*
 * Checks that a preset is three exchanges in a row, reset, allowed nozzles and then the value, and
 * that each runs only if the one before was acknowledged. Values go out as BCD hundredths, and
 * those that do not fit raise after the first two steps. With the amount-as-volume option,
 * PresetAmount divides by the stored price and hands the result to PresetVolume, so its errors
 * come before anything is sent. The tests queue replies, call through Volume or Amount and compare
 * the transactions sent.
 */
#include <functional>
#include <limits>

#include "pump/pump_fixture.hpp"

namespace dartline::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kReset = "01 01 05";
// What AllowNozzles sends for nozzle 2, the default nozzle of Volume and Amount below.
constexpr const char* kAllowTwo = "02 01 02";

class PresetTest : public PumpTest {
 protected:
  void Volume(double volume, int nozzle = 2) {
    driver->PresetVolume(kChannel, kPump, nozzle, 0, volume);
  }
  void Amount(double amount, int nozzle = 2) {
    driver->PresetAmount(kChannel, kPump, nozzle, 0, amount);
  }
  // One acknowledgement for each of the three steps.
  void AckAll() { Answer({Ack(), Ack(), Ack()}); }
  void Restart() {
    port.calls.clear();
    sleeps.pauses.clear();
    State() = 1;
  }
};

TEST_F(PresetTest, ResetAllowedNozzlesThenThePreset) {
  // As an earlier Authorize of nozzle 2 would leave the status, 0xE8 + 2. A preset must not
  // disturb it.
  Pump() = {0xEA, 0xC0};
  driver->SelectedNozzle[kChannel][kPump] = 2;
  driver->PollCount[kChannel][kPump] = 1;
  AckAll();
  Volume(12.34);
  EXPECT_THAT(Line(), ElementsAre(kReset, kAllowTwo, "03 04 00 00 12 34"));
  EXPECT_EQ(State(), 1);
  EXPECT_EQ(Pump().Status, 0xEA);
  EXPECT_EQ(driver->SelectedNozzle[kChannel][kPump], 2);
  EXPECT_EQ(driver->PollCount[kChannel][kPump], 1);
  EXPECT_THAT(sleeps.pauses, IsEmpty());

  Restart();
  AckAll();
  Amount(500.00);
  // 500.00 is 50000 hundredths, padded to eight digits as 00 05 00 00 after code 04 and length 04.
  EXPECT_THAT(Line(), ElementsAre(kReset, kAllowTwo, "04 04 00 05 00 00"));
}

TEST_F(PresetTest, ValuesGoOutAsEightBcdDigitsOfHundredths) {
  // Exact halves go to the even neighbour: 0.125 is 12.5 hundredths and gives 12, 0.375 is 37.5
  // and gives 38. As a double, 1.015 lies just below its half and gives 101. -0.001 rounds to zero
  // and is therefore accepted.
  const std::pair<double, const char*> cases[] = {
      {0.125, "00 00 00 12"}, {0.375, "00 00 00 38"},     {0.0, "00 00 00 00"},
      {1.015, "00 00 01 01"}, {999999.99, "99 99 99 99"}, {123456.78, "12 34 56 78"},
      {2.5, "00 00 02 50"},   {-0.001, "00 00 00 00"},
  };
  for (auto [value, bcd] : cases) {
    for (bool amount : {false, true}) {
      Restart();
      AckAll();
      amount ? Amount(value) : Volume(value);
      EXPECT_EQ(Line().at(2), std::string(amount ? "04 04 " : "03 04 ") + bcd) << value;
    }
  }
}

TEST_F(PresetTest, ValuesWithoutAWireFormRaiseAfterResetAndAllowedNozzles) {
  struct Case {
    double value;
    bool invalidOp;
  };
  // -0.01 is a whole hundredth below zero, and 1000000.00 needs nine digits. The two values around
  // 21474836.47 straddle the largest signed 32-bit count of hundredths and must fail alike. 1e300
  // and NaN raise EInvalidOp instead.
  const Case cases[] = {{-1.00, false},       {-0.01, false},
                        {1000000.00, false},  {1234567.89, false},
                        {21474836.47, false}, {21474836.48, false},
                        {1e300, true},        {std::numeric_limits<double>::quiet_NaN(), true}};
  for (const Case& c : cases) {
    for (bool amount : {false, true}) {
      Restart();
      // Two replies are enough, because the value fails before a third frame exists.
      Answer({Ack(), Ack()});
      const auto call = [&] { amount ? Amount(c.value) : Volume(c.value); };
      if (c.invalidOp) {
        EXPECT_THROW(call(), EInvalidOp) << c.value;
      } else {
        EXPECT_THROW(call(), ERangeError) << c.value;
      }
      EXPECT_THAT(Line(), ElementsAre(kReset, kAllowTwo)) << c.value << ": nothing truncated";
    }
  }
}

TEST_F(PresetTest, EachStepWaitsForTheOneBefore) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::vector<std::string> line;
    // Compared only when failure is empty; the other cases end in the exception.
    std::uint8_t state;
    std::string_view failure;  // empty: no exception
  };
  // Silence raises the message of the step it hit, while a refusal or NAK ends the chain quietly
  // with state 3. In both cases no later step is sent.
  const Case cases[] = {
      {"reset fails", {Reply::Silence()}, {kReset}, 0, messages::kCantReset},
      {"reset refused", {Reply::Of(Refusal())}, {kReset}, 3, {}},
      {"reset line fault", {Reply::Of(Nak())}, {kReset}, 3, {}},
      {"nozzles fail", {Ack(), Reply::Silence()}, {kReset, kAllowTwo}, 0, messages::kCantGetSost},
      {"nozzles refused", {Ack(), Reply::Of(Refusal())}, {kReset, kAllowTwo}, 3, {}},
      {"preset fails",
       {Ack(), Ack(), Reply::Silence()},
       {kReset, kAllowTwo, "03 04 00 00 01 00"},
       0,
       messages::kCantGetSost},
      {"preset refused",
       {Ack(), Ack(), Reply::Of(Refusal())},
       {kReset, kAllowTwo, "03 04 00 00 01 00"},
       3,
       {}},
  };
  for (const Case& c : cases) {
    Restart();
    for (const Reply& r : c.replies) port.Queue(r);
    if (c.failure.empty()) {
      Volume(1.00);
      EXPECT_EQ(State(), c.state) << c.name;
    } else {
      ExpectSerialIO([&] { Volume(1.00); }, c.failure);
    }
    EXPECT_EQ(Line(), c.line) << c.name;
    // No reply left over means the chain went exactly as far as the case says.
    EXPECT_EQ(port.Pending(), 0u) << c.name;
  }
}

TEST_F(PresetTest, NozzleZeroOrLessAllowsEveryNozzleAfterAPause) {
  driver->NozzleCount[kChannel][kPump] = 3;
  for (int nozzle : {0, -1}) {
    Restart();
    AckAll();
    Volume(1.00, nozzle);
    EXPECT_THAT(Line(), ElementsAre(kReset, "02 03 01 02 03", "03 04 00 00 01 00")) << nozzle;
    // This is the 20 ms pause of AllowNozzles when it lists every nozzle.
    EXPECT_THAT(sleeps.pauses, ElementsAre(20u));
  }
}

TEST_F(PresetTest, ConvertedAmountsPresetTheVolumeTheyBuy) {
  struct Case {
    double amount;
    std::int32_t price;
    const char* volume;
  };
  // Prices are in hundredths: 10.00 at 333 buys 3.003, sent as 300 hundredths, and 1.00 at 300
  // buys 0.333, sent as 33. The frame carries the volume code 03, not 04.
  const Case cases[] = {{10.00, 333, "00 00 03 00"},
                        {0.29, 100, "00 00 00 29"},
                        {1.00, 300, "00 00 00 33"},
                        {45.50, 4550, "00 00 01 00"},
                        {999.99, 1, "09 99 99 49"}};
  driver->PresetAmountAsVolume = true;
  for (const Case& c : cases) {
    Restart();
    driver->Prices[kChannel][kPump][2] = c.price;
    AckAll();
    Amount(c.amount);
    EXPECT_THAT(Line(), ElementsAre(kReset, kAllowTwo, std::string("03 04 ") + c.volume))
        << c.amount << " at " << c.price;
  }
}

TEST_F(PresetTest, ConversionErrorsComeBeforeAnythingIsSent) {
  driver->PresetAmountAsVolume = true;
  driver->Prices[kChannel][kPump][2] = 0;
  EXPECT_THROW(Amount(10.00, 2), EZeroDivide);
  // The conversion needs the price of one nozzle from a table indexed 1 to 6, so 0 and -1, which
  // mean every nozzle in a plain preset, are out of range here.
  for (int nozzle : {0, -1, 7}) EXPECT_THROW(Amount(10.00, nozzle), ERangeError) << nozzle;
  driver->Prices[kChannel][kPump][2] = 100;
  EXPECT_THROW(Amount(std::numeric_limits<double>::quiet_NaN(), 2), EInvalidOp);
  EXPECT_THAT(port.calls, IsEmpty());
}

// The conversion hands its volume to whatever PresetVolume the table holds.
class PresetRecording : public ROD30 {
 public:
  using ROD30::ROD30;
  // Records without calling the base, so the test sees the converted volume and the line stays
  // unused.
  void PresetVolume(int32 channel, int32 pump, int32 nozzle, int32 unused, double volume) override {
    calls.push_back({channel, pump, nozzle, unused});
    volumes.push_back(volume);
  }
  std::vector<std::array<int32, 4>> calls;
  std::vector<double> volumes;
};

TEST(PresetConversion, GoesThroughTheOperationTable) {
  PumpLine port;
  PresetRecording driver(kOptionPresetAmountAsVolume, 0, &port);
  driver.Prices[4][5][6] = 333;
  driver.PresetAmount(4, 5, 6, 42, 10.00);
  ASSERT_EQ(driver.calls.size(), 1u);
  EXPECT_EQ(driver.calls[0], (std::array<int32, 4>{4, 5, 6, 42}));
  // Exactly 3.00 and not 3.003: the volume is already cut to hundredths when PresetVolume receives
  // it.
  EXPECT_DOUBLE_EQ(driver.volumes[0], 3.00);
  EXPECT_TRUE(port.calls.empty());
}

}  // namespace
}  // namespace dartline::testing
