// Whole sales through the driver's public operations, on two simulated pumps
// of one line, with the second pump's sale interleaved with the first.
#include <gtest/gtest.h>

#include <vector>

#include "forecourt.hpp"

namespace dartline::e2e {
namespace {

using sim::PumpSettings;
using std::chrono::milliseconds;

PumpSettings Nozzles(std::uint8_t nozzles, std::int64_t flowRate) {
  PumpSettings s;
  s.nozzles = nozzles;
  s.flowRate = flowRate;
  s.flowStartDelay = std::chrono::seconds(1);  // the motor starts after the lift
  return s;
}

// Holds two pumps on one line and a history of status codes for each. A code is stored only when
// it differs from the one before, so the lists show transitions and do not depend on how many
// polls a phase lasted.
class TwoPumpSale : public ::testing::Test {
 protected:
  TwoPumpSale() : f({{1, Nozzles(2, 100)}, {2, Nozzles(1, 80)}}), a(f.Pump(1)), b(f.Pump(2)) {}

  // Polls like a host does and keeps each change of a pump's status code.
  void Poll(std::uint8_t pump) {
    const std::uint16_t code = f.driver->PollStatus(kChannel, pump);
    EXPECT_EQ(f.ChannelState(), 1) << "pump " << int(pump);
    std::vector<std::uint16_t>& seen = pump == 1 ? codesA : codesB;
    if (seen.empty() || seen.back() != code) seen.push_back(code);
  }
  // Time is virtual and moves on here by 200 ms after both pumps are polled; without this step the
  // customers and fillings would get no time between rounds.
  void Round() {
    Poll(1);
    Poll(2);
    f.line.AdvanceBy(milliseconds(200));
  }
  template <typename Done>
  void RoundsUntil(Done done) {
    // The condition is tested before the first round, and waiting stops after 200 rounds, at least
    // 40 seconds of virtual time.
    for (int i = 0; i < 200 && !done(); ++i) Round();
    ASSERT_TRUE(done()) << "gave up waiting";
  }
  // Divides as a double so that exact comparison with the driver's result is possible: 1195
  // becomes 11.95.
  static double Figure(std::int64_t hundredths) { return static_cast<double>(hundredths) / 100; }

  // Must stay ahead of a and b, which are bound to its pumps during construction.
  Forecourt f;
  sim::SimulatedPump& a;
  sim::SimulatedPump& b;
  std::vector<std::uint16_t> codesA;
  std::vector<std::uint16_t> codesB;
};

// Runs both sales at once so that state kept for one pump would show if it leaked into the other.
// Pump 1 has its nozzle lifted before the authorization and pump 2 after it, which covers both
// orders of events.
TEST_F(TwoPumpSale, PresetVolumeOnOnePumpAndPresetAmountOnTheOther) {
  sim::ScriptedCustomer customerA(a);
  sim::AutomaticCustomerSettings lateLift;
  lateLift.liftAfter = milliseconds(300);  // during the driver's pause after Authorize
  sim::AutomaticCustomer customerB(b, lateLift);
  f.line.AddCustomer(customerA);
  f.line.AddCustomer(customerB);

  PumpStatusRecord record{};
  // The third argument is the pump's nozzle count, which the driver keeps in NozzleCount as
  // checked below.
  f.driver->GetPumpState(kChannel, 1, 2, record);
  EXPECT_EQ(record[0], kStatusIdle);
  EXPECT_EQ(record[14], 0);
  f.driver->GetPumpState(kChannel, 2, 1, record);
  EXPECT_EQ(record[0], kStatusIdle);
  EXPECT_EQ(f.driver->NozzleCount[kChannel][1], 2);

  f.driver->SetPrice(kChannel, 1, 1, 0, 0, 1.45);
  f.driver->SetPrice(kChannel, 2, 1, 0, 0, 1.99);
  f.driver->SetPrice(kChannel, 1, 2, 0, 0, 2.39);
  EXPECT_EQ(f.ChannelState(), 1);
  // Prices reach the pump in hundredths: 1.45 arrives as 145.
  EXPECT_EQ(a.Price(1), 145);
  EXPECT_EQ(a.Price(2), 239);
  EXPECT_EQ(b.Price(1), 199);
  EXPECT_EQ(a.State(), sim::PumpState::FillingCompleted) << "programmed";
  // Puts a first code into both histories. The next wait looks at codesA.back() before it polls,
  // which needs a non-empty list.
  Round();

  f.driver->PresetVolume(kChannel, 1, 2, 0, 5.00);
  EXPECT_EQ(f.ChannelState(), 1);
  EXPECT_EQ(a.PresetVolume(), 500);
  EXPECT_TRUE(a.Allowed(2));
  EXPECT_FALSE(a.Allowed(1));

  // Pump 1's customer lifts before the authorization.
  customerA.LiftAt(f.line.Now() + milliseconds(50), 2);
  RoundsUntil([&] { return codesA.back() == kStatusNozzleLifted + 2; });

  f.driver->PresetAmount(kChannel, 2, 1, 0, 7.00);
  EXPECT_EQ(f.ChannelState(), 1);
  EXPECT_EQ(b.PresetAmount(), 700);

  f.driver->Authorize(kChannel, 1, 2);
  EXPECT_EQ(f.ChannelState(), 1);
  Round();
  customerA.HangUpAt(f.line.Now() + std::chrono::seconds(8));
  // Pump 2's customer lifts after its authorization.
  f.driver->Authorize(kChannel, 2, 1);
  EXPECT_EQ(f.ChannelState(), 1);

  // Both histories begin with idle, so an idle last code alone would not prove that a sale has
  // ended; the minimum lengths make sure that the codes in between were seen.
  RoundsUntil([&] {
    return codesA.size() >= 5 && codesA.back() == kStatusIdle && codesB.size() >= 4 &&
           codesB.back() == kStatusIdle;
  });
  EXPECT_EQ(codesA,
            (std::vector<std::uint16_t>{kStatusIdle, kStatusNozzleLifted + 2, kStatusAuthorized + 2,
                                        kStatusFilling + 2, kStatusFilling, kStatusIdle}));
  // There is no nozzle-lifted code here, because this customer lifts after the authorization and
  // the pump goes from authorized straight to filling.
  EXPECT_EQ(codesB, (std::vector<std::uint16_t>{kStatusIdle, kStatusAuthorized + 1,
                                                kStatusFilling + 1, kStatusFilling, kStatusIdle}));
  EXPECT_EQ(a.CommandsHeard(sim::command::kStop), 1u) << "one stop on the way back to idle";
  EXPECT_EQ(b.CommandsHeard(sim::command::kStop), 1u);

  // The pumps' own figures: 5.00 at 2.39, and 7.00 worth at 1.99.
  ASSERT_EQ(a.Volume(), 500);
  ASSERT_EQ(a.Amount(), 1195);
  ASSERT_EQ(b.Volume(), 352);
  ASSERT_EQ(b.Amount(), 700);

  // Impossible readings, so an output the driver left unwritten cannot pass for a figure.
  double volume = -1;
  double amount = -1;
  f.driver->ReadFillingAndUnlock(kChannel, 1, volume, amount);
  EXPECT_EQ(f.ChannelState(), 1);
  EXPECT_EQ(volume, Figure(a.Volume()));
  EXPECT_EQ(amount, Figure(a.Amount()));
  // The preset had allowed nozzle 2 alone; reading with unlock must bring nozzle 1 back.
  EXPECT_TRUE(a.Allowed(1) && a.Allowed(2)) << "all nozzles released";
  f.driver->ReadFillingAndUnlock(kChannel, 2, volume, amount);
  EXPECT_EQ(f.ChannelState(), 1);
  EXPECT_EQ(volume, Figure(b.Volume()));
  EXPECT_EQ(amount, Figure(b.Amount()));

  struct Counter {
    std::uint8_t pump;
    std::int32_t counter;
    std::int64_t expected;
  };
  // On pump 1, counters 0x02 and 0x01 follow nozzles 2 and 1, and 0x09 gives 500, the sum of 500
  // and 0. Pump 2 sold 352 on its nozzle 1.
  for (const Counter& c :
       {Counter{1, 0x02, 500}, Counter{1, 0x01, 0}, Counter{1, 0x09, 500}, Counter{2, 0x01, 352}}) {
    double total = -1;
    double second = -1;
    f.driver->ReadTotals(kChannel, c.pump, c.counter, total, second, 0, 0);
    EXPECT_EQ(f.ChannelState(), 1);
    std::int64_t truth = 0;
    std::int64_t meter = 0;
    ASSERT_TRUE(f.Pump(c.pump).Counter(static_cast<std::uint8_t>(c.counter), truth, meter));
    EXPECT_EQ(truth, c.expected);
    EXPECT_EQ(total, Figure(truth)) << "pump " << int(c.pump) << " counter " << c.counter;
    EXPECT_EQ(second, 0.0);
  }
}

// Sells twice on nozzle 1, by volume and then by amount, and expects the counters to hold the sum:
// 2.50 + 2.00 = 4.50.
TEST_F(TwoPumpSale, TotalsAddUpOverSalesByVolumeAndByAmount) {
  sim::AutomaticCustomerSettings one;
  one.nozzle = 1;
  sim::AutomaticCustomer customer(a, one);
  f.line.AddCustomer(customer);
  PumpStatusRecord record{};
  f.driver->GetPumpState(kChannel, 1, 2, record);
  f.driver->SetPrice(kChannel, 1, 1, 0, 0, 1.50);
  f.driver->SetPrice(kChannel, 1, 2, 0, 0, 2.00);

  struct Sale {
    std::uint8_t nozzle;
    bool byAmount;
    double preset;
  };
  std::int64_t sold = 0;
  for (const Sale& s : {Sale{1, false, 2.50}, Sale{1, true, 3.00}}) {
    if (s.byAmount) {
      f.driver->PresetAmount(kChannel, 1, s.nozzle, 0, s.preset);
    } else {
      f.driver->PresetVolume(kChannel, 1, s.nozzle, 0, s.preset);
    }
    f.driver->Authorize(kChannel, 1, s.nozzle);
    const std::uint32_t before = customer.HangUps();
    // The history already ends in idle when the second sale starts, so the hang-up count marks the
    // new sale's end. It is tested first, which also keeps back() from being called before a poll
    // has filled the list.
    RoundsUntil([&] { return customer.HangUps() > before && codesA.back() == kStatusIdle; });
    double volume = 0;
    double amount = 0;
    f.driver->ReadFillingAndUnlock(kChannel, 1, volume, amount);
    EXPECT_EQ(volume, Figure(a.Volume()));
    EXPECT_EQ(amount, Figure(a.Amount()));
    sold += a.Volume();
  }
  EXPECT_EQ(sold, 250 + 200);  // 3.00 at 1.50 is 2.00
  // With nozzle 2 unused, its own counter adds nothing, so 0x01 and 0x09 must agree.
  for (const std::int32_t counter : {0x01, 0x09}) {
    double total = 0;
    double second = 0;
    f.driver->ReadTotals(kChannel, 1, counter, total, second, 0, 0);
    EXPECT_EQ(total, Figure(sold)) << counter;
  }
  EXPECT_EQ(a.Totals(1).fillings, 2);
}

}  // namespace
}  // namespace dartline::e2e
