// Customers on the simulated line's clock.
#include <gtest/gtest.h>

#include "dartline/sim/line.hpp"
#include "sim_frames.hpp"

namespace dartline::sim::testing {
namespace {

using std::chrono::milliseconds;

// Straight to the pump: program it, reset it, preset and authorize.
void Authorize(SimulatedPump& pump, Micros now, std::uint8_t presetHigh) {
  std::uint8_t tx = 1;
  // Each block is a type byte, a length byte and that many data bytes. The order matters: price
  // and reset come before the preset, and authorize goes last so the pump starts with all of it in
  // place.
  for (const Bytes& t :
       {Bytes{0x05, 0x03, 0x00, 0x01, 0x00}, Bytes{0x01, 0x01, command::kReset},
        Bytes{0x03, 0x04, 0x00, 0x00, presetHigh, 0x00}, Bytes{0x01, 0x01, command::kAuthorize}}) {
    FrameBuffer frame{};
    // The control byte takes a new number per frame, 1 to 4, and only the first n bytes of the
    // fixed buffer are sent.
    const std::uint8_t n = EncodeDataFrame(pump.Address(), kDataControl + tx++, t, frame);
    Talk(pump, Bytes(frame.begin(), frame.begin() + n), now);
  }
}

TEST(Customers, AScriptedCustomerActsAtItsTimes) {
  SimulatedLine line;
  SimulatedPump& pump = line.AddPump(1);
  ScriptedCustomer customer(pump);
  customer.LiftAt(milliseconds(100), 1).HangUpAt(milliseconds(250));
  line.AddCustomer(customer);
  // Stopping at 99 ms and then at 100 shows that a step runs exactly when due, not a tick early.
  line.AdvanceBy(milliseconds(99));
  EXPECT_EQ(pump.NozzleOut(), 0);
  line.AdvanceBy(milliseconds(1));
  EXPECT_EQ(pump.NozzleOut(), 1);
  line.AdvanceBy(milliseconds(200));
  EXPECT_EQ(pump.NozzleOut(), 0);
  EXPECT_EQ(customer.StepsDone(), 2u);
}

TEST(Customers, ANozzleThePumpDoesNotHaveIsRefusedAtSetUp) {
  // Refused here: once the clock runs, nothing may throw.
  SimulatedLine line;
  SimulatedPump& pump = line.AddPump(1);
  ScriptedCustomer scripted(pump);
  // A pump added with default settings has one nozzle, so 2 is just past the range, and 0 is what
  // NozzleOut() gives when none is lifted.
  EXPECT_THROW(scripted.LiftAt(milliseconds(1), 2), std::invalid_argument);
  EXPECT_THROW(scripted.LiftAt(milliseconds(1), 0), std::invalid_argument);
  AutomaticCustomerSettings settings;
  settings.nozzle = 2;
  EXPECT_THROW(AutomaticCustomer(pump, settings), std::invalid_argument);
}

TEST(Customers, AnAutomaticCustomerFillsToThePresetAndHangsUp) {
  SimulatedLine line;
  SimulatedPump& pump = line.AddPump(1);
  AutomaticCustomer customer(pump);
  line.AddCustomer(customer);
  line.AdvanceBy(std::chrono::seconds(5));
  EXPECT_EQ(customer.Lifts(), 0u) << "no authorization, no lift";

  Authorize(pump, line.Now(), 0x02);  // preset 2.00
  // The default customer lifts about 300 ms after the authorization: still in at 299 ms, out by
  // 301.
  line.AdvanceBy(milliseconds(299));
  EXPECT_EQ(pump.NozzleOut(), 0);
  line.AdvanceBy(milliseconds(2));
  EXPECT_EQ(pump.NozzleOut(), 1);
  line.AdvanceBy(std::chrono::seconds(5));
  EXPECT_EQ(pump.State(), PumpState::FillingCompleted);
  EXPECT_EQ(pump.Totals(1).volume, 200);
  EXPECT_EQ(customer.HangUps(), 1u);

  // Without a preset it stops at its own volume.
  SimulatedPump& other = line.AddPump(2);
  AutomaticCustomerSettings own;
  own.stopAtVolume = 75;
  AutomaticCustomer second(other, own);
  line.AddCustomer(second);
  // A zero preset sets no limit, so only stopAtVolume can end this filling. The clock already
  // stands at 10.301 s, hence line.Now().
  Authorize(other, line.Now(), 0x00);
  line.AdvanceBy(std::chrono::seconds(10));
  EXPECT_EQ(other.State(), PumpState::FillingCompleted);
  EXPECT_EQ(other.Totals(1).fillings, 1);
  // It hangs up at the first physics step past its volume.
  EXPECT_GE(other.Totals(1).volume, 75);
  EXPECT_LE(other.Totals(1).volume, 76);
}

}  // namespace
}  // namespace dartline::sim::testing
