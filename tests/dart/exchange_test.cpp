/*
 * Drives one request and reply at a time through the driver's Exchange, with a scripted dispatcher
 * standing where the serial line would be. Each test puts a frame body in the buffer, queues the
 * bytes, failure or exception that Transact is to produce, and then reads back the return code,
 * the buffer and the channel state. The dispatcher logs its calls in order and notes how many
 * bytes the reply check was offered at each look. The return code and ChannelState are separate
 * results: a reply can be refused and leave state 3 while Exchange still returns 0.
 */
#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "dartline/frame.hpp"
#include "dartline/ro30.hpp"
#include "support/scripted_dispatcher.hpp"

namespace dartline {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::Op;
using testing::Reply;
using testing::ScriptedDispatcher;

class ExchangeTest : public ::testing::Test {
 protected:
  // Declared before the driver, whose initializer takes its address; members are destroyed in
  // reverse, so the port also outlives the driver.
  ScriptedDispatcher port;
  std::unique_ptr<ROD30> driver{GetRO30(0, 0, &port)};
  // Exchange wants room for replyMax + 1 bytes, so 201 is just enough for the polls below that
  // pass 200.
  std::array<std::uint8_t, 201> buffer{};
};

// The frame is built around the three body bytes: address 0x52 for pump 3 (0x4F + 3), control 0x31
// from TxSeq 1, then the body, CRC, 03 and FA. The reply lands in the same buffer, so buffer[1]
// turns from 0x01 into 0xC1, and the accepted exchange moves TxSeq on to 2.
TEST_F(ExchangeTest, FramesSendsAndCopiesTheLineStatus) {
  driver->TxSeq[1][3] = 1;
  buffer[0] = 0x01;
  buffer[1] = 0x01;
  buffer[2] = 0x06;
  port.Queue({0x52, 0xC1, 0xFA});
  ASSERT_EQ(driver->Exchange(1, 3, buffer, 3, 3), 0);

  ASSERT_EQ(port.calls.size(), 5u);
  EXPECT_EQ(port.calls[0].op, Op::SetReplyCheck);
  EXPECT_EQ(port.calls[1].op, Op::Transact);
  EXPECT_EQ(Hex(port.calls[1].frame), "52 31 01 01 06 67 62 03 FA");
  EXPECT_EQ(port.calls[1].a, 3) << "replyMax";
  EXPECT_EQ(port.calls[1].b, 0x52) << "address";
  EXPECT_EQ(port.calls[2].op, Op::SetLineStatus);  // from the check
  EXPECT_EQ(port.calls[3].op, Op::SetLineError);
  EXPECT_EQ(port.calls[4].op, Op::GetLineStatus);
  EXPECT_EQ(buffer[1], 0xC1);
  EXPECT_EQ(driver->ChannelState[1], 1);
  EXPECT_EQ(driver->TxSeq[1][3], 2);
  EXPECT_EQ(port.checks[1].target(), driver.get());
  EXPECT_EQ(driver->AwaitedAddress[1], 0) << "nothing awaited after the exchange";
}

TEST_F(ExchangeTest, AwaitsTheTxOfTheDataFrameSentAndNothingAfterwards) {
  struct Case {
    std::uint8_t txSeq;
    Bytes answer;
    std::uint8_t state;
  };
  // The low four bits of the answer must equal the TX# sent: for 5, both C5 and E5 pass, while C4
  // leaves state 3. The case after C4 expects 1 again, so an earlier fault must not stick to the
  // next exchange.
  const Case cases[] = {{5, {0x52, 0xC5, 0xFA}, 1},
                        {5, {0x52, 0xE5, 0xFA}, 1},
                        {5, {0x52, 0xC4, 0xFA}, 3},
                        {15, {0x52, 0xCF, 0xFA}, 1},
                        {15, {0x52, 0xC0, 0xFA}, 3}};
  for (const Case& c : cases) {
    // Set for each case because an accepted exchange advances the sequence; the body bytes are
    // rewritten as well, since the reply overwrites the buffer.
    driver->TxSeq[1][3] = c.txSeq;
    buffer[0] = 0x01;
    buffer[1] = 0x01;
    buffer[2] = 0x06;
    port.Queue(Reply::Of(c.answer));
    EXPECT_EQ(driver->Exchange(1, 3, buffer, 3, 3), 0);
    EXPECT_EQ(driver->ChannelState[1], c.state) << Hex(c.answer);
    EXPECT_EQ(driver->AwaitedTx[1], kNoTxAwaited);
  }
  // A POLL awaits no TX#: any acknowledging form is the pump's own affair.
  buffer[0] = 0x20;
  port.Queue({0x52, 0xD7, 0xFA});
  EXPECT_EQ(driver->Exchange(1, 3, buffer, 1, 200), 0);
  EXPECT_EQ(driver->ChannelState[1], 1);
}

// The same bytes with 04 in place of 05 are accepted for pump 1 in
// AGapMidReplyIsTheReplysOnlyLookBeforeItsEnd, so the changed data byte alone makes the CRC fail.
// The fault shows in the state and line error 222, not in the return code.
TEST_F(ExchangeTest, RejectedReplyLeavesTheLineFault) {
  driver->ChannelState[2] = 1;
  buffer[0] = 0x20;
  port.Queue({0x50, 0x32, 0x01, 0x01, 0x05, 0x9F, 0x27, 0x03, 0xFA});  // CRC wrong
  EXPECT_EQ(driver->Exchange(2, 1, buffer, 1, 200), 0);
  EXPECT_EQ(driver->ChannelState[2], 3);
  EXPECT_EQ(port.error[2], 222);
}

TEST_F(ExchangeTest, ReplyFromAnotherPumpIsNotTaken) {
  buffer[0] = 0x20;
  port.Queue({0x51, 0x70, 0xFA});  // pump 2 answers a poll of pump 1: noise on the line
  EXPECT_EQ(driver->Exchange(1, 1, buffer, 1, 200), ScriptedDispatcher::kNoAnswer);
  EXPECT_TRUE(port.checkCounts.empty());
  // The foreign three bytes are dropped before the check runs: six arrive, the check sees a count
  // of 3, and the buffer starts with 50.
  port.Queue({0x51, 0x70, 0xFA, 0x50, 0x70, 0xFA});
  EXPECT_EQ(driver->Exchange(1, 1, buffer, 1, 200), 0);
  EXPECT_EQ(port.checkCounts, (std::vector<int>{3}));
  EXPECT_EQ(Hex(Bytes(buffer.begin(), buffer.begin() + 3)), "50 70 FA");
}

// A failing Transact has its code passed through unchanged, while ChannelState is still refreshed
// from the dispatcher's line status, here 3.
TEST_F(ExchangeTest, FailureCodesComeBackAndChannelStateFollowsTheLine) {
  buffer[0] = 0x20;
  port.status[1] = 3;
  port.Queue(Reply::Fails(77));
  EXPECT_EQ(driver->Exchange(1, 1, buffer, 1, 200), 77);
  EXPECT_EQ(driver->ChannelState[1], 3);
}

// After an exception the return value comes from GetLineError, and a line error of 0 is turned
// into -1 so that the caller cannot read it as success.
TEST_F(ExchangeTest, ExceptionInsideTransactBecomesTheLineErrorNeverSuccess) {
  buffer[0] = 0x20;
  driver->ChannelState[1] = 7;
  port.lineErrorOverride = 55;
  port.Queue(Reply::Throws());
  EXPECT_EQ(driver->Exchange(1, 1, buffer, 1, 200), 55);
  EXPECT_EQ(driver->ChannelState[1], 7) << "not updated";

  port.lineErrorOverride = 0;
  port.Queue(Reply::Throws());
  EXPECT_EQ(driver->Exchange(1, 1, buffer, 1, 200), -1);
  EXPECT_EQ(port.CallsOf(Op::GetLineError).size(), 2u);
}

// With replyMax 0 nothing has to be queued for the exchange to succeed. A one-byte body goes out
// as address, control and FA, without CRC or 03.
TEST_F(ExchangeTest, AckFrameExpectsNoReply) {
  buffer[0] = 0xC5;
  EXPECT_EQ(driver->Exchange(1, 4, buffer, 1, 0), 0);
  EXPECT_EQ(Hex(port.Frames().at(0)), "53 C5 FA");
  EXPECT_EQ(port.Pending(), 0u);
}

// Channel and pump both run from 1 to 32, and the body needs at least one byte. The empty call log
// shows that the arguments are checked before the dispatcher is touched.
TEST_F(ExchangeTest, BadAddressesAndBuffersRaiseBeforeAnythingIsSent) {
  EXPECT_THROW(driver->Exchange(1, 0, buffer, 1, 3), ERangeError);
  EXPECT_THROW(driver->Exchange(1, 33, buffer, 1, 3), ERangeError);
  EXPECT_THROW(driver->Exchange(0, 1, buffer, 1, 3), ERangeError);
  EXPECT_THROW(driver->Exchange(33, 1, buffer, 1, 3), ERangeError);
  std::array<std::uint8_t, 100> small{};
  EXPECT_THROW(driver->Exchange(1, 1, small, 1, 100), ERangeError) << "needs replyMax + 1";
  EXPECT_THROW(driver->Exchange(1, 1, buffer, 0, 3), ERangeError);
  EXPECT_TRUE(port.calls.empty());
}

TEST_F(ExchangeTest, AGapMidReplyIsTheReplysOnlyLookBeforeItsEnd) {
  buffer[0] = 0x20;
  port.Queue(Reply::InChunks({{0x50, 0x32, 0x01, 0x01}, {0x04, 0x9F, 0x27, 0x03, 0xFA}}));
  EXPECT_EQ(driver->Exchange(1, 1, buffer, 1, 200), 0);
  EXPECT_EQ(port.checkCounts, (std::vector<int>{4})) << "the rest is never offered";
  EXPECT_NE(driver->ChannelState[1], 1);
  port.Queue(Reply::InChunks({{0x50, 0x32, 0x01, 0x01, 0x04, 0x9F, 0x27, 0x03, 0xFA}}));
  EXPECT_EQ(driver->Exchange(1, 1, buffer, 1, 200), 0);
  EXPECT_EQ(port.checkCounts, (std::vector<int>{9}));
  EXPECT_EQ(driver->ChannelState[1], 1);
  EXPECT_EQ(FindTransaction(buffer, 0x01), 2);
}

TEST_F(ExchangeTest, RepeatedPartialReplyAcrossExchanges) {
  // A pump that cuts the same reply short twice: the second time the cached
  // beginning is accepted with its complete transactions.
  const Bytes partial = {0x51, 0x32, 0x01, 0x01, 0x04, 0x03, 0x04, 0x00, 0x12};
  for (int i = 0; i < 2; ++i) {
    // Cleared so that the transaction found after the loop comes from the second exchange and not
    // from bytes the first one left behind.
    buffer.fill(0);
    buffer[0] = 0x20;
    port.Queue(Reply::Of(partial));
    EXPECT_EQ(driver->Exchange(1, 2, buffer, 1, 200), 0);
  }
  EXPECT_EQ(driver->ChannelState[1], 1);
  EXPECT_EQ(FindTransaction(buffer, 0x01), 2);
  EXPECT_EQ(FindTransaction(buffer, 0x03), -1);
}

struct AckCase {
  std::uint8_t stateBefore;
  std::uint8_t control;
  bool acknowledged;
  std::uint8_t stateAfter;
};

// Acknowledged needs state 1 and a control byte of 0xC0 or above. 0xBF on a good channel returns
// false and sets state 3; on a channel already at 3 or 7 the answer is false whatever the byte,
// and the state is kept.
TEST(AcknowledgementRule, JudgesTheControlByteOnASoundLineOnly) {
  const AckCase cases[] = {{1, 0xC0, true, 1},  {1, 0xFF, true, 1},  {1, 0xBF, false, 3},
                           {1, 0x31, false, 3}, {3, 0xC1, false, 3}, {7, 0x20, false, 7}};
  ScriptedDispatcher port;
  std::unique_ptr<ROD30> driver(GetRO30(0, 0, &port));
  for (const AckCase& c : cases) {
    driver->ChannelState[4] = c.stateBefore;
    EXPECT_EQ(driver->Acknowledged(4, c.control), c.acknowledged) << int(c.control);
    EXPECT_EQ(driver->ChannelState[4], c.stateAfter) << int(c.control);
  }
}

}  // namespace
}  // namespace dartline
