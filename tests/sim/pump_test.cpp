// The simulated pump at the byte level: its link and its state machine.
#include <gtest/gtest.h>

#include "dartline/sim/pump.hpp"
#include "sim_frames.hpp"

namespace dartline::sim::testing {
namespace {

using std::chrono::milliseconds;

// The master's side of one pump: numbered commands, polls that acknowledge.
class PumpRig {
 public:
  // Both members come from the same number: the pump answers as pump.Address(), while number_ goes
  // into the frames sent to it. Pump 1 has address 0x50 and pump 3 has 0x52.
  explicit PumpRig(PumpSettings settings = {}, std::uint8_t number = 1)
      : pump(number, settings), number_(number) {}

  // Sends a DATA frame under the next TX# and returns the pump's answer.
  Bytes Send(std::initializer_list<std::uint8_t> t) {
    // Cycles 1 to 15 and back to 1, so TX# 0 is not sent. It is stepped before use because a pump
    // may drop a command whose TX# repeats the last one, and so tx_ still holds the number Command
    // expects in the ACK.
    tx_ = static_cast<std::uint8_t>(tx_ % 15 + 1);
    return Talk(pump, Data(number_, tx_, t), now);
  }
  // An ACK shows only that the link took the frame. A command the state machine refuses, such as
  // an authorize in state 5, passes here too, so tests must check its effect separately.
  void Command(std::initializer_list<std::uint8_t> t) {
    const Bytes answer = Send(t);
    ASSERT_EQ(answer, (Bytes{pump.Address(), static_cast<std::uint8_t>(kAckControl + tx_), kSf}));
  }
  // Polls once; acknowledges and returns a DATA frame, nullopt for EOT.
  std::optional<Report> Poll() {
    // The qualifier is needed because the member Poll hides the free function of the same name.
    const Bytes answer = Talk(pump, testing::Poll(number_), now);
    // Matches an EOT with a zero TX# only. With eotCarriesTxSeq set, an EOT after TX# 1 is 0x71
    // and would be reported as a failure here.
    if (answer == Bytes{pump.Address(), kEotControl, kSf}) return std::nullopt;
    std::optional<Report> report = ParseReport(answer);
    EXPECT_TRUE(report.has_value()) << "not a DATA frame";
    // Without this ACK the pump would send the same frame again at the next poll and Drain would
    // never reach EOT.
    if (report) Talk(pump, Ack(number_, report->tx), now);
    return report;
  }
  // Polls until EOT; returns the last report.
  std::optional<Report> Drain() {
    std::optional<Report> last;
    // The bound turns a pump that never answers EOT into a test failure instead of a hang. Earlier
    // reports are acknowledged and dropped, and the result is nullopt if nothing was waiting.
    for (int i = 0; i < 8; ++i) {
      std::optional<Report> r = Poll();
      if (!r) return last;
      last = r;
    }
    ADD_FAILURE() << "pump never ran out of data";
    return last;
  }
  void Run(Micros d) {
    // Small steps, as the line drives it.
    const Micros until = now + d;
    while (now < until) {
      // The clamp makes the last step end exactly at the target when the duration is not a whole
      // number of milliseconds.
      now = std::min(until, now + milliseconds(1));
      pump.Advance(now);
    }
  }
  // Prices for every nozzle (hundredths) with CD5.
  void Program(std::int64_t price) {
    // Packs six decimal digits, two to a byte, highest first: 145 gives 00 01 45. A price above
    // 999999 does not fit.
    const auto b0 = static_cast<std::uint8_t>(((price / 10000 / 10) << 4) | (price / 10000 % 10));
    const auto b1 = static_cast<std::uint8_t>(((price / 100 % 100 / 10) << 4) | (price / 100 % 10));
    const auto b2 = static_cast<std::uint8_t>(((price % 100 / 10) << 4) | (price % 10));
    Bytes t{0x05, static_cast<std::uint8_t>(3 * pump.Settings().nozzles)};
    for (int i = 0; i < pump.Settings().nozzles; ++i) t.insert(t.end(), {b0, b1, b2});
    // The frame is built by hand because Send takes an initializer list, whose length is fixed
    // when compiling, while this one depends on the nozzle count. It must step the same counter as
    // Send, or the next command would repeat this TX#. The answer is not checked, so a refusal
    // shows only in the pump's price or state.
    tx_ = static_cast<std::uint8_t>(tx_ % 15 + 1);
    FrameBuffer frame{};
    const std::uint8_t n = EncodeDataFrame(pump.Address(), kDataControl + tx_, t, frame);
    Talk(pump, Bytes(frame.begin(), frame.begin() + n), now);
  }

  SimulatedPump pump;
  // The one clock of the rig. Tests that call Talk directly pass it as well, so that the pump sees
  // a single timeline.
  Micros now{0};

 private:
  std::uint8_t number_;
  std::uint8_t tx_ = 0;
};

std::uint8_t StateIn(const Report& r) {
  // The first byte of DC1 is the pump state. A report without DC1 makes value() throw, which fails
  // the test.
  return r.Find(0x01).value().at(0);
}

// Drives the pump without PumpRig, whose Poll would acknowledge at once. The first sending is not
// a retransmission: the two later polls, one of them after an ACK with the wrong TX#, make the
// count 2.
TEST(SimulatedPumpLink, RepeatsAnUnacknowledgedFrameUntilItsAck) {
  SimulatedPump pump(3);
  const Bytes first = Talk(pump, Poll(3), Micros{0});
  const std::optional<Report> report = ParseReport(first);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->address, 0x52);
  EXPECT_EQ(report->tx, 0) << "first frame after power-up";
  EXPECT_EQ(report->Codes(), (Bytes{0x01, 0x03})) << "power-up report: DC1 then DC3";
  EXPECT_EQ(StateIn(*report), 0);

  EXPECT_EQ(Talk(pump, Poll(3), Micros{0}), first);
  Talk(pump, Ack(3, 5), Micros{0});  // matches nothing
  EXPECT_EQ(Talk(pump, Poll(3), Micros{0}), first);
  EXPECT_EQ(pump.Link().retransmissions, 2u);
  Talk(pump, Ack(3, 0), Micros{0});
  EXPECT_EQ(Talk(pump, Poll(3), Micros{0}), (Bytes{0x52, 0x70, 0xFA}));
}

TEST(SimulatedPumpLink, OwnTxRunsOneToFifteenThenBackToOne) {
  PumpRig rig;
  std::vector<int> seen;
  for (int i = 0; i < 17; ++i) {
    rig.Command({0x01, 0x01, command::kReturnStatus});
    std::optional<Report> r = rig.Poll();
    ASSERT_TRUE(r);
    seen.push_back(r->tx);
  }
  // The power-up report took TX# 0 with the first request's data queued behind it.
  EXPECT_EQ(seen.front(), 0);
  // Seventeen reports carry 0, then 1 to 15, then 1 again: 0 belongs to the start of the link and
  // the wrap skips it.
  EXPECT_EQ(seen.at(1), 1);
  EXPECT_EQ(seen.at(15), 15);
  EXPECT_EQ(seen.at(16), 1);
}

TEST(SimulatedPumpLink, EotMayCarryTheLastTx) {
  PumpSettings s;
  s.eotCarriesTxSeq = true;
  PumpRig rig(s);
  rig.Drain();  // the power-up report, TX# 0
  rig.Command({0x01, 0x01, command::kReturnStatus});
  ASSERT_TRUE(rig.Poll());  // TX# 1
  // The EOT control 0x70 plus the last TX#, 1, gives 0x71. Talk is used because the rig's own Poll
  // accepts only 0x70.
  EXPECT_EQ(Talk(rig.pump, Poll(1), rig.now), (Bytes{0x50, 0x71, 0xFA}));
}

TEST(SimulatedPumpLink, NaksABadCrcAndIgnoresTheFrame) {
  PumpRig rig;
  Bytes frame = Data(1, 4, {0x01, 0x01, command::kStop});
  // The frame ends with CRC low, CRC high, 03, FA, so the third byte from the end is the CRC high
  // byte. Flipping one bit is sure to make it differ.
  frame.at(frame.size() - 3) ^= 0x01;  // CRC high byte
  EXPECT_EQ(Talk(rig.pump, frame, rig.now), (Bytes{0x50, 0x54, 0xFA}));
  frame = Data(1, 4, {0x01, 0x01, command::kStop});
  frame.at(3) = 0x02;  // a data byte the CRC does not cover
  EXPECT_EQ(Talk(rig.pump, frame, rig.now), (Bytes{0x50, 0x54, 0xFA}));
  EXPECT_EQ(rig.pump.Link().naksSent, 2u);
  // The NAKs alone would not prove that the command was dropped, hence the count. All the frames
  // here carry TX# 4, which makes the NAK 0x54 and the later ACK 0xC4.
  EXPECT_EQ(rig.pump.CommandsActedOn(command::kStop), 0u);
  // The same frame whole is taken.
  EXPECT_EQ(Talk(rig.pump, Data(1, 4, {0x01, 0x01, command::kStop}), rig.now),
            (Bytes{0x50, 0xC4, 0xFA}));
}

TEST(SimulatedPumpLink, StuffedFramesAreUnderstood) {
  // 01 01 D8 under TX# 1 has the CRC 0xFA9E, sent as 9E 10 FA.
  PumpRig rig;
  const Bytes frame = Data(1, 1, {0x01, 0x01, 0xD8});
  // Nine bytes unstuffed: address, control, three data, two CRC, 03 and FA. The tenth is the 10 in
  // front of the CRC's FA, which would otherwise read as the end of the frame, so this proves that
  // the case is really exercised.
  ASSERT_EQ(frame.size(), 10u);
  EXPECT_EQ(Talk(rig.pump, frame, rig.now), (Bytes{0x50, 0xC1, 0xFA}));
}

TEST(SimulatedPumpLink, ARepeatedTxIsAcknowledgedButActedOnOnceUnlessSetOtherwise) {
  for (const bool ignore : {true, false}) {
    PumpSettings s;
    s.ignoreRepeatedTx = ignore;
    SimulatedPump pump(1, s);
    const Bytes stop = Data(1, 7, {0x01, 0x01, command::kSwitchOff});
    // Both sendings get the same ACK whatever the setting, since a master that missed the first
    // ACK must still get one. Only the count of commands acted on tells the two settings apart.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(Talk(pump, stop, Micros{0}), (Bytes{0x50, 0xC7, 0xFA}));
    EXPECT_EQ(pump.CommandsActedOn(command::kSwitchOff), ignore ? 1u : 2u) << ignore;
    EXPECT_EQ(pump.Link().repeatsIgnored, ignore ? 1u : 0u);
  }
}

TEST(SimulatedPumpLink, IgnoresOtherAddressesAndResetsItsLinkWhenLeftAlone) {
  PumpSettings s;
  s.linkTimeout = milliseconds(500);
  PumpRig rig(s);
  EXPECT_TRUE(Talk(rig.pump, Poll(2), rig.now).empty());
  rig.Drain();
  rig.Command({0x01, 0x01, command::kReturnStatus});
  ASSERT_TRUE(rig.Poll());
  // TX# 0 went to the power-up report and 1 to the status answer, so 2 is next. The 600 ms of
  // silence that follow exceed the 500 ms timeout and put it back to 0, with one reset for the
  // whole gap.
  EXPECT_EQ(rig.pump.NextTxSeq(), 2);
  rig.Run(milliseconds(600));
  EXPECT_EQ(rig.pump.NextTxSeq(), 0);
  EXPECT_EQ(rig.pump.Link().linkResets, 1u);
}

TEST(SimulatedPumpState, StaysUnprogrammedUntilEveryNozzleHasAPrice) {
  PumpSettings s;
  s.nozzles = 2;
  PumpRig rig(s);
  rig.Drain();
  rig.Command({0x01, 0x01, command::kReset});
  rig.Command({0x01, 0x01, command::kAuthorize});
  rig.Command({0x05, 0x03, 0x00, 0x01, 0x23});  // one price for two nozzles
  EXPECT_EQ(rig.pump.State(), PumpState::NotProgrammed);
  // The reset, the authorize and the short price list were each acknowledged, yet none changed the
  // state or queued a report.
  EXPECT_FALSE(rig.Poll());
  // Nine bytes are three prices. The first two go to nozzles 1 and 2, 00 01 23 being 123, and the
  // third does not spoil the list.
  rig.Command({0x05, 0x09, 0x00, 0x01, 0x23, 0x00, 0x04, 0x56, 0x00, 0x07, 0x89});  // one extra
  EXPECT_EQ(rig.pump.State(), PumpState::FillingCompleted);
  EXPECT_EQ(rig.pump.Price(1), 123);
  EXPECT_EQ(rig.pump.Price(2), 456);
  std::optional<Report> r = rig.Poll();
  ASSERT_TRUE(r);
  EXPECT_EQ(StateIn(*r), 5);
  // A price with a nibble above 9 is no price.
  rig.Command({0x05, 0x06, 0x00, 0x0A, 0x00, 0x00, 0x01, 0x00});
  // The bad price 00 0A 00 stood in nozzle 1's place, so its earlier price must survive.
  EXPECT_EQ(rig.pump.Price(1), 123);
}

// The whole sale as the pump reports it, with the figures exact.
TEST(SimulatedPumpState, SaleRunsThroughItsStatesAndEndsAtThePresetVolume) {
  PumpSettings s;
  s.nozzles = 2;
  // At this rate the preset of 2.50 takes 2.5 s of flow, after the 200 ms start delay counted from
  // lifting the nozzle.
  s.flowRate = 100;  // 1.00 a second
  s.flowStartDelay = milliseconds(200);
  PumpRig rig(s);
  rig.Drain();
  rig.Program(145);  // 1.45
  EXPECT_EQ(StateIn(rig.Drain().value()), 5);

  rig.Command({0x01, 0x01, command::kReset});
  std::optional<Report> r = rig.Drain();
  ASSERT_TRUE(r);
  EXPECT_EQ(StateIn(*r), 1);
  EXPECT_EQ(r->Find(0x02).value(), Bytes(8, 0x00)) << "DC2 with zeros after the reset";

  rig.Command({0x02, 0x01, 0x02});                    // nozzle 2 only
  rig.Command({0x03, 0x04, 0x00, 0x00, 0x02, 0x50});  // preset 2.50
  rig.Command({0x01, 0x01, command::kAuthorize});
  EXPECT_EQ(StateIn(rig.Drain().value()), 2);

  ASSERT_TRUE(rig.pump.LiftNozzle(2));
  r = rig.Poll();
  ASSERT_TRUE(r);
  // Three bytes of price, then the nozzle byte: the low digit is the nozzle and 0x10 is added
  // while it is out. The same nozzle hung up reads 0x02.
  EXPECT_EQ(r->Find(0x03).value(), (Bytes{0x00, 0x01, 0x45, 0x12})) << "nozzle 2 out";
  rig.Run(milliseconds(150));
  EXPECT_EQ(rig.pump.State(), PumpState::Authorized) << "motor still starting";
  rig.Run(milliseconds(100));  // 50 ms of flow: 0.05
  r = rig.Poll();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Codes(), (Bytes{0x01, 0x02}));
  EXPECT_EQ(StateIn(*r), 4);
  EXPECT_EQ(Bcd(r->Find(0x02).value(), 0, 4), 5);

  // Flow has run 50 ms by now, so another 3 s would give 3.05 without the preset. Passing 2.50 in
  // time shows that the pump cuts off exactly at it.
  rig.Run(milliseconds(3000));
  EXPECT_EQ(rig.pump.State(), PumpState::MaxReached);
  EXPECT_EQ(rig.pump.Volume(), 250);
  EXPECT_EQ(rig.pump.Amount(), 363);  // 2.50 x 1.45 = 3.625, halves up
  r = rig.Poll();
  ASSERT_TRUE(r);
  EXPECT_EQ(StateIn(*r), 6);
  // Four bytes of volume, 2.50, then four bytes of amount, 3.63.
  EXPECT_EQ(r->Find(0x02).value(), (Bytes{0x00, 0x00, 0x02, 0x50, 0x00, 0x00, 0x03, 0x63}));
  EXPECT_FALSE(rig.Poll()) << "nothing changes while the nozzle stays out";

  rig.pump.HangUp();
  r = rig.Poll();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Codes(), (Bytes{0x01, 0x03, 0x02})) << "DC1, DC3, DC2 in that order";
  EXPECT_EQ(StateIn(*r), 5);
  EXPECT_EQ(r->Find(0x03).value().at(3), 0x02) << "nozzle 2 in";
  // The sale is booked to the nozzle that was lifted, and the other nozzle's counters stay at
  // zero.
  EXPECT_EQ(rig.pump.Totals(2).volume, 250);
  EXPECT_EQ(rig.pump.Totals(2).amount, 363);
  EXPECT_EQ(rig.pump.Totals(2).fillings, 1);
  EXPECT_EQ(rig.pump.Totals(1).fillings, 0);
  EXPECT_EQ(rig.pump.PresetVolume(), 0) << "a preset holds for one filling";
}

TEST(SimulatedPumpState, PresetAmountStopsBeforeTheAmountWouldPassIt) {
  PumpRig rig;
  rig.Drain();
  rig.Program(145);
  rig.Command({0x01, 0x01, command::kReset});
  rig.Command({0x04, 0x04, 0x00, 0x00, 0x10, 0x00});  // 10.00
  rig.Command({0x01, 0x01, command::kAuthorize});
  rig.pump.LiftNozzle(1);
  // Ample time: default settings give 1.00 in 2 s, as the allowed-nozzle test checks, so 6.89
  // takes about 14 s.
  rig.Run(std::chrono::seconds(30));
  EXPECT_EQ(rig.pump.State(), PumpState::MaxReached);
  // 6.89 x 1.45 = 9.9905 -> 9.99; 6.90 would cost 10.01.
  EXPECT_EQ(rig.pump.Volume(), 689);
  EXPECT_EQ(rig.pump.Amount(), 999);
}

TEST(SimulatedPumpState, RefusesPricesAndPresetsWhileFillingAndOnlyAuthorizesAfterReset) {
  PumpRig rig;
  rig.Drain();
  rig.Program(200);
  rig.Command({0x01, 0x01, command::kAuthorize});  // state 5: not taken
  EXPECT_EQ(rig.pump.State(), PumpState::FillingCompleted);
  rig.Command({0x01, 0x01, command::kReset});
  rig.Command({0x01, 0x01, command::kAuthorize});
  rig.pump.LiftNozzle(1);
  rig.Run(milliseconds(100));
  ASSERT_EQ(rig.pump.State(), PumpState::Filling);
  // Both commands are acknowledged on the link but must leave price and preset untouched, since a
  // change now would alter a running sale.
  rig.Command({0x05, 0x03, 0x00, 0x09, 0x99});
  rig.Command({0x03, 0x04, 0x00, 0x00, 0x00, 0x01});
  EXPECT_EQ(rig.pump.Price(1), 200);
  EXPECT_EQ(rig.pump.PresetVolume(), 0);
  rig.Command({0x01, 0x01, command::kStop});
  EXPECT_EQ(rig.pump.State(), PumpState::FillingCompleted);
  // The stop itself books the filling, with the nozzle still out. Prices are accepted again from
  // this state.
  EXPECT_EQ(rig.pump.Totals(1).fillings, 1);
  rig.Command({0x05, 0x03, 0x00, 0x09, 0x99});
  EXPECT_EQ(rig.pump.Price(1), 999);
}

TEST(SimulatedPumpState, FlowsOnlyFromAnAllowedNozzle) {
  PumpSettings s;
  s.nozzles = 2;
  PumpRig rig(s);
  rig.Drain();
  rig.Program(100);
  rig.Command({0x01, 0x01, command::kReset});
  rig.Command({0x02, 0x01, 0x01});
  rig.Command({0x01, 0x01, command::kAuthorize});
  rig.pump.LiftNozzle(2);
  rig.Run(std::chrono::seconds(2));
  // Lifting the wrong nozzle does not use up the authorization: after the hang-up, nozzle 1 fills
  // without a new command.
  EXPECT_EQ(rig.pump.State(), PumpState::Authorized);
  EXPECT_EQ(rig.pump.Volume(), 0);
  rig.pump.HangUp();
  rig.pump.LiftNozzle(1);
  rig.Run(std::chrono::seconds(2));
  EXPECT_EQ(rig.pump.State(), PumpState::Filling);
  EXPECT_EQ(rig.pump.Volume(), 100);
}

TEST(SimulatedPumpState, ShowsNoFillingBelowTheStartLimit) {
  PumpSettings s;
  s.startLimit = 10;
  s.flowRate = 100;  // a hundredth every 10 ms
  PumpRig rig(s);
  rig.Drain();
  rig.Program(100);
  rig.Command({0x01, 0x01, command::kReset});
  rig.Command({0x01, 0x01, command::kAuthorize});
  rig.pump.LiftNozzle(1);
  // 95 ms give 9 hundredths, one short of the limit, so the pump still shows nothing. At 105 ms it
  // shows all 10, including what flowed before the limit was reached.
  rig.Run(milliseconds(95));
  EXPECT_EQ(rig.pump.State(), PumpState::Authorized);
  EXPECT_EQ(rig.pump.Volume(), 0);
  rig.Run(milliseconds(10));
  EXPECT_EQ(rig.pump.State(), PumpState::Filling);
  EXPECT_EQ(rig.pump.Volume(), 10);
}

TEST(SimulatedPumpState, ReportsTotalCountersInFullOrShortForm) {
  for (const bool full : {true, false}) {
    PumpSettings s;
    s.fullTotals = full;
    PumpRig rig(s);
    rig.Drain();
    rig.Program(150);
    for (int sale = 0; sale < 2; ++sale) {
      rig.Command({0x01, 0x01, command::kReset});
      rig.Command({0x03, 0x04, 0x00, 0x00, 0x01, 0x00});  // 1.00
      rig.Command({0x01, 0x01, command::kAuthorize});
      rig.pump.LiftNozzle(1);
      rig.Run(std::chrono::seconds(3));
      rig.pump.HangUp();
    }
    // Clears the reports left by the two sales, so that the next poll returns the counter answer
    // alone.
    rig.Drain();
    rig.Command({0x65, 0x01, 0x01});
    std::optional<Report> r = rig.Poll();
    ASSERT_TRUE(r);
    const Bytes volume = r->Find(0x65).value();
    // One selector byte plus counters of five bytes each: three in the full form, 1 + 15 = 16, and
    // one in the short form, 1 + 5 = 6.
    ASSERT_EQ(volume.size(), full ? 16u : 6u);
    EXPECT_EQ(volume.at(0), 0x01);
    EXPECT_EQ(Bcd(volume, 1, 5), 200);
    if (full) {
      EXPECT_EQ(Bcd(volume, 6, 5), 200) << "primary meter";
    }

    rig.Command({0x65, 0x01, 0x19});
    r = rig.Poll();
    ASSERT_TRUE(r);
    const Bytes amount = r->Find(0x65).value();
    EXPECT_EQ(amount.at(0), 0x19);
    // Two sales of 1.00 at 1.50 each make 3.00.
    EXPECT_EQ(Bcd(amount, 1, 5), 300);
    if (full) {
      EXPECT_EQ(Bcd(amount, 6, 5), 2) << "number of fillings";
    }

    rig.Command({0x65, 0x01, 0x02});  // no nozzle 2 on this pump
    EXPECT_FALSE(rig.Poll());
  }
}

TEST(SimulatedPumpState, ReturnFillingAnswersDc3ThenDc2) {
  PumpRig rig;
  rig.Drain();
  rig.Command({0x01, 0x01, command::kReturnFilling});
  std::optional<Report> r = rig.Poll();
  ASSERT_TRUE(r);
  // No DC1, because the state did not change. A hang-up, by contrast, reports DC1, DC3, DC2.
  EXPECT_EQ(r->Codes(), (Bytes{0x03, 0x02}));
}

// Half a second of filling on nozzle 1, then suspended; returns the volume held.
std::int64_t SuspendAFilling(PumpRig& rig) {
  rig.Drain();
  rig.Program(100);
  rig.Command({0x01, 0x01, command::kReset});
  rig.Command({0x01, 0x01, command::kAuthorize});
  rig.pump.LiftNozzle(1);
  rig.Run(milliseconds(500));
  rig.Command({0x01, 0x01, command::kSuspend});
  EXPECT_EQ(rig.pump.State(), PumpState::Suspended);
  // The callers compare later volumes with the held one, which would prove nothing if it were
  // zero. These checks are EXPECT because ASSERT cannot be used in a function that returns a
  // value.
  EXPECT_GT(rig.pump.Volume(), 0) << "nothing flowed before the suspend";
  return rig.pump.Volume();
}

TEST(SimulatedPumpState, SuspendHoldsTheFlowAndResumeGoesBack) {
  PumpRig rig;
  const std::int64_t held = SuspendAFilling(rig);
  rig.Run(milliseconds(500));
  EXPECT_EQ(rig.pump.State(), PumpState::Suspended);
  EXPECT_EQ(rig.pump.Volume(), held);
  // Hanging up during the suspend leaves nothing to go back to, so the resume completes the
  // filling and books the held volume.
  rig.pump.HangUp();
  rig.Command({0x01, 0x01, command::kResume});
  EXPECT_EQ(rig.pump.State(), PumpState::FillingCompleted) << "resumed with the nozzle in";
  EXPECT_EQ(rig.pump.Totals(1).volume, held);
}

// A stop reaches a held filling too, and ends it where it was held.
TEST(SimulatedPumpState, AStopEndsASuspendedFilling) {
  PumpRig rig;
  const std::int64_t held = SuspendAFilling(rig);
  rig.Command({0x01, 0x01, command::kStop});
  EXPECT_EQ(rig.pump.State(), PumpState::FillingCompleted);
  rig.Command({0x01, 0x01, command::kResume});
  // The nozzle is still out, so a resume wrongly taken would let the volume grow past the held one
  // in this time.
  rig.Run(milliseconds(500));
  EXPECT_EQ(rig.pump.State(), PumpState::FillingCompleted) << "nothing left to resume";
  EXPECT_EQ(rig.pump.Volume(), held);
}

}  // namespace
}  // namespace dartline::sim::testing
