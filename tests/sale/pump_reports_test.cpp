// PumpReports reads a pump's figures only from transactions of their own
// length: a DC2 whose LNG is another would give other bytes of the frame,
// up to the CRC, as a filling.
#include <gtest/gtest.h>

#include <memory>

#include "dartline/frame.hpp"
#include "dartline/ro30.hpp"
#include "dartline/sale/pump_reports.hpp"
#include "support/scripted_dispatcher.hpp"

// A namespace of its own: the sale engine's test, built with it as one unit, has
// constants of the same names.
namespace dartline::sale::pump_reports_test {
namespace {

using testing::Bytes;
using testing::Reply;

constexpr std::uint8_t kLine = 1;
constexpr std::uint8_t kPump = 1;

// A DATA frame from pump 1 carrying these transactions.
Reply FromPump(std::uint8_t tx, const Bytes& transactions) {
  FrameBuffer frame;
  const std::uint8_t n =
      EncodeDataFrame(static_cast<std::uint8_t>(kAddressBase + kPump),
                      static_cast<std::uint8_t>(kDataControl + tx), transactions, frame);
  return Reply::Of(Bytes(frame.begin(), frame.begin() + n));
}

TEST(PumpReports, TakeAFillingOnlyFromADc2OfItsOwnLength) {
  struct Case {
    const char* name;
    Bytes dc2;
    bool taken;
  };
  for (const Case& c : {
           Case{"LNG 8", {0x02, 0x08, 0x00, 0x00, 0x12, 0x34, 0x00, 0x00, 0x20, 0x36}, true},
           Case{"LNG 7", {0x02, 0x07, 0x00, 0x00, 0x12, 0x34, 0x00, 0x00, 0x20}, false},
           Case{"LNG 9", {0x02, 0x09, 0x00, 0x00, 0x12, 0x34, 0x00, 0x00, 0x20, 0x36, 0x00}, false},
       }) {
    SCOPED_TRACE(c.name);
    testing::ScriptedDispatcher line;
    PumpReports reports(line);
    std::unique_ptr<ROD30> driver(GetRO30(0, 0, &reports));
    driver->SetupChannel(kLine);
    Bytes transactions = {0x01, 0x01, 0x04};  // DC1: filling
    transactions.insert(transactions.end(), c.dc2.begin(), c.dc2.end());
    line.Queue(FromPump(1, transactions));
    driver->PollStatus(kLine, kPump);

    const PumpReport& r = reports.Of(kLine, kPump);
    EXPECT_EQ(r.stateReports, 1u);  // the frame itself was taken
    EXPECT_EQ(r.state, kStateFilling);
    EXPECT_EQ(r.fillingReports, c.taken ? 1u : 0u);
    EXPECT_EQ(r.volume, c.taken ? 1234 : 0);
    EXPECT_EQ(r.amount, c.taken ? 2036 : 0);
  }
}

}  // namespace
}  // namespace dartline::sale::pump_reports_test
