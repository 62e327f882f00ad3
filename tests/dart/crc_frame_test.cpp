/*
 * Checks the frame layer from the checksum up: building a frame, numbering it, stuffing and
 * unstuffing it, finding its end and reading back its CRC. Expected bytes are written out for the
 * builder, while the CRC reader is run on frames the builder has just made. BuildFrame advances
 * the caller's sequence number, so the tests follow that variable along with the bytes.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dartline/exceptions.hpp"
#include "dartline/frame.hpp"
#include "support/scripted_dispatcher.hpp"

namespace dartline {
namespace {

using testing::Bytes;
using testing::Hex;

std::uint16_t CrcOf(const std::string& text) {
  return Crc16(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(Crc16, MatchesTheArcCheckValues) {
  EXPECT_EQ(CrcOf("123456789"), 0xBB3D);
  EXPECT_EQ(CrcOf("abc"), 0x9738);
  EXPECT_EQ(CrcOf(""), 0x0000);
  // Fed byte by byte from zero, the CRC covers address, control and data. The result 0xA21E
  // travels low byte first, as 1E A2 in the "authorize" frame below.
  std::uint16_t crc = 0;
  for (std::uint8_t b : {0x50, 0x31, 0x01, 0x01, 0x06}) Crc16Update(crc, b);
  EXPECT_EQ(crc, 0xA21E);
}

// One call of BuildFrame: its inputs, the exact wire bytes, and the sequence number expected in
// the caller's variable afterwards.
struct FrameCase {
  const char* name;
  std::uint8_t pump;
  std::uint8_t seqBefore;
  Bytes transactions;
  Bytes frame;
  std::uint8_t seqAfter;
};

class BuildFrameVectors : public ::testing::TestWithParam<FrameCase> {};

TEST_P(BuildFrameVectors, ProducesTheWireBytes) {
  const FrameCase& c = GetParam();
  std::uint8_t seq = c.seqBefore;
  FrameBuffer frame;
  // The filler makes a write past the returned length visible in the last check.
  frame.fill(0xEE);
  const std::uint8_t n = BuildFrame(c.pump, seq, c.transactions, frame);
  EXPECT_EQ(Hex(Bytes(frame.begin(), frame.begin() + n)), Hex(c.frame));
  EXPECT_EQ(seq, c.seqAfter);
  EXPECT_EQ(frame[n], 0xEE) << "nothing written past the frame";
}

// A single byte is taken as a control byte and gives a three-byte frame with no CRC, leaving the
// number alone. Longer lists get control 0x30 plus the number, so 15 gives 0x3F and the next is 0.
// The address is 0x50 for pump 1, 0x51 for pump 2. A 0x10 goes before each 0xFA in data or CRC,
// but a 0x10 in the data is not doubled: 10 FA becomes 10 10 FA.
INSTANTIATE_TEST_SUITE_P(
    Frames, BuildFrameVectors,
    ::testing::Values(FrameCase{"poll", 1, 5, {0x20}, {0x50, 0x20, 0xFA}, 5},
                      FrameCase{"ack", 3, 0, {0xC7}, {0x52, 0xC7, 0xFA}, 0},
                      FrameCase{"authorize",
                                1,
                                1,
                                {0x01, 0x01, 0x06},
                                {0x50, 0x31, 0x01, 0x01, 0x06, 0x1E, 0xA2, 0x03, 0xFA},
                                2},
                      FrameCase{"crc_high_stuffed",
                                1,
                                1,
                                {0x01, 0x01, 0xD8},
                                {0x50, 0x31, 0x01, 0x01, 0xD8, 0x9E, 0x10, 0xFA, 0x03, 0xFA},
                                2},
                      FrameCase{
                          "data_stuffed",
                          2,
                          3,
                          {0x05, 0x03, 0x12, 0xFA, 0x34},
                          {0x51, 0x33, 0x05, 0x03, 0x12, 0x10, 0xFA, 0x34, 0x6A, 0x30, 0x03, 0xFA},
                          4},
                      FrameCase{"dle_data_unchanged",
                                1,
                                1,
                                {0x01, 0x02, 0x10, 0xFA},
                                {0x50, 0x31, 0x01, 0x02, 0x10, 0x10, 0xFA, 0x5C, 0x2B, 0x03, 0xFA},
                                2},
                      FrameCase{"seq_wraps",
                                1,
                                15,
                                {0x01, 0x01, 0x06},
                                {0x50, 0x3F, 0x01, 0x01, 0x06, 0x1C, 0x4A, 0x03, 0xFA},
                                0}),
    [](const auto& info) { return std::string(info.param.name); });

// NextTxSeq returns the current number and then advances it. Zero does occur in the running
// sequence, after 15; ApplySequenceGuard lifts a zero entry to 1 and leaves other values, such as
// 7, as they are.
TEST(SequenceNumbers, RunOneToFifteenThenZeroAndTheGuardLiftsZero) {
  std::uint8_t entry = 0;
  ApplySequenceGuard(entry);
  EXPECT_EQ(entry, 1);
  std::vector<int> seen;
  for (int i = 0; i < 17; ++i) seen.push_back(NextTxSeq(entry));
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1}));
  entry = 7;
  ApplySequenceGuard(entry);
  EXPECT_EQ(entry, 7);
}

TEST(BuildFrame, RefusesByTheRealStuffedLengthBeforeConsumingTheNumber) {
  FrameBuffer frame;
  std::uint8_t seq = 4;
  // 124 bytes of 0xFA need 248 on the wire: 254 with the frame's six, so the
  // frame fits or not depending on its CRC bytes alone.
  const Bytes fits(249, 0x00);  // 249 + 6 = 255
  // The six extra bytes are address, control, two CRC bytes, 0x03 and 0xFA. 255 is also the
  // largest length the uint8_t result can carry. A CRC byte of 0xFA would need one more byte.
  EXPECT_EQ(BuildFrame(1, seq, fits, frame), 255);
  EXPECT_EQ(seq, 5);
  const Bytes tooLong(250, 0x00);
  EXPECT_THROW(BuildFrame(1, seq, tooLong, frame), ERangeError);
  const Bytes stuffedTooLong(125, 0xFA);  // 250 on the wire + 6
  EXPECT_THROW(BuildFrame(1, seq, stuffedTooLong, frame), ERangeError);
  EXPECT_EQ(seq, 5) << "a refused frame takes no sequence number";
  // An empty list is neither a control byte nor data, so it is refused too.
  EXPECT_THROW(BuildFrame(1, seq, Bytes{}, frame), ERangeError);
}

TEST(BuildFrame, LargestDriverFrameFitsEvenFullyStuffed) {
  FrameBuffer frame;
  std::uint8_t seq = 1;
  const Bytes worst(53, 0xFA);
  // 53 stuffed bytes take 106, the frame adds six, and two stuffed CRC bytes would add two more:
  // 114.
  EXPECT_LE(BuildFrame(1, seq, worst, frame), 114);
}

TEST(RemoveStuffing, DropsDleBeforeFaOnlyAndKeepsDataDle) {
  Bytes b = {0x50, 0x31, 0x10, 0x10, 0xFA, 0x10, 0x33, 0x03, 0xFA};
  // Works in place and returns the new length. Of the 10 10 FA only the second 0x10 goes, since
  // the first is not followed by 0xFA; nine bytes become eight.
  const std::size_t n = RemoveStuffing(b, b.size());
  EXPECT_EQ(Hex(Bytes(b.begin(), b.begin() + n)), "50 31 10 FA 10 33 03 FA");
}

TEST(EndsFrame, AnUnstuffedFaEndsAFrame) {
  // The last byte must be 0xFA and the byte before it, if there is one, must not be 0x10. An 0xFA
  // further back does not count, as the last case shows.
  const struct {
    Bytes received;
    bool ends;
  } cases[] = {
      {{}, false},
      {{0xFA}, true},
      {{0x50, 0x20, 0xFA}, true},
      {{0x50, 0x31, 0x10, 0xFA}, false},  // stuffed data byte
      {{0x50, 0x31, 0x10, 0xFA, 0x03, 0xFA}, true},
      {{0x10, 0xFA}, false},
      {{0x50, 0x20, 0xFA, 0x03}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(EndsFrame(c.received), c.ends) << Hex(c.received);
}

TEST(CrcOfFrame, ReadsTheCarriedCrcOfBuiltFrames) {
  // The second carries 0xFA as data; the third has 0xFA as its CRC high byte.
  const Bytes lists[] = {{0x01, 0x01, 0x06}, {0x05, 0x03, 0xFA, 0x10, 0x00}, {0x01, 0x01, 0xD8}};
  for (const Bytes& t : lists) {
    std::uint8_t seq = 1;
    FrameBuffer frame;
    // BuildFrame runs as an argument, so the frame is filled before RemoveStuffing starts on it.
    const std::size_t n = RemoveStuffing(frame, BuildFrame(1, seq, t, frame));
    const Bytes unstuffed(frame.begin(), frame.begin() + n);
    const std::optional<FrameCrc> crc = CrcOfFrame(unstuffed);
    ASSERT_TRUE(crc) << Hex(t);
    // Unstuffed, the last four bytes are CRC low, CRC high, 0x03 and 0xFA; the CRC covers what
    // precedes them, so stuffing bytes never enter it.
    EXPECT_EQ(crc->carried, Crc16(std::span(unstuffed).first(n - 4))) << Hex(t);
    EXPECT_TRUE(FrameCrcMatches(unstuffed)) << Hex(t);

    Bytes damaged = unstuffed;
    damaged.at(n - 3) ^= 0x01;  // high byte of the carried CRC
    EXPECT_FALSE(FrameCrcMatches(damaged)) << Hex(t);
  }
  // With the two end bytes taken off, one byte is left, too few to hold a CRC.
  EXPECT_FALSE(CrcOfFrame(Bytes{0x50, 0x03, 0xFA}));
  EXPECT_FALSE(FrameCrcMatches(Bytes{0x50, 0x03, 0xFA}));
}

TEST(TotalCounters, VolumeOneToNineAndAmountSeventeenToTwentyFive) {
  // The loop runs on an int because a uint8_t would wrap from 0xFF to 0 and never end. Trying
  // every value also covers the gap from 0x0A to 0x10, which belongs to neither range.
  for (int c = 0; c <= 0xFF; ++c) {
    const auto counter = static_cast<std::uint8_t>(c);
    EXPECT_EQ(dart::IsVolumeCounter(counter), c >= 0x01 && c <= 0x09) << c;
    EXPECT_EQ(dart::IsAmountCounter(counter), c >= 0x11 && c <= 0x19) << c;
  }
}

}  // namespace
}  // namespace dartline
