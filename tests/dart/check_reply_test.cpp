#include <gtest/gtest.h>

#include <memory>

#include "dartline/frame.hpp"
#include "dartline/ro30.hpp"
#include "support/scripted_dispatcher.hpp"
#include "support/sleep_recorder.hpp"

namespace dartline {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::Op;
using testing::ScriptedDispatcher;

class CheckReplyTest : public ::testing::Test {
 protected:
  // Presents bytes to the check as a dispatcher would, in a buffer of
  // `bufferSize` bytes (default: exactly the received ones plus one).
  bool Present(Bytes received, std::size_t bufferSize = 0, std::uint8_t line = 1) {
    buffer = received;
    buffer.resize(bufferSize ? bufferSize : received.size() + 1, 0xEE);
    count = static_cast<std::uint8_t>(received.size());
    port.calls.clear();
    return driver->CheckReply(line, buffer.data(), static_cast<int>(buffer.size()) - 1, count, 0);
  }
  Bytes Accepted() const { return Bytes(buffer.begin(), buffer.begin() + count); }
  // The status and error reported last, and that status came first.
  void ExpectReported(std::uint8_t status, std::int32_t error, std::uint8_t line = 1) {
    ASSERT_GE(port.calls.size(), 2u);
    const auto& s = port.calls[port.calls.size() - 2];
    const auto& e = port.calls.back();
    EXPECT_EQ(s.op, Op::SetLineStatus);
    EXPECT_EQ(e.op, Op::SetLineError);
    EXPECT_EQ(port.status[line], status);
    EXPECT_EQ(port.error[line], error);
  }

  ScriptedDispatcher port;
  std::unique_ptr<ROD30> driver{GetRO30(0, 0, &port)};
  testing::SleepRecorder sleeps;
  Bytes buffer;
  std::uint8_t count = 0;
};

TEST_F(CheckReplyTest, ShortReplies) {
  driver->AwaitedAddress[1] = 0x51;
  EXPECT_TRUE(Present({0x51, 0xC3, 0xFA}));
  ExpectReported(1, 0);
  EXPECT_FALSE(Present({0x51, 0xC3}));
  ExpectReported(3, 209);
  EXPECT_TRUE(Present({0x51, 0x70, 0xFA})) << "EOT is accepted";
}

struct ShortCase {
  Bytes reply;
  std::uint8_t awaitedTx;
  bool accepted;
  std::int32_t error;
};

// After a DATA frame with TX# 3 only its ACK (or ACK with POLL) is one; other
// control bytes of 0xC0 and above are damage. With no TX# awaited (a POLL)
// the form alone decides. ADR SF is never a frame.
TEST_F(CheckReplyTest, ShortRepliesMustAcknowledgeTheAwaitedTx) {
  const ShortCase cases[] = {
      {{0x50, 0xC3, 0xFA}, 3, true, 0},
      {{0x50, 0xE3, 0xFA}, 3, true, 0},
      {{0x50, 0x70, 0xFA}, 3, true, 0},
      {{0x50, 0xC0, 0xFA}, 3, false, 222},
      {{0x50, 0xC4, 0xFA}, 3, false, 222},
      {{0x50, 0xD3, 0xFA}, 3, false, 222},
      {{0x50, 0xF3, 0xFA}, 3, false, 222},
      {{0x50, 0xFF, 0xFA}, 3, false, 222},
      {{0x50, 0xE0, 0xFA}, 3, false, 222},
      {{0x50, 0xFA}, 3, false, 209},
      {{0x50, 0xFA}, kNoTxAwaited, false, 209},
      {{0x50, 0xD3, 0xFA}, kNoTxAwaited, true, 0},
      {{0x50, 0xC0, 0xFA}, kNoTxAwaited, true, 0},
  };
  for (const ShortCase& c : cases) {
    driver->AwaitedAddress[1] = 0x50;
    driver->AwaitedTx[1] = c.awaitedTx;
    driver->TxSeq[1][1] = 4;
    EXPECT_EQ(Present(c.reply), c.accepted) << Hex(c.reply) << " awaiting " << int(c.awaitedTx);
    ExpectReported(c.accepted ? 1 : 3, c.error);
    EXPECT_EQ(driver->TxSeq[1][1], 4) << Hex(c.reply);
    EXPECT_EQ(driver->PartialLen[1][1], 0) << Hex(c.reply);
  }
}

// A NAK is a line fault. The TX# sequence runs on: the pump may hold the
// TX# it took last as a repeat to drop, and a damaged ACK can read as a NAK.
TEST_F(CheckReplyTest, NakIsALineFaultAndLeavesTheSequenceRunning) {
  driver->TxSeq[1][3] = 9;
  driver->AwaitedAddress[1] = 0x52;
  driver->AwaitedTx[1] = 8;
  EXPECT_FALSE(Present({0x52, 0x58, 0xFA}));
  ExpectReported(3, 222);
  EXPECT_EQ(driver->TxSeq[1][3], 9);

  driver->TxSeq[2][22] = 4;
  driver->AwaitedAddress[2] = 0x65;
  EXPECT_FALSE(Present({0x65, 0x51, 0xFA}, 0, 2));
  ExpectReported(3, 222, 2);
  EXPECT_EQ(driver->TxSeq[2][22], 4);
}

TEST_F(CheckReplyTest, CompleteFramesAreCheckedByCrcAfterUnstuffing) {
  driver->AwaitedAddress[1] = 0x50;
  EXPECT_TRUE(Present({0x50, 0x32, 0x01, 0x01, 0x04, 0x9F, 0x27, 0x03, 0xFA}));
  ExpectReported(1, 0);
  EXPECT_EQ(count, 9);

  EXPECT_FALSE(Present({0x50, 0x32, 0x01, 0x01, 0x05, 0x9F, 0x27, 0x03, 0xFA}));
  ExpectReported(3, 222);

  EXPECT_TRUE(Present({0x50, 0x31, 0x01, 0x01, 0xD8, 0x9E, 0x10, 0xFA, 0x03, 0xFA}));
  EXPECT_EQ(Hex(Accepted()), "50 31 01 01 D8 9E FA 03 FA");
  ExpectReported(1, 0);
}

TEST_F(CheckReplyTest, AFrameWhoseTransactionsDoNotFillItIsRejectedDespiteItsCrc) {
  // A DC101 with one of its zero bytes doubled where the CRC register stands
  // at 0xC001: the CRC still matches, the lengths do not.
  driver->AwaitedAddress[1] = 0x51;
  const Bytes good = {0x51, 0x3D, 0x65, 0x10, 0x01, 0x00, 0x00, 0x22, 0x60, 0x20, 0x00, 0x00,
                      0x22, 0x60, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0xE5, 0x67, 0x03, 0xFA};
  const Bytes doubled = {0x51, 0x3D, 0x65, 0x10, 0x01, 0x00, 0x00, 0x22, 0x60, 0x20, 0x00, 0x00,
                         0x00, 0x22, 0x60, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0xE5, 0x67, 0x03,
                         0xFA};
  const Bytes lost = {0x51, 0x3D, 0x65, 0x10, 0x01, 0x00, 0x00, 0x22, 0x60, 0x20, 0x00,
                      0x22, 0x60, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0xE5, 0x67, 0x03, 0xFA};
  EXPECT_TRUE(Present(good));
  for (const Bytes& damaged : {doubled, lost}) {
    EXPECT_FALSE(Present(damaged)) << Hex(damaged);
    ExpectReported(3, 222);
  }
  // No transactions at all still fills the frame.
  driver->AwaitedAddress[1] = 0x50;
  EXPECT_TRUE(Present({0x50, 0x31, 0xFD, 0xD4, 0x03, 0xFA}));
}

TEST_F(CheckReplyTest, CompleteAndShortFramesNeverTouchTheCache) {
  driver->AwaitedAddress[1] = 0x50;
  Present({0x50, 0x32, 0x01, 0x01, 0x04, 0x9F, 0x27, 0x03, 0xFA});
  Present({0x50, 0x32, 0x01, 0x01, 0x05, 0x9F, 0x27, 0x03, 0xFA});
  Present({0x50, 0xC1, 0xFA});
  EXPECT_EQ(driver->PartialLen[1][1], 0);
}

TEST_F(CheckReplyTest, RepeatedPartialReplyIsAcceptedCutBack) {
  driver->AwaitedAddress[1] = 0x51;
  EXPECT_FALSE(Present({0x51, 0x32, 0x01, 0x01, 0x04, 0x03, 0x04, 0x00, 0x12}));
  EXPECT_TRUE(port.calls.empty()) << "storing reports nothing";
  EXPECT_EQ(driver->PartialLen[1][2], 8);

  EXPECT_TRUE(Present({0x51, 0x32, 0x01, 0x01, 0x04, 0x03, 0x04, 0x00, 0x12, 0x34}));
  EXPECT_EQ(Hex(Accepted()), "51 32 01 01 04 03 04 03 FA");
  ASSERT_EQ(port.calls.size(), 4u);
  EXPECT_EQ(port.calls[0].a, 3);
  EXPECT_EQ(port.calls[1].a, 209);
  ExpectReported(1, 0);
  EXPECT_EQ(sleeps.pauses, (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(driver->PartialLen[1][2], 8) << "the stored length stays";
  EXPECT_EQ(FindTransaction(buffer, 0x01), 2);
  EXPECT_EQ(FindTransaction(buffer, 0x03), -1);
}

TEST_F(CheckReplyTest, RepeatMustMatchOverMoreThanFourBytes) {
  driver->AwaitedAddress[1] = 0x51;
  Present({0x51, 0x32, 0x01, 0x01, 0x04});  // stores 4 bytes
  EXPECT_EQ(driver->PartialLen[1][2], 4);
  EXPECT_FALSE(Present({0x51, 0x32, 0x01, 0x01, 0x04, 0x03, 0x04})) << "m = 4: stored again";
  EXPECT_EQ(driver->PartialLen[1][2], 6);
  // A different beginning replaces the entry.
  EXPECT_FALSE(Present({0x51, 0x33, 0x01, 0x01, 0x04, 0x03, 0x04, 0x00}));
  EXPECT_EQ(driver->PartialLen[1][2], 7);
  EXPECT_EQ(driver->PartialReply[1][2][1], 0x33);
}

TEST_F(CheckReplyTest, CutBackNeedsRoomInTheBufferOrIsRefused) {
  driver->AwaitedAddress[1] = 0x51;
  // Two transactions, the second cut: the walk stops at p = 4 and ETX SF go to
  // positions 6 and 7, one past the seven bytes received.
  const Bytes reply = {0x51, 0x32, 0x01, 0x00, 0x02, 0x05, 0xAA};
  Present(reply);  // stores the first six bytes
  ASSERT_EQ(driver->PartialLen[1][2], 6);

  EXPECT_FALSE(Present(reply, reply.size())) << "no room for SF: not accepted";
  ExpectReported(3, 209);
  EXPECT_EQ(Hex(buffer), Hex(reply)) << "nothing written";

  EXPECT_TRUE(Present(reply, reply.size() + 1));
  EXPECT_EQ(Hex(Accepted()), "51 32 01 00 02 05 03 FA");
}

TEST_F(CheckReplyTest, CountBeyondTheBufferIsRefusedWithoutReading) {
  driver->AwaitedAddress[1] = 0x51;
  buffer = {0x51, 0x32, 0x01, 0x09};
  count = 7;
  port.calls.clear();
  EXPECT_FALSE(driver->CheckReply(1, buffer.data(), 3, count, 0));
  ExpectReported(3, 209);
}

TEST_F(CheckReplyTest, SenderMustBeTheAddressedPump) {
  driver->AwaitedAddress[1] = 0x52;
  driver->TxSeq[1][5] = 6;
  EXPECT_FALSE(Present({0x54, 0x55, 0xFA})) << "a NAK from pump 5 while pump 3 is addressed";
  ExpectReported(3, 222);
  EXPECT_EQ(driver->TxSeq[1][5], 6);
  EXPECT_FALSE(Present({0x50, 0x32, 0x01, 0x01, 0x04, 0x9F, 0x27, 0x03, 0xFA}));
  ExpectReported(3, 222);
  EXPECT_FALSE(Present({0x54, 0x32, 0x01, 0x01, 0x04, 0x03, 0x04}));
  EXPECT_EQ(driver->PartialLen[1][5], 0) << "no cache entry from a stranger";
  driver->AwaitedAddress[1] = 0;
  EXPECT_FALSE(Present({0x52, 0xC1, 0xFA})) << "nothing is accepted outside an exchange";
}

TEST_F(CheckReplyTest, MalformedInputIsRejectedWithoutReadingOutside) {
  driver->AwaitedAddress[1] = 0x50;
  EXPECT_FALSE(Present({0x50}));
  ExpectReported(3, 209);
  EXPECT_FALSE(Present({}));
  ExpectReported(3, 209);
  driver->AwaitedAddress[1] = 0x10;
  EXPECT_FALSE(Present({0x10, 0xFA, 0x03, 0xFA})) << "nothing left for a CRC";
  ExpectReported(3, 222);
  EXPECT_THROW(Present({0x50, 0xC1, 0xFA}, 0, 33), ERangeError);
}

}  // namespace
}  // namespace dartline
