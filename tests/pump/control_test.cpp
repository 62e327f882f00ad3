/*
 * Runs the driver's pump commands against a scripted line and checks the transaction sent, the
 * channel state and the pump's tables afterwards. Several tests loop over one list of commands: a
 * reply is queued first, then the command is called, then frames and tables are read. Marker
 * values planted before the call show whether a command wrote where it should not. The last tests
 * override operations to see which ones the wrappers reach, and time a real authorize pause.
 */
#include <algorithm>
#include <chrono>
#include <functional>

#include "pump/pump_fixture.hpp"

namespace dartline::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct CommandCase {
  const char* name;
  std::function<void(ROD30&)> call;
  const char* transaction;
  std::string_view failure;
};

// The arguments -4, 7, 9, 1234 and 99 leave no trace in the expected bytes. AllowNozzles does send
// its nozzle, the 3 in 02 01 03, while Authorize for nozzle 2 sends just 01 01 06.
std::vector<CommandCase> Commands() {
  return {
      {"ResetPump", [](ROD30& d) { d.ResetPump(kChannel, kPump); }, "01 01 05",
       messages::kCantReset},
      {"HaltPump", [](ROD30& d) { d.HaltPump(kChannel, kPump, 7, 9); }, "01 01 08",
       messages::kCannotStopDispenser},
      {"StopPump", [](ROD30& d) { d.StopPump(kChannel, kPump, -4); }, "01 01 08",
       messages::kCannotStopDispenser},
      {"StopPumpEx", [](ROD30& d) { d.StopPumpEx(kChannel, kPump, 1234, 0xFF); }, "01 01 08",
       messages::kCannotStopDispenser},
      {"AllowNozzles", [](ROD30& d) { d.AllowNozzles(kChannel, kPump, 3); }, "02 01 03",
       messages::kCantGetSost},
      {"Authorize", [](ROD30& d) { d.Authorize(kChannel, kPump, 2); }, "01 01 06",
       messages::kCantGetSost},
      {"AuthorizeEx", [](ROD30& d) { d.AuthorizeEx(kChannel, kPump, 2, 99); }, "01 01 06",
       messages::kCantGetSost},
      {"SuspendPump", [](ROD30& d) { d.SuspendPump(kChannel, kPump); }, "01 01 0D",
       messages::kCannotStopDispenser},
      {"ResumePump", [](ROD30& d) { d.ResumePump(kChannel, kPump); }, "01 01 0E",
       messages::kCantGetSost},
  };
}

class CommandTest : public PumpTest {
 protected:
  // Tables a command other than Authorize must leave alone.
  void Mark() {
    // An acknowledged Authorize for nozzle 2 would leave nozzle 2, status 0xEA and a poll count of
    // 0, so none of these markers can be mistaken for its work.
    driver->SelectedNozzle[kChannel][kPump] = 5;
    Pump() = {0xDA, 0xDA};
    driver->PollCount[kChannel][kPump] = 2;
  }
  void ExpectMarked(const char* name) {
    EXPECT_EQ(driver->SelectedNozzle[kChannel][kPump], 5) << name;
    EXPECT_EQ(Pump().Status, 0xDA) << name;
    EXPECT_EQ(Pump().Returned, 0xDA) << name;
    EXPECT_EQ(driver->PollCount[kChannel][kPump], 2) << name;
  }
  // Leaves TxSeq and the queued replies as they are: a test that needs a given sequence number
  // sets it itself, and each pass has to use up the reply it queued.
  void Reset() {
    port.calls.clear();
    sleeps.pauses.clear();
    State() = 1;
    Mark();
  }
};

TEST_F(CommandTest, AcknowledgedCommandsSendTheirTransactionWithTheFirstSequenceNumber) {
  for (const CommandCase& c : Commands()) {
    Reset();
    driver->TxSeq[kChannel][kPump] = 0;
    Answer(Ack());
    c.call(*driver);
    EXPECT_THAT(Line(), ElementsAre(c.transaction)) << c.name;
    EXPECT_THAT(DataControls(), ElementsAre(0x31)) << c.name << ": guarded from 0 to 1";
    EXPECT_EQ(State(), 1) << c.name;
    EXPECT_EQ(port.calls.at(1).a, 3) << c.name << ": replyMax";
  }
}

TEST_F(CommandTest, FailedExchangeRaisesTheCommandsMessageAndChangesNoTable) {
  for (const CommandCase& c : Commands()) {
    Reset();
    NoAnswer();
    ExpectSerialIO([&] { c.call(*driver); }, c.failure);
    ExpectMarked(c.name);
    EXPECT_THAT(sleeps.pauses, IsEmpty()) << c.name;
  }
}

TEST_F(CommandTest, RefusalAndLineFaultShowOnlyInTheChannelState) {
  for (const CommandCase& c : Commands()) {
    // Neither answer raises, so a caller has to read the channel state, 3 here against the 1 set
    // by Reset(). The single frame shows that the command is not repeated.
    for (const Bytes& answer : {Refusal(), Nak()}) {
      Reset();
      Answer(answer);
      c.call(*driver);
      EXPECT_EQ(State(), 3) << c.name << " " << Hex(answer);
      EXPECT_EQ(port.Frames().size(), 1u) << c.name;
      ExpectMarked(c.name);
      EXPECT_THAT(sleeps.pauses, IsEmpty()) << c.name;
    }
  }
}

// What reaches the driver when the pump's answer to a DATA frame with TX# 3
// is damaged on the way: a NAK that lost its middle byte, an ACK of another
// frame, a NAK or an ACK with a flipped bit. None of them is an ACK of the
// command, so nothing may go on as if it had run.
TEST_F(CommandTest, DamagedAcknowledgementsAreLineFaultsAndChangeNoTable) {
  struct Damaged {
    Bytes reply;
    std::int32_t error;
  };
  // The frame goes out as 0x33, so 0xC3 or 0xE3 would acknowledge it. 0xC0 and 0xC4 carry another
  // sequence number; 0xD3 is 0xC3, and 0xE2 is 0xE3, with one bit changed. The two-byte reply
  // gives error 209, the three-byte ones 222.
  const Damaged answers[] = {{{kAddress, 0xFA}, 209},       {{kAddress, 0xC0, 0xFA}, 222},
                             {{kAddress, 0xC4, 0xFA}, 222}, {{kAddress, 0xD3, 0xFA}, 222},
                             {{kAddress, 0xF3, 0xFA}, 222}, {{kAddress, 0xE2, 0xFA}, 222}};
  for (const CommandCase& c : Commands()) {
    for (const Damaged& a : answers) {
      Reset();
      driver->TxSeq[kChannel][kPump] = 3;
      Answer(a.reply);
      c.call(*driver);
      ASSERT_THAT(DataControls(), ElementsAre(0x33)) << c.name;
      EXPECT_EQ(State(), 3) << c.name << " " << Hex(a.reply);
      EXPECT_EQ(port.error[kChannel], a.error) << c.name << " " << Hex(a.reply);
      EXPECT_EQ(driver->TxSeq[kChannel][kPump], 4) << "the sequence runs on: " << Hex(a.reply);
      ExpectMarked(c.name);
      EXPECT_THAT(sleeps.pauses, IsEmpty()) << c.name;
    }
  }
}

TEST_F(CommandTest, AckOrAckWithPollOfTheFrameSentIsAnAcknowledgement) {
  // The low half must equal the sequence number sent, 3; the high half may be 0xC or 0xE.
  for (const std::uint8_t control : {0xC3, 0xE3}) {
    Reset();
    driver->TxSeq[kChannel][kPump] = 3;
    Answer(Bytes{kAddress, control, 0xFA});
    driver->ResetPump(kChannel, kPump);
    EXPECT_EQ(State(), 1) << int(control);
  }
}

TEST_F(CommandTest, AcknowledgedAuthorizePausesThenRecordsTheNozzle) {
  // The status is 0xE8 plus the nozzle: 2 gives 0xEA, 0 gives 0xE8, and 23 gives 0xFF, the last
  // value a byte can hold.
  for (int nozzle : {2, 0, 23}) {
    Reset();
    Answer(Ack());
    driver->Authorize(kChannel, kPump, nozzle);
    EXPECT_THAT(sleeps.pauses, ElementsAre(600u)) << nozzle;
    EXPECT_EQ(State(), 1);
    EXPECT_EQ(driver->SelectedNozzle[kChannel][kPump], nozzle);
    EXPECT_EQ(Pump().Status, 0xE8 + nozzle);
    EXPECT_EQ(Pump().Returned, 0xDA) << "never touched";
    // Back from the marked 2, at which the next PollStatus would have sent a status request before
    // its poll.
    EXPECT_EQ(driver->PollCount[kChannel][kPump], 0);
  }
}

TEST_F(CommandTest, AuthorizeRefusesANozzleOutsideItsRangeBeforeSending) {
  // 24 is the first nozzle whose status would not fit a byte: 0xE8 + 24 is 0x100. The check comes
  // before the exchange, so a refusal uses up no sequence number.
  for (int nozzle : {-1, 24, 255, 1000}) {
    Reset();
    driver->TxSeq[kChannel][kPump] = 0;
    EXPECT_THROW(driver->Authorize(kChannel, kPump, nozzle), ERangeError) << nozzle;
    EXPECT_TRUE(port.calls.empty()) << nozzle;
    EXPECT_EQ(driver->TxSeq[kChannel][kPump], 0);
    ExpectMarked("Authorize");
  }
}

TEST_F(CommandTest, AllowedNozzles) {
  struct Case {
    int nozzle;
    std::uint8_t fixed;
    std::uint8_t count;
    const char* transaction;
    bool paused;
  };
  // A nozzle of 0 or -1 lists nozzles 1 to NozzleCount, ignores FixedNozzle and pauses. A positive
  // nozzle sends one number, FixedNozzle if that is not 0, without a pause: 3 with fixed 1 sends
  // 02 01 01. 256 passes with fixed 2 because the 2 is what goes into the byte.
  const Case cases[] = {
      {0, 0, 4, "02 04 01 02 03 04", true},  {0, 5, 4, "02 04 01 02 03 04", true},
      {-1, 0, 4, "02 04 01 02 03 04", true}, {0, 0, 0, "02 00", true},
      {3, 0, 4, "02 01 03", false},          {3, 1, 4, "02 01 01", false},
      {255, 0, 0, "02 01 FF", false},        {256, 2, 0, "02 01 02", false},
  };
  for (const Case& c : cases) {
    Reset();
    driver->FixedNozzle = c.fixed;
    driver->NozzleCount[kChannel][kPump] = c.count;
    Answer(Ack());
    driver->AllowNozzles(kChannel, kPump, c.nozzle);
    EXPECT_THAT(Line(), ElementsAre(c.transaction)) << c.nozzle << "/" << int(c.fixed);
    EXPECT_EQ(sleeps.pauses,
              c.paused ? std::vector<std::uint32_t>{20} : std::vector<std::uint32_t>{})
        << c.nozzle;
  }
}

TEST_F(CommandTest, AllowedNozzlesUpToFortyNineAndNoMore) {
  driver->NozzleCount[kChannel][kPump] = 49;
  Answer(Ack());
  driver->AllowNozzles(kChannel, kPump, 0);
  ASSERT_EQ(port.DataTransactions().size(), 1u);
  const Bytes sent = port.DataTransactions()[0];
  ASSERT_EQ(sent.size(), 51u);
  EXPECT_EQ(sent[1], 49);
  EXPECT_EQ(sent[50], 49);

  Reset();
  driver->NozzleCount[kChannel][kPump] = 50;
  EXPECT_THROW(driver->AllowNozzles(kChannel, kPump, 0), ERangeError);
  EXPECT_THAT(port.Frames(), IsEmpty());
  // With no fixed nozzle to take its place, 256 itself would have to go into one byte, so it is
  // refused.
  driver->FixedNozzle = 0;
  EXPECT_THROW(driver->AllowNozzles(kChannel, kPump, 256), ERangeError);
  EXPECT_THAT(port.Frames(), IsEmpty());
}

TEST_F(CommandTest, PumpParametersAreOneFixedBlock) {
  Answer(Ack());
  driver->SetPumpParameters(kChannel, kPump, 123, -5);
  // Transaction 9, 51 bytes: 22 zero bytes, three 0x02, zeros to the end.
  Bytes expected(53, 0x00);
  // 53 is the two header bytes plus 0x33, or 51, data bytes. The arguments 123 and -5 have no
  // place in the block.
  expected[0] = 0x09;
  expected[1] = 0x33;
  std::fill_n(expected.begin() + 2 + 22, 3, 0x02);
  EXPECT_EQ(Hex(port.DataTransactions().at(0)), Hex(expected));

  Reset();
  NoAnswer();
  ExpectSerialIO([&] { driver->SetPumpParameters(kChannel, kPump, 0, 0); },
                 messages::kCannotSetParameters);
}

// The wrappers reach whatever a derived class put in the table.
class Recording : public ROD30 {
 public:
  using ROD30::ROD30;
  // Does not call ROD30's version, so nothing is sent and the line stays empty in the test below.
  void HaltPump(int32 channel, int32 pump, int32 a, int32 b) override {
    calls.push_back({"HaltPump", channel, pump, a, b});
  }
  void StopPump(int32 channel, int32 pump, int32 a) override {
    calls.push_back({"StopPump", channel, pump, a, 0});
    // Goes on to the driver's own StopPump, so that its call of HaltPump is recorded as well.
    ROD30::StopPump(channel, pump, a);
  }
  void Authorize(int32 channel, int32 pump, int32 nozzle) override {
    calls.push_back({"Authorize", channel, pump, nozzle, 0});
  }
  struct Call {
    std::string op;
    int32 channel, pump, a, b;
    bool operator==(const Call&) const = default;
  };
  std::vector<Call> calls;
};

TEST(CommandWrappers, CallThroughTheOperationTable) {
  PumpLine port;
  Recording driver(0, 0, &port);
  // StopPumpEx passes on its last argument, 0xAB, and drops 77; StopPump then calls HaltPump with
  // 0 and 1. AuthorizeEx keeps nozzle 3 and drops 88.
  driver.StopPumpEx(4, 5, 77, 0xAB);
  driver.AuthorizeEx(6, 7, 3, 88);
  ROD30& base = driver;
  base.StopPump(8, 9, 1);
  EXPECT_THAT(driver.calls, ElementsAre(Recording::Call{"StopPump", 4, 5, 0xAB, 0},
                                        Recording::Call{"HaltPump", 4, 5, 0, 1},
                                        Recording::Call{"Authorize", 6, 7, 3, 0},
                                        Recording::Call{"StopPump", 8, 9, 1, 0},
                                        Recording::Call{"HaltPump", 8, 9, 0, 1}));
  EXPECT_TRUE(port.calls.empty());
}

TEST(AuthorizePause, AnAcknowledgedAuthorizeLastsAtLeast600Ms) {
  PumpLine port;  // no SleepRecorder: the real pause
  std::unique_ptr<ROD30> driver(GetRO30(0, 0, &port));
  port.Queue(Ack());
  const auto start = std::chrono::steady_clock::now();
  driver->Authorize(kChannel, kPump, 1);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Only a lower bound can be asserted, since a sleep may run over on a busy machine.
  EXPECT_GE(elapsed, std::chrono::milliseconds(600));
  EXPECT_EQ(driver->PumpState[kChannel][kPump].Status, 0xE9);
}

}  // namespace
}  // namespace dartline::testing
