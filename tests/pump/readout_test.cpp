/*
 * Runs the pump driver's filling and totals readouts against a scripted line and checks the
 * decoded figures together with the exact traffic. A test queues the pump's replies in the order
 * the driver will ask for them, calls the readout, then compares the figures, the log from Line()
 * and State(), which is 1 after a good readout and 3 when no usable figures came. The host's own
 * ACK takes no reply from the queue. Both readouts decode a block before they acknowledge it, so a
 * failing ACK can leave figures behind.
 */
#include <algorithm>

#include "pump/pump_fixture.hpp"

namespace dartline::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The length byte is fixed at 8, so callers must pass exactly four volume and four amount bytes.
// Figures hold two digits to a byte with two implied decimals: 00 00 12 34 reads as 12.34.
Bytes Dc2(Bytes volume, Bytes amount) {
  return Join({{0x02, 0x08}, volume, amount});
}
Bytes Dc101(std::uint8_t counter, Bytes total) {
  // The length 0x10 covers one counter byte and three groups of five. The total is the middle
  // group; the 0x11 filler before it is non-zero so that a decoder at the wrong offset returns a
  // visibly wrong number instead of zero.
  return Join({{0x65, 0x10, counter}, {0x11, 0x11, 0x11, 0x11, 0x11}, total, Bytes(5, 0x00)});
}

class FillingTest : public PumpTest {
 protected:
  double Read() { return driver->ReadFilling(kChannel, kPump, amount); }
  double amount = -1;
};

TEST_F(FillingTest, DecodesTheFirstUsableDc2AndAcknowledgesIt) {
  driver->TxSeq[kChannel][kPump] = 0;
  Answer(Data(Dc2({0x00, 0x00, 0x12, 0x34}, {0x00, 0x01, 0x23, 0x45}), 6));
  EXPECT_DOUBLE_EQ(Read(), 12.34);
  EXPECT_DOUBLE_EQ(amount, 123.45);
  EXPECT_THAT(Line(), ElementsAre("POLL", "ACK C6"));
  EXPECT_EQ(port.CallsOf(Op::Transact).at(0).a, 100) << "replyMax";
  EXPECT_EQ(State(), 1);
  EXPECT_EQ(driver->TxSeq[kChannel][kPump], 1) << "guarded";
}

TEST_F(FillingTest, NoDc2InFourPassesReturnsZeroAndFlagsTheLine) {
  // Six replies for four passes: the first two polls go out bare, while the third and fourth are
  // preceded by the filling request 01 01 04, which takes an Ack each time. The last reply is a
  // data block without a DC2, which is acknowledged but does not count as a result.
  Answer({Eot(), Eot(), Ack(), Eot(), Ack(), Data({0x07, 0x01, 0x00})});
  EXPECT_EQ(Read(), 0.0);
  EXPECT_EQ(amount, 0.0);
  EXPECT_THAT(Line(),
              ElementsAre("POLL", "POLL", "01 01 04", "POLL", "01 01 04", "POLL", "ACK C5"));
  EXPECT_EQ(State(), 3) << "the host can tell this from an empty filling";
}

TEST_F(FillingTest, VolumesOfAThousandOrMoreAreNotUsable) {
  // 00 10 00 00 is 100000 hundredths, just past 999.99. The block is acknowledged and its figures
  // are kept, but the search goes on; if later passes bring nothing better, the caller gets
  // 1000.00 together with the fault state.
  const Bytes large = Data(Dc2({0x00, 0x10, 0x00, 0x00}, {0x00, 0x01, 0x23, 0x45}));
  Answer({large, Eot(), Ack(), Eot(), Ack(), Eot()});
  EXPECT_DOUBLE_EQ(Read(), 1000.00);
  EXPECT_DOUBLE_EQ(amount, 123.45) << "divided on this path too";
  EXPECT_EQ(State(), 3);
  EXPECT_EQ(Line().size(), 7u) << "every pass ran";

  // A later usable DC2 wins.
  port.calls.clear();
  Answer({large, Data(Dc2({0x00, 0x00, 0x05, 0x00}, {0x00, 0x00, 0x10, 0x00}))});
  EXPECT_DOUBLE_EQ(Read(), 5.00);
  EXPECT_DOUBLE_EQ(amount, 10.00);
  EXPECT_EQ(State(), 1);
  EXPECT_THAT(Line(), ElementsAre("POLL", "ACK C5", "POLL", "ACK C5"));
}

TEST_F(FillingTest, NibblesAboveNineCountByValue) {
  // The two nibbles are weighted 10 and 1 without a check for decimal digits: 0x1A gives 1*10+10 =
  // 20, so the volume is 2000 hundredths, and 0xFF gives 15*10+15 = 165, so the amount is 1.65.
  Answer(Data(Dc2({0x00, 0x00, 0x1A, 0x00}, {0x00, 0x00, 0x00, 0xFF})));
  EXPECT_DOUBLE_EQ(Read(), 20.00);
  EXPECT_DOUBLE_EQ(amount, 1.65);
}

TEST_F(FillingTest, AmountFromTheStoredPrice) {
  struct Case {
    std::int32_t price;
    Bytes volume;
    double amount;
  };
  // Prices are in hundredths and the product is rounded to hundredths: 45.50 * 12.34 = 561.47,
  // while 49.99 * 1.50 = 74.985 must become 74.99.
  const Case cases[] = {{4550, {0x00, 0x00, 0x12, 0x34}, 561.47},
                        {4999, {0x00, 0x00, 0x01, 0x50}, 74.99},  // half-way: the 0.01 sends it up
                        {0, {0x00, 0x00, 0x01, 0x50}, 0.00}};
  driver->AmountFromPrice = true;
  driver->SelectedNozzle[kChannel][kPump] = 4;
  for (const Case& c : cases) {
    driver->Prices[kChannel][kPump][4] = c.price;
    Answer(Data(Dc2(c.volume, {0x99, 0x99, 0x99, 0x99})));
    Read();
    EXPECT_DOUBLE_EQ(amount, c.amount) << c.price;
  }
}

TEST_F(FillingTest, AmountFromPriceWithoutASelectedNozzle) {
  driver->AmountFromPrice = true;
  Answer(Data(Dc2({0x00, 0x00, 0x12, 0x34}, {0x00, 0x01, 0x23, 0x45})));
  // With no nozzle there is no price to look up. The lookup sits after decoding but before scaling
  // and acknowledging, so moving it would change what the caller is left with.
  EXPECT_THROW(Read(), ERangeError);
  EXPECT_DOUBLE_EQ(amount, 12345.0) << "decoded, not yet divided";
  EXPECT_THAT(Line(), ElementsAre("POLL")) << "the block stays unacknowledged";
}

TEST_F(FillingTest, Failures) {
  NoAnswer();
  ExpectSerialIO([&] { Read(); }, messages::kCantGetSost);

  port.calls.clear();
  Answer({Eot(), Eot()});
  NoAnswer();  // the filling request
  ExpectSerialIO([&] { Read(); }, messages::kCantGetSost);
  EXPECT_EQ(Line().back(), "01 01 04");

  port.ackResult = 9;
  Answer(Data(Dc2({0x00, 0x00, 0x12, 0x34}, {0x00, 0x01, 0x23, 0x45})));
  ExpectSerialIO([&] { Read(); }, messages::kReceiptNotConfirmed);
  EXPECT_DOUBLE_EQ(amount, 123.45);
}

TEST_F(FillingTest, AFaultedReplyIsNotRead) {
  // The fault hits the first poll, with a block attached. That pass still counts, so the five
  // replies cover the other three: one bare poll and two pairs of request and poll.
  port.rejectedDelivery = Data(Dc2({0x00, 0x00, 0x12, 0x34}, {0x00, 0x01, 0x23, 0x45}));
  Answer({Eot(), Ack(), Eot(), Ack(), Eot()});
  EXPECT_EQ(Read(), 0.0);
  EXPECT_EQ(amount, 0.0);
  EXPECT_EQ(Line().at(1), "ACK C5") << "the data block is acknowledged all the same";
  EXPECT_EQ(State(), 3);
}

TEST_F(FillingTest, ADc2RunningPastTheBufferIsARangeError) {
  // A filler transaction pushes a short DC2 to the end of a 100-byte reply,
  // so its eight data bytes would lie beyond the buffer.
  Bytes transactions = {0x07, 89};
  // Id, length and 89 zeros make 91 bytes, the three DC2 bytes bring it to 94, and framing adds 6
  // to reach 100. The DC2 declares a length of 1, yet the decoder goes for eight bytes, which
  // carries it past the end.
  transactions.resize(2 + 89, 0x00);
  transactions.insert(transactions.end(), {0x02, 0x01, 0x00});
  const Bytes frame = Data(transactions);
  ASSERT_EQ(frame.size(), 100u);
  Answer(frame);
  EXPECT_THROW(Read(), ERangeError);
}

// ReadFillingAndUnlock releases the nozzles whatever the readout did.
class UnlockTest : public FillingTest {
 protected:
  void Unlock() { driver->ReadFillingAndUnlock(kChannel, kPump, volume, amount); }
  // Assigned from the readout's return value, so it keeps -1 when the readout throws; amount is
  // written by the readout itself.
  double volume = -1;
};

TEST_F(UnlockTest, ReadsThenReleasesEveryNozzle) {
  // The release lists the nozzles up to this count: 02 02 01 02 is id 2, length 2, nozzles 1 and
  // 2. The next test leaves the count alone and gets the empty list 02 00.
  driver->NozzleCount[kChannel][kPump] = 2;
  Answer({Data(Dc2({0x00, 0x00, 0x12, 0x34}, {0x00, 0x01, 0x23, 0x45})), Ack()});
  Unlock();
  EXPECT_DOUBLE_EQ(volume, 12.34);
  EXPECT_DOUBLE_EQ(amount, 123.45);
  EXPECT_THAT(Line(), ElementsAre("POLL", "ACK C5", "02 02 01 02"));
  EXPECT_THAT(sleeps.pauses, ElementsAre(20u));
}

TEST_F(UnlockTest, AFailedReadStillReleasesAndKeepsTheVolume) {
  NoAnswer();
  Answer(Ack());
  ExpectSerialIO([&] { Unlock(); }, messages::kCantGetSost);
  EXPECT_EQ(volume, -1);
  EXPECT_THAT(Line(), ElementsAre("POLL", "02 00"));

  // When the release fails too, its failure is the one the host sees.
  port.calls.clear();
  port.ackResult = 9;
  Answer(Data(Dc2({0x00, 0x00, 0x12, 0x34}, {0x00, 0x01, 0x23, 0x45})));
  NoAnswer();
  ExpectSerialIO([&] { Unlock(); }, messages::kCantGetSost);
  EXPECT_THAT(Line(), ElementsAre("POLL", "ACK C5", "02 00"));
  EXPECT_EQ(volume, -1);
}

TEST_F(UnlockTest, AReadoutWithoutFiguresStaysAFaultAfterTheRelease) {
  for (int pass = 0; pass < 4; ++pass) {
    if (pass >= 2) Answer(Ack());
    Answer(Eot());
  }
  Answer(Ack());  // the release is acknowledged
  // An acknowledged release normally leaves state 1, as the end of this test shows, so the driver
  // has to carry the readout's fault past it.
  Unlock();
  EXPECT_EQ(volume, 0.0);
  EXPECT_EQ(State(), 3) << "volume 0 must not read as an empty filling";
  EXPECT_EQ(Line().back(), "02 00");

  // A good readout keeps what the release left.
  port.calls.clear();
  Answer({Data(Dc2({0x00, 0x00, 0x12, 0x34}, {0x00, 0x01, 0x23, 0x45})), Refusal()});
  Unlock();
  EXPECT_DOUBLE_EQ(volume, 12.34);
  EXPECT_EQ(State(), 3) << "the refused release";
  Answer({Data(Dc2({0x00, 0x00, 0x12, 0x34}, {0x00, 0x01, 0x23, 0x45})), Ack()});
  Unlock();
  EXPECT_EQ(State(), 1);
}

class UnlockRecording : public ROD30 {
 public:
  using ROD30::ROD30;
  double ReadFilling(int32 channel, int32 pump, double& amount) override {
    called = channel * 100 + pump;
    amount = 7.5;
    return 2.25;
  }
  int called = 0;
};

TEST(UnlockThroughTheTable, CallsTheTablesReadFilling) {
  PumpLine port;
  SleepRecorder sleeps;
  UnlockRecording driver(0, 0, &port);
  port.Queue(Reply::Of({0x55, 0xC1, 0xFA}));
  double volume = 0, amount = 0;
  driver.ReadFillingAndUnlock(2, 6, volume, amount);
  EXPECT_EQ(driver.called, 206);
  EXPECT_EQ(volume, 2.25);
  EXPECT_EQ(amount, 7.5);
  EXPECT_EQ(port.DataTransactions().size(), 1u) << "only the release went on the line";
}

class TotalsTest : public PumpTest {
 protected:
  void Read(int counter = 9) { driver->ReadTotals(kChannel, kPump, counter, total, second, 1, 2); }
  double total = -1, second = -1;
};

TEST_F(TotalsTest, DecodesTheCounterAndAcknowledges) {
  driver->TxSeq[kChannel][kPump] = 0;
  Answer({Ack(), Data(Dc101(9, {0x00, 0x00, 0x12, 0x34, 0x56}), 4)});
  Read();
  EXPECT_DOUBLE_EQ(total, 1234.56);
  EXPECT_EQ(second, 0.0);
  EXPECT_THAT(Line(), ElementsAre("65 01 09", "POLL", "ACK C4"));
  EXPECT_THAT(DataControls(), ElementsAre(0x31));
  EXPECT_EQ(State(), 1);
}

TEST_F(TotalsTest, DataBlocksWithoutTotalsAddAThirdRequestPass) {
  // A request pass is one 65 01 request and up to three polls. Data blocks without the totals earn
  // a third pass, whereas bare replies end the readout after two, so 3 passes of 3 polls give the
  // 9 counted below.
  for (int pass = 0; pass < 3; ++pass) {
    Answer(Ack());
    for (int poll = 0; poll < 3; ++poll) Answer(Data(Dc1(5)));
  }
  Read(0x19);
  EXPECT_EQ(total, 0.0);
  EXPECT_EQ(second, 0.0);
  const auto line = Line();
  EXPECT_EQ(std::count(line.begin(), line.end(), "65 01 19"), 3);
  EXPECT_EQ(std::count(line.begin(), line.end(), "POLL"), 9);
  EXPECT_EQ(std::count(line.begin(), line.end(), "ACK C5"), 9);
  EXPECT_EQ(State(), 3);
  EXPECT_EQ(port.Pending(), 0u);
}

TEST_F(TotalsTest, TotalsOfAnotherCounterAreNotTaken) {
  // A block left over for counter 0x01 while 0x11 is asked: acknowledged, not
  // read; the right one follows.
  Answer({Ack(), Data(Dc101(0x01, {0x00, 0x00, 0x00, 0x10, 0x00}), 4),
          Data(Dc101(0x11, {0x00, 0x00, 0x00, 0x16, 0x50}), 5)});
  Read(0x11);
  EXPECT_DOUBLE_EQ(total, 16.50);
  EXPECT_THAT(Line(), ElementsAre("65 01 11", "POLL", "ACK C4", "POLL", "ACK C5"));
}

TEST_F(TotalsTest, ShortAnswersGiveTwoRequestPasses) {
  for (int pass = 0; pass < 2; ++pass) Answer({Ack(), Eot(), Eot(), Eot()});
  Read();
  EXPECT_THAT(Line(),
              ElementsAre("65 01 09", "POLL", "POLL", "POLL", "65 01 09", "POLL", "POLL", "POLL"));
  EXPECT_EQ(total, 0.0);
  EXPECT_EQ(State(), 3);
}

TEST_F(TotalsTest, LineFaultsAreSkippedAndLostAcksIgnored) {
  // Every ACK fails: the one of a block without totals is dropped, the one
  // after the totals is reported.
  port.ackThrows = true;
  Answer({Ack(), Nak(), Data(Dc1(5)), Data(Dc101(9, {0x00, 0x00, 0x00, 0x01, 0x00}))});
  ExpectSerialIO([&] { Read(); }, messages::kCantGetSost);
  EXPECT_DOUBLE_EQ(total, 1.00) << "already decoded";
  EXPECT_THAT(Line(), ElementsAre("65 01 09", "POLL", "POLL", "ACK C5", "POLL", "ACK C5"));
}

TEST_F(TotalsTest, ADispatcherThrowingPastTheLostAckStillGetsTheTotals) {
  // The ACK of the block without totals is dropped even when the dispatcher
  // throws outside Transact; the one after the totals is the host's to see.
  port.ackThrows = true;
  port.lineErrorThrows = true;
  Answer({Ack(), Data(Dc1(5)), Data(Dc101(9, {0x00, 0x00, 0x00, 0x01, 0x00}))});
  EXPECT_THROW(Read(), std::runtime_error);
  EXPECT_DOUBLE_EQ(total, 1.00);
  EXPECT_THAT(Line(), ElementsAre("65 01 09", "POLL", "ACK C5", "POLL", "ACK C5"));
}

TEST_F(TotalsTest, AFaultedReplyIsNotRead) {
  Answer(Ack());  // the request; the first poll is then faulted
  port.rejectedDelivery = Data(Dc101(9, {0x00, 0x00, 0x12, 0x34, 0x56}));
  // Lets the request through and faults the exchange after it. Unlike the filling readout, this
  // one does not acknowledge a block that came with a fault.
  port.rejectAfter = 1;
  Answer({Eot(), Eot(), Ack(), Eot(), Eot(), Eot()});
  Read();
  EXPECT_EQ(total, 0.0);
  const auto line = Line();
  EXPECT_EQ(std::count(line.begin(), line.end(), "ACK C5"), 0);
  EXPECT_EQ(port.Pending(), 0u);
}

TEST_F(TotalsTest, Failures) {
  NoAnswer();
  ExpectSerialIO([&] { Read(); }, messages::kCantGetSost);
  Answer(Ack());
  NoAnswer();
  ExpectSerialIO([&] { Read(); }, messages::kCantGetSost);
  port.ackResult = 3;
  Answer({Ack(), Data(Dc101(9, {0x00, 0x00, 0x12, 0x34, 0x56}))});
  ExpectSerialIO([&] { Read(); }, messages::kCantGetSost);
  EXPECT_DOUBLE_EQ(total, 1234.56);

  port.calls.clear();
  // The counter travels as one byte, so 0 to 255 is the accepted range, and the check comes before
  // the first exchange.
  for (int counter : {-1, 256}) EXPECT_THROW(Read(counter), ERangeError) << counter;
  EXPECT_THAT(port.calls, IsEmpty());
}

}  // namespace
}  // namespace dartline::testing
