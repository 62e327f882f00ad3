/*
 * Checks that SetPrice stores a price in hundredths and then sends the prices of all the pump's
 * nozzles twice, first inside a longer block and then alone. Bad prices and nozzles are refused
 * before the table changes, but a price already stored stays when the exchange fails. Unlike the
 * steps of a preset, the second block follows even a refused first one; only silence stops it.
 */
#include <limits>

#include "pump/pump_fixture.hpp"

namespace dartline::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class PriceTest : public PumpTest {
 protected:
  // The 11 and 22 show up in none of the expected blocks.
  void Set(int nozzle, double price) { driver->SetPrice(kChannel, kPump, nozzle, 11, 22, price); }
  Indexed<std::int32_t, 1, 6>& Prices() { return driver->Prices[kChannel][kPump]; }
  void Nozzles(std::uint8_t count) { driver->NozzleCount[kChannel][kPump] = count; }
};

TEST_F(PriceTest, BothBlocksCarryEveryNozzlesPrice) {
  struct Case {
    std::uint8_t count;
    int nozzle;
    double price;
    std::int32_t stored;
    const char* prices;  // the CD5 after its code
  };
  // Each nozzle takes three BCD bytes, so six nozzles give the length 18, or 0x12. The new price
  // is stored even when the count leaves its nozzle out of the block, as with count 0, or nozzle 3
  // of 2.
  const Case cases[] = {
      {0, 1, 1.23, 123, "05 00"},
      {2, 1, 1.23, 123, "05 06 00 01 23 00 12 34"},
      {2, 2, 0.0, 0, "05 06 00 12 34 00 12 34"},  // 0 is sent as the placeholder 12.34
      {2, 3, 5.00, 500, "05 06 00 12 34 00 12 34"},
      {1, 1, 0.125, 12, "05 03 00 00 12"},
      {1, 1, 0.375, 38, "05 03 00 00 38"},
      {1, 1, 9999.99, 999999, "05 03 99 99 99"},
      {6, 6, 0.01, 1, "05 12 00 12 34 00 12 34 00 12 34 00 12 34 00 12 34 00 00 01"},
  };
  for (const Case& c : cases) {
    // A new driver starts with fresh prices and sequence numbers; the fixed answers AckOf(1) and
    // AckOf(2) fit only frames 1 and 2.
    driver = std::unique_ptr<ROD30>(GetRO30(0, 0, &port));
    port.calls.clear();
    Nozzles(c.count);
    Answer({AckOf(1), AckOf(2)});
    Set(c.nozzle, c.price);
    EXPECT_THAT(Line(), ElementsAre(std::string("0D 01 00 ") + c.prices, c.prices)) << c.price;
    EXPECT_EQ(Prices()[c.nozzle], c.stored) << c.price;
    EXPECT_EQ(State(), 1);
  }
}

TEST_F(PriceTest, OtherNozzlesComeFromTheTable) {
  Nozzles(3);
  Prices()[1] = 250;
  Prices()[3] = 999999;
  Answer({Ack(), Ack()});
  Set(2, 12.34);
  EXPECT_THAT(Line(), ElementsAre("0D 01 00 05 09 00 02 50 00 12 34 99 99 99",
                                  "05 09 00 02 50 00 12 34 99 99 99"));
}

TEST_F(PriceTest, PricesTheWireCannotCarryAreRefusedBeforeStoringOrSending) {
  Nozzles(2);
  Prices()[1] = 77;
  // 10000.00 is 1000000 hundredths, seven digits where three BCD bytes hold six.
  const double prices[] = {10000.00,    12345.67, -0.01, -5.00,
                           21474836.48, 1e17,     -1e30, std::numeric_limits<double>::infinity()};
  for (double price : prices) {
    EXPECT_THROW(Set(1, price), ERangeError) << price;
  }
  EXPECT_THROW(Set(1, std::numeric_limits<double>::quiet_NaN()), EInvalidOp);
  for (int nozzle : {0, 7, -1}) EXPECT_THROW(Set(nozzle, 1.00), ERangeError) << nozzle;
  EXPECT_EQ(Prices()[1], 77);
  EXPECT_THAT(port.calls, IsEmpty());
  EXPECT_EQ(driver->TxSeq[kChannel][kPump], 0);
}

TEST_F(PriceTest, MoreNozzlesThanTheTableHoldsIsARangeError) {
  Nozzles(7);
  EXPECT_THROW(Set(1, 1.00), ERangeError);
  EXPECT_EQ(Prices()[1], 100) << "stored before the seventh nozzle is reached";
  // 86 nozzles need 86 * 3 = 258 bytes, more than a length byte holds. This is refused before
  // storing, so price 2 stays 0, whereas the seven nozzles above failed after price 1 was stored.
  Nozzles(86);  // a CD5 length that no byte holds
  EXPECT_THROW(Set(2, 1.00), ERangeError);
  EXPECT_EQ(Prices()[2], 0);
  EXPECT_THAT(port.Frames(), IsEmpty());
}

TEST_F(PriceTest, TheSecondBlockGoesOutWhateverTheFirstLeft) {
  struct Case {
    const char* name;
    Reply first, second;
    std::uint8_t state;
  };
  // The final state is that of the second exchange alone, so an ACK there covers up a refused
  // first block.
  const Case cases[] = {{"refusal, ACK", Refusal(), Ack(), 1},
                        {"NAK, ACK", Nak(), Ack(), 1},
                        {"ACK, refusal", Ack(), Refusal(), 3},
                        {"refusal, NAK", Refusal(), Nak(), 3}};
  for (const Case& c : cases) {
    port.calls.clear();
    Answer({c.first, c.second});
    Set(1, 2.00);
    EXPECT_EQ(port.Frames().size(), 2u) << c.name;
    EXPECT_EQ(State(), c.state) << c.name;
  }
}

TEST_F(PriceTest, FailedExchangeStopsAfterStoring) {
  Nozzles(1);
  NoAnswer();
  ExpectSerialIO([&] { Set(1, 3.00); }, messages::kCantGetSost);
  EXPECT_EQ(port.Frames().size(), 1u);
  // The new price remains in the table although the pump never answered.
  EXPECT_EQ(Prices()[1], 300);

  port.calls.clear();
  // Now the first block is acknowledged and the second meets silence, so two frames go out before
  // the exception.
  Answer(Ack());
  NoAnswer();
  ExpectSerialIO([&] { Set(1, 4.00); }, messages::kCantGetSost);
  EXPECT_EQ(port.Frames().size(), 2u);
}

TEST_F(PriceTest, GuardOnceForBothBlocks) {
  Answer({Ack(), Ack()});
  Set(1, 1.00);
  Answer({Ack(), Ack()});
  driver->TxSeq[kChannel][kPump] = 15;
  Set(1, 1.00);
  // Both calls are listed. A starting 0 is raised to 1 once per call, not per block: the second
  // call sends 15 as 0x3F, then wraps to 0 and sends 0x30 as it is.
  EXPECT_THAT(DataControls(), ElementsAre(0x31, 0x32, 0x3F, 0x30));
}

}  // namespace
}  // namespace dartline::testing
