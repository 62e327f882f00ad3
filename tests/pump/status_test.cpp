/*
 * Checks how a pump's answer becomes a status code. PollStatus sends a poll, preceded by a
 * return-status request when its counter comes round, acknowledges a data block, takes the nozzle
 * from DC3 and the state from DC1, and MapPumpStatus stores the resulting code in Status and
 * Returned. These two fields carry state between polls: they decide whether an authorized code is
 * held for one more mapping and whether a return to idle sends a stop. Replies must be scripted in
 * the order the exchanges use them.
 */
#include "pump/pump_fixture.hpp"

namespace dartline::testing {
namespace {

using ::testing::ElementsAre;

class StatusTest : public PumpTest {
 protected:
  // A poll that carries no return-status request.
  std::uint16_t Poll() {
    // PollStatus counts up and asks for the status on reaching 3, so from 0 a poll takes just one
    // reply from the script, plus one if it sends a stop.
    driver->PollCount[kChannel][kPump] = 0;
    return driver->PollStatus(kChannel, kPump);
  }
  std::uint8_t& LastNozzle() { return driver->LastNozzle[kChannel][kPump]; }
  std::size_t Halts() const {
    std::size_t n = 0;
    for (const Bytes& t : port.DataTransactions()) n += Hex(t) == "01 01 08";
    return n;
  }
};

TEST_F(StatusTest, EveryThirdPollAsksForTheStatusFirstWithoutTheGuard) {
  driver->TxSeq[kChannel][kPump] = 0;
  Answer({Eot(), Eot(), Ack(), Eot()});  // two polls, the return-status request, a poll
  for (int i = 0; i < 2; ++i) driver->PollStatus(kChannel, kPump);
  EXPECT_THAT(Line(), ElementsAre("POLL", "POLL"));
  EXPECT_EQ(driver->PollCount[kChannel][kPump], 2);
  driver->PollStatus(kChannel, kPump);
  EXPECT_THAT(Line(), ElementsAre("POLL", "POLL", "01 01 00", "POLL"));
  EXPECT_THAT(DataControls(), ElementsAre(0x30)) << "sequence number 0 goes out";
  EXPECT_EQ(driver->PollCount[kChannel][kPump], 0);
  const auto transacts = port.CallsOf(Op::Transact);
  EXPECT_EQ(transacts.at(2).a, 3) << "the request's replyMax";
  EXPECT_EQ(transacts.at(3).a, 200) << "the poll's replyMax";
  EXPECT_EQ(port.Pending(), 0u);
}

TEST_F(StatusTest, APlainPollNeverAsksAndReadsTheAnswerAsPollStatusDoes) {
  driver->PollCount[kChannel][kPump] = 2;  // PollStatus would ask now
  Answer({Eot(), Eot(), Eot(), Data(Dc1(2), 0xA)});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(driver->PollPlain(kChannel, kPump, 3), 0);
  EXPECT_EQ(driver->PollPlain(kChannel, kPump, 3), 0xE8);
  EXPECT_THAT(Line(), ElementsAre("POLL", "POLL", "POLL", "POLL", "ACK CA"));
  EXPECT_EQ(driver->PollCount[kChannel][kPump], 2) << "PollStatus's count is its own";
  EXPECT_EQ(driver->NozzleCount[kChannel][kPump], 3);

  NoAnswer();
  ExpectSerialIO([&] { driver->PollPlain(kChannel, kPump, 3); }, messages::kCantGetSost);
  EXPECT_THROW(driver->PollPlain(kChannel, 33, 1), ERangeError);
}

TEST_F(StatusTest, FailedExchangesRaise) {
  NoAnswer();
  ExpectSerialIO([&] { driver->PollStatus(kChannel, kPump); }, messages::kCantGetSost);
  EXPECT_EQ(driver->PollCount[kChannel][kPump], 1);

  // One more call brings the count to 3. It is cleared even though the request fails, so the next
  // PollStatus sends only a poll.
  driver->PollCount[kChannel][kPump] = 2;
  NoAnswer();  // the return-status request
  ExpectSerialIO([&] { driver->PollStatus(kChannel, kPump); }, messages::kCantGetSost);
  EXPECT_EQ(driver->PollCount[kChannel][kPump], 0);
  EXPECT_EQ(Line().back(), "01 01 00") << "no poll after the failed request";
}

TEST_F(StatusTest, UnknownPumpAndLineFaultYieldZero) {
  Answer(Eot());
  EXPECT_EQ(Poll(), 0) << "never reported, never authorized";

  // A line fault gives 0 rather than the stored 0xDA, and leaves the stored pair alone.
  Pump() = {0xDA, 0xDA};
  port.calls.clear();
  Answer(Nak());
  EXPECT_EQ(Poll(), 0);
  EXPECT_EQ(Pump().Status, 0xDA);
  EXPECT_EQ(Pump().Returned, 0xDA);
  EXPECT_THAT(Line(), ElementsAre("POLL")) << "no ACK";
}

TEST_F(StatusTest, DataBlocksAreAcknowledgedBeforeTheyAreRead) {
  Answer(Data(Dc1(2), 0xA));
  EXPECT_EQ(Poll(), 0xE8);
  EXPECT_THAT(Line(), ElementsAre("POLL", "ACK CA"));

  port.calls.clear();
  Answer(Refusal());  // control byte 0x71: not a data block
  Poll();
  EXPECT_THAT(Line(), ElementsAre("POLL"));
}

TEST_F(StatusTest, AFailingAckChangesNothing) {
  // A failure code, a throwing Transact, and a dispatcher that throws again
  // when asked for the line error (past what Exchange catches).
  for (int failure = 0; failure < 3; ++failure) {
    // Pass 0 returns the code 77, pass 1 throws from Transact, and pass 2 throws from GetLineError
    // as well. The block is still read each time: DC1 state 4 turns the preset 0xC0 into 0xDA.
    port.ackResult = failure == 0 ? 77 : 0;
    port.ackThrows = failure >= 1;
    port.lineErrorThrows = failure == 2;
    Pump() = {0xC0, 0xC0};
    Answer(Data(Join({Dc1(4), Dc3(0x12)})));
    EXPECT_EQ(Poll(), 0xDA) << failure;
    EXPECT_EQ(Pump().Status, 0xDA);
    EXPECT_EQ(Line().back(), "ACK C5");
  }
}

TEST_F(StatusTest, NozzleFromDc3) {
  // The nozzle is the low four bits when bit 0x10 is set, otherwise 0: 0x12 gives 2, 0x02 gives 0.
  // Bit 0x20 in 0x32 changes nothing.
  const std::pair<std::uint8_t, std::uint8_t> cases[] = {{0x12, 2},  {0x10, 0}, {0x02, 0},
                                                         {0x1F, 15}, {0x11, 1}, {0x32, 2}};
  for (auto [nozio, nozzle] : cases) {
    LastNozzle() = 9;
    Answer(Data(Dc3(nozio)));
    Poll();
    EXPECT_EQ(LastNozzle(), nozzle) << Hex({nozio});
  }
  Answer(Data(Dc1(3)));
  Poll();
  EXPECT_EQ(LastNozzle(), 2) << "kept without a DC3";
}

TEST_F(StatusTest, Dc3AloneUpdatesStatusAndReturned) {
  struct Case {
    std::uint8_t status;
    std::uint8_t nozio;
    std::uint8_t code;
  };
  // With bit 0x10 set, a status at either end of 0xD8 to 0xDC or 0xE8 to 0xEC is kept, while 0xDD
  // and 0xED, just past them, become 0xE0 + 3. Without the bit the nozzle is 0 and even 0xEA or
  // 0xDB gives way to 0xC0.
  const Case cases[] = {
      {0xDB, 0x13, 0xDB}, {0xEA, 0x13, 0xEA}, {0xC0, 0x13, 0xE3}, {0xD8, 0x13, 0xD8},
      {0xDC, 0x13, 0xDC}, {0xDD, 0x13, 0xE3}, {0xE8, 0x13, 0xE8}, {0xEC, 0x13, 0xEC},
      {0xED, 0x13, 0xE3}, {0x00, 0x13, 0xE3}, {0xEA, 0x03, 0xC0}, {0xDB, 0x00, 0xC0},
  };
  for (const Case& c : cases) {
    Pump() = {c.status, 1};
    Answer(Data(Dc3(c.nozio)));
    EXPECT_EQ(Poll(), c.code) << Hex({c.status}) << " " << Hex({c.nozio});
    EXPECT_EQ(Pump().Status, c.code);
    EXPECT_EQ(Pump().Returned, c.code) << "ends a hold too";
  }
}

TEST_F(StatusTest, ReplyWithNeitherTransactionKeepsStatusAndHold) {
  // A Returned of 1 marks a held code. Transaction 0x07 is neither DC1 nor DC3, so the hold must
  // outlast it.
  Pump() = {0xEA, 1};
  Answer(Data({0x07, 0x01, 0x00}));
  EXPECT_EQ(Poll(), 0xEA);
  EXPECT_EQ(Pump().Returned, 1);
}

struct MapCase {
  std::uint8_t dc1;
  std::uint8_t nozzle;
  std::uint8_t status, returned;  // before
  std::uint8_t code;              // returned and stored in both fields
};

TEST_F(StatusTest, EveryDc1StateWithAndWithoutANozzle) {
  // States 0, 5 and 7 give 0xE0 plus the nozzle, or 0xC0 without one. State 1 depends on the
  // stored status: from 0xEA nozzle 3 gives 0xE8 + 3 = 0xEB, but from 0xE8 nozzle 2 gives 0xE0 + 2
  // = 0xE2. State 2 gives 0xE8 plus the nozzle even from 0xC0. States 3, 8 and 255 give 0xC0 even
  // with nozzle 3.
  const MapCase cases[] = {
      {0, 0, 0xC0, 0xC0, 0xC0}, {0, 3, 0xC0, 0xC0, 0xE3}, {5, 0, 0xC0, 0xC0, 0xC0},
      {5, 3, 0xC0, 0xC0, 0xE3}, {7, 0, 0xC0, 0xC0, 0xC0}, {7, 3, 0xC0, 0xC0, 0xE3},
      {0, 9, 0xC0, 0xC0, 0xE9},  // the nozzle runs into the next class
      {1, 0, 0xEA, 0xC0, 0xE8}, {1, 3, 0xEA, 0xC0, 0xEB}, {1, 0, 0xE8, 0xC0, 0xC0},
      {1, 2, 0xE8, 0xC0, 0xE2}, {1, 0, 0xED, 0xC0, 0xC0}, {1, 2, 0xC0, 0xC0, 0xE2},
      {2, 0, 0xC0, 0xC0, 0xE8}, {2, 3, 0xC0, 0xC0, 0xEB}, {3, 0, 0xC0, 0xC0, 0xC0},
      {3, 3, 0xEA, 0xC0, 0xC0}, {4, 0, 0x00, 0xC0, 0x00}, {4, 0, 0xDA, 0xC0, 0xDA},
      {4, 2, 0xC0, 0xC0, 0xDA}, {6, 0, 0xC0, 0xC0, 0xD8}, {6, 3, 0xC0, 0xC0, 0xD8},
      {8, 3, 0xDA, 0xC0, 0xC0}, {9, 0, 0xC0, 0xC0, 0xC0}, {255, 3, 0xC0, 0xC0, 0xC0},
  };
  for (const MapCase& c : cases) {
    Pump() = {c.status, c.returned};
    const std::uint8_t code = driver->MapPumpStatus(kChannel, kPump, c.dc1, c.nozzle);
    const std::string what = "DC1 " + std::to_string(c.dc1) + " nozzle " +
                             std::to_string(c.nozzle) + " from " + Hex({c.status});
    EXPECT_EQ(code, c.code) << what;
    EXPECT_EQ(Pump().Status, c.code) << what;
    EXPECT_EQ(Pump().Returned, c.code) << what;
  }
  // The stop depends on Returned, not on Status: state 8 takes Status from 0xDA to 0xC0 above
  // without sending one.
  EXPECT_EQ(Halts(), 0u) << "Returned was idle throughout";
}

TEST_F(StatusTest, HoldRuleKeepsTheAuthorizedCodeForOneMoreMapping) {
  struct Case {
    std::uint8_t dc1, nozzle, status;
    bool held;
  };
  // The held rows have a Status from 0xE9 to 0xEC and a new code from 0xE1 to 0xE5; 0xE8 and 0xED
  // fall outside, and so does nozzle 6 with its 0xE6. State 2 with nozzle 2 maps to 0xEA itself,
  // which leaves nothing to hold.
  const Case cases[] = {
      {5, 2, 0xEA, true},  {0, 1, 0xE9, true},  {7, 5, 0xEC, true},  {1, 2, 0xE8, false},
      {5, 2, 0xE8, false}, {5, 2, 0xED, false}, {5, 6, 0xEA, false}, {2, 2, 0xEA, false},
  };
  for (const Case& c : cases) {
    // Returned must not be 1 here, or the hold would count as used and the first mapping would
    // already store its code.
    Pump() = {c.status, 0xC0};
    const std::uint8_t first = driver->MapPumpStatus(kChannel, kPump, c.dc1, c.nozzle);
    const std::uint8_t second = driver->MapPumpStatus(kChannel, kPump, c.dc1, c.nozzle);
    const std::string what = "DC1 " + std::to_string(c.dc1) + " nozzle " +
                             std::to_string(c.nozzle) + " from " + Hex({c.status});
    if (c.held) {
      EXPECT_EQ(first, c.status) << what;
      EXPECT_NE(second, c.status) << what << ": a second mapping stores its code";
      EXPECT_EQ(Pump().Status, second) << what;
      EXPECT_EQ(Pump().Returned, second) << what;
    } else {
      EXPECT_EQ(first, second) << what;
      EXPECT_EQ(Pump().Returned, first) << what;
    }
  }
}

TEST_F(StatusTest, HoldThroughPolls) {
  Answer(Ack());
  driver->Authorize(kChannel, kPump, 2);
  // State 5 with nozzle 2 out maps to 0xE2. The first poll still returns the 0xEA that Authorize
  // stored and sets Returned to 1; the second finds that mark and stores 0xE2.
  const Bytes lifted = Data(Join({Dc1(5), Dc3(0x12)}));
  Answer({lifted, lifted});
  EXPECT_EQ(Poll(), 0xEA);
  EXPECT_EQ(Pump().Returned, 1);
  EXPECT_EQ(Poll(), 0xE2);
  EXPECT_EQ(Pump().Status, 0xE2);
  EXPECT_EQ(Pump().Returned, 0xE2);
}

TEST_F(StatusTest, ReturnToIdleStopsThePumpOnce) {
  Pump() = {0xE2, 0xE2};
  const Bytes idle = Data(Join({Dc1(5), Dc3(0x02)}));
  // The Ack answers the stop; the driver's own ACK of a block takes no reply. The stop goes out
  // because Returned is still 0xE2, and once that is 0xC0 the later idle answers send none.
  Answer({idle, Ack(), idle, idle});
  EXPECT_EQ(Poll(), 0xC0);
  EXPECT_THAT(Line(), ElementsAre("POLL", "ACK C5", "01 01 08"));
  EXPECT_EQ(Poll(), 0xC0);
  EXPECT_EQ(Poll(), 0xC0);
  EXPECT_EQ(Halts(), 1u);
  EXPECT_EQ(port.Pending(), 0u);
}

TEST_F(StatusTest, StopThatFailsLeavesTheStatusForTheNextPoll) {
  Pump() = {0xD9, 0xD9};
  LastNozzle() = 1;
  Answer(Data(Join({Dc1(5), Dc3(0x01)})));
  NoAnswer();  // the stop
  ExpectSerialIO([&] { Poll(); }, messages::kCannotStopDispenser);
  // Both fields keep their old code until the stop succeeds. Were they set to 0xC0 first, the next
  // poll would see an idle pump and not try the stop again.
  EXPECT_EQ(Pump().Status, 0xD9);
  EXPECT_EQ(Pump().Returned, 0xD9);
  EXPECT_EQ(LastNozzle(), 0) << "already updated";

  Answer({Data(Dc1(5)), Ack()});
  EXPECT_EQ(Poll(), 0xC0);
  EXPECT_EQ(Halts(), 2u) << "tried again";
}

// GetPumpState and the stop reach operations through the table.
class StatusRecording : public ROD30 {
 public:
  using ROD30::ROD30;
  std::uint16_t PollStatus(std::uint8_t channel, std::uint8_t pump) override {
    polled = channel * 100 + pump;
    return pollResult ? pollResult : ROD30::PollStatus(channel, pump);
  }
  void HaltPump(int32 channel, int32 pump, int32 a, int32 b) override {
    halts.push_back({channel, pump, a, b});
  }
  std::uint16_t pollResult = 0;
  int polled = 0;
  std::vector<std::array<int32, 4>> halts;
};

TEST(PumpStateRecord, FillsFourBytesAndRecordsTheNozzleCount) {
  PumpLine port;
  SleepRecorder sleeps;
  StatusRecording driver(0, 0, &port);
  PumpStatusRecord record;
  // The fill shows which of the sixteen bytes GetPumpState writes: the first two and the last two,
  // with 0x55 left between them.
  record.fill(0x55);
  driver.pollResult = 0xDA;
  driver.GetPumpState(2, 7, 4, record);
  EXPECT_EQ(driver.polled, 207);
  EXPECT_EQ(driver.NozzleCount[2][7], 4);
  EXPECT_EQ(Hex(Bytes(record.begin(), record.end())),
            "DA 00 55 55 55 55 55 55 55 55 55 55 55 55 02 00");

  driver.pollResult = 0;  // the real poll: line fault
  port.Queue(Reply::Silence());
  EXPECT_THROW(driver.GetPumpState(2, 7, 6, record), ESerialIO);
  EXPECT_EQ(driver.NozzleCount[2][7], 6) << "recorded before the poll";

  // The same control byte as Nak(), but from pump 7, whose address is 0x4F + 7 = 0x56. Unlike
  // silence, this fault does not raise, so the record is written with status 0.
  port.Queue(Reply::Of({0x56, 0x51, 0xFA}));
  driver.GetPumpState(2, 7, 6, record);
  EXPECT_EQ(Hex(Bytes(record.begin(), record.end())),
            "00 00 55 55 55 55 55 55 55 55 55 55 55 55 00 00");
}

TEST(PumpStateRecord, TheStopOnReturnToIdleGoesThroughTheTable) {
  PumpLine port;
  StatusRecording driver(0, 0, &port);
  // With Returned not idle, the mapping to 0xC0 calls for a stop. The override takes it without
  // sending, so no reply is scripted.
  driver.PumpState[1][3] = {0xE2, 0xE2};
  EXPECT_EQ(driver.MapPumpStatus(1, 3, 7, 0), 0xC0);
  ASSERT_EQ(driver.halts.size(), 1u);
  EXPECT_EQ(driver.halts[0], (std::array<int32, 4>{1, 3, 0, 1}));
}

}  // namespace
}  // namespace dartline::testing
