// decode on known captures: frame boundaries, stuffing, CRC, stray bytes,
// who sent what, and the transactions in words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dartline/frame.hpp"
#include "decode/decode.hpp"
#include "decode/hex_input.hpp"

namespace dartline::tools {
namespace {

// Parses hex text into bytes for inputs and expected values alike. The check is non-fatal: a typo
// in a literal is reported with its text, and the test goes on with whatever bytes the parser
// returned.
Bytes Of(const std::string& hex) {
  auto parsed = ParseHex(hex);
  EXPECT_EQ(parsed.error, "") << hex;
  return parsed.bytes;
}

// A DATA frame with a correct CRC around the given transaction bytes.
Bytes DataFrame(std::uint8_t address, std::uint8_t control, const Bytes& transactions) {
  // The buffer is fixed in size and n is the encoded length, so the copy stops there. Leftover
  // buffer bytes would otherwise reach SplitStream as further pieces after the frame.
  FrameBuffer buffer{};
  const auto n = EncodeDataFrame(address, control, transactions, buffer);
  return Bytes(buffer.begin(), buffer.begin() + n);
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Reduces a split to its sequence of kinds, so one ASSERT_EQ checks both the count and the order
// of pieces before a test indexes into them.
std::vector<Piece::Kind> Kinds(const std::vector<Piece>& pieces) {
  std::vector<Piece::Kind> kinds;
  for (const auto& p : pieces) kinds.push_back(p.kind);
  return kinds;
}

using K = Piece::Kind;

// The CRC travels low byte first: 9E, then FA. A bare FA would read as the end of the frame, so a
// DLE (10) goes before it on the wire. That gives ten bytes sent and nine after unstuffing, with
// 0xFA9E as the received CRC.
TEST(Decode, DataFrameWithAStuffedCrc) {
  const auto pieces = SplitStream(Of("50 31 01 01 D8 9E 10 FA 03 FA"));
  ASSERT_EQ(Kinds(pieces), std::vector<K>{K::Frame});
  const Frame& f = pieces[0].frame;
  // The pump number is the address less 0x4F: 0x50 is pump 1 and 0x6F is pump 32. In the control
  // byte 0x31 the high digit marks DATA and the low digit is the TX number.
  EXPECT_EQ(f.pump(), 1);
  EXPECT_EQ(f.kind, FrameKind::Data);
  EXPECT_EQ(f.tx, 1);
  EXPECT_TRUE(f.crcGood);
  EXPECT_EQ(f.crcReceived, 0xFA9E);
  EXPECT_EQ(f.stuffing, 1);
  // Unstuffing drops just the DLE; the CRC and the closing 03 FA stay in this copy, while the
  // transactions hold neither.
  EXPECT_EQ(f.unstuffed, Of("50 31 01 01 D8 9E FA 03 FA"));
  ASSERT_EQ(f.transactions.size(), 1u);
  EXPECT_EQ(f.transactions[0].code, 0x01);
  EXPECT_EQ(f.transactions[0].data, Bytes{0xD8});
  EXPECT_EQ(f.sender, Sender::Host);
  EXPECT_EQ(DescribeFrame(f), "pump 1 (0x50) DATA TX#1, CRC 0xFA9E good, 1 stuffing DLE");
}

// The length byte 03 counts unstuffed data. Walking the wire bytes instead would give 12 10 FA as
// the data and leave 34 to be misread as the next transaction code.
TEST(Decode, StuffedTransactionBytesAreUnstuffedBeforeTheWalk) {
  // Price bytes 12 FA 34 for pump 2: the FA inside travels as 10 FA.
  const auto pieces = SplitStream(Of("51 33 05 03 12 10 FA 34 6A 30 03 FA"));
  ASSERT_EQ(Kinds(pieces), std::vector<K>{K::Frame});
  const Frame& f = pieces[0].frame;
  EXPECT_TRUE(f.crcGood);
  ASSERT_EQ(f.transactions.size(), 1u);
  EXPECT_EQ(f.transactions[0].data, Of("12 FA 34"));
  // The digits F and A are not decimal, so the price is shown as raw bytes rather than as a
  // made-up number.
  EXPECT_EQ(DescribeTransaction(f.transactions[0], Sender::Host),
            "CD5 prices: nozzle 1 not BCD (12 FA 34)");
}

// Frames of address, control and FA carry no CRC. With no exchange around them the sender comes
// from the kind: POLL and a lone ACK count as the host's, NAK and EOT as the pump's. An ACK that
// follows the host's own DATA is the pump's instead, as the exchange test below shows.
TEST(Decode, ShortFrames) {
  struct Case {
    const char* hex;
    FrameKind kind;
    Sender sender;
    const char* text;
  } cases[] = {
      {"50 20 FA", FrameKind::Poll, Sender::Host, "pump 1 (0x50) POLL"},
      {"52 57 FA", FrameKind::Nak, Sender::Pump, "pump 3 (0x52) NAK TX#7"},
      {"6F 70 FA", FrameKind::Eot, Sender::Pump, "pump 32 (0x6F) EOT TX#0"},
      {"52 C7 FA", FrameKind::Ack, Sender::Host, "pump 3 (0x52) ACK TX#7"},
  };
  for (const auto& c : cases) {
    const auto pieces = SplitStream(Of(c.hex));
    ASSERT_EQ(Kinds(pieces), std::vector<K>{K::Frame}) << c.hex;
    EXPECT_EQ(pieces[0].frame.kind, c.kind) << c.hex;
    EXPECT_EQ(pieces[0].frame.sender, c.sender) << c.hex;
    EXPECT_EQ(DescribeFrame(pieces[0].frame), c.text);
  }
}

// The cut reply 51 35 01 01 opens like a DATA frame and could swallow the NAK up to its FA. It has
// to be given up as stray so that 51 5B FA is still found. The last 50 20 is Incomplete rather
// than Stray, since one more FA would make it a POLL.
TEST(Decode, StrayBytesBetweenFramesAreReportedNotLost) {
  // noise, a POLL, noise containing a lone FA, an EOT, a reply cut after
  // four bytes and a NAK, then a frame that never ends.
  const auto pieces = SplitStream(Of("00 13 51 20 FA FF FA 51 70 FA 51 35 01 01 51 5B FA 50 20"));
  ASSERT_EQ(Kinds(pieces), (std::vector<K>{K::Stray, K::Frame, K::Stray, K::Frame, K::Stray,
                                           K::Frame, K::Incomplete}));
  EXPECT_EQ(pieces[0].bytes, Of("00 13"));
  // Offsets count from the start of the whole stream, not from the previous piece: two noise bytes
  // put the POLL at 2, and 2+3+2+3+4 bytes put the NAK at 14.
  EXPECT_EQ(pieces[1].offset, 2u);
  EXPECT_EQ(pieces[1].frame.kind, FrameKind::Poll);
  EXPECT_EQ(pieces[2].bytes, Of("FF FA"));
  EXPECT_EQ(pieces[3].frame.kind, FrameKind::Eot);
  EXPECT_EQ(pieces[4].bytes, Of("51 35 01 01"));
  EXPECT_EQ(pieces[5].offset, 14u);
  EXPECT_EQ(pieces[5].frame.kind, FrameKind::Nak);
  EXPECT_EQ(pieces[6].bytes, Of("50 20"));
}

TEST(Decode, WrongCrcIsShownAndTheFrameStillDecoded) {
  Bytes frame = DataFrame(0x51, 0x35, Of("01 01 04"));
  // Counted from the end: FA, 03, CRC high, CRC low. This index holds as long as the high byte
  // needs no DLE before it.
  frame.at(frame.size() - 4) ^= 0x01;  // CRC low byte
  const auto pieces = SplitStream(Join({Of("00"), frame}));
  ASSERT_EQ(Kinds(pieces), (std::vector<K>{K::Stray, K::Frame}));
  const Frame& f = pieces[1].frame;
  EXPECT_FALSE(f.crcGood);
  EXPECT_NE(DescribeFrame(f).find("WRONG"), std::string::npos);
  ASSERT_EQ(f.transactions.size(), 1u);
  EXPECT_EQ(f.transactions[0].code, 0x01);
  // The frame goes in here without the leading 00, hence 0 bytes outside frames. The summary is
  // the last line of the description.
  const auto lines = DescribeStream(frame);
  EXPECT_EQ(lines.back(), "1 frame, 1 with a wrong CRC, 0 bytes outside frames");
}

// Read from 52, these bytes would be a DATA frame for pump 3 with a failing CRC. The start at 50
// gives a good one, so it wins and 52 33 becomes stray. In the test above no start gives a good
// CRC, and the frame is kept and marked wrong.
TEST(Decode, NoiseRightBeforeAGoodFrameIsNotTakenIntoIt) {
  // 0x52 looks like an address; the frame starts where the CRC holds.
  const Bytes good = DataFrame(0x50, 0x32, Of("01 01 00"));
  const auto pieces = SplitStream(Join({Of("52 33"), good}));
  ASSERT_EQ(Kinds(pieces), (std::vector<K>{K::Stray, K::Frame}));
  EXPECT_EQ(pieces[1].frame.wire, good);
  EXPECT_TRUE(pieces[1].frame.crcGood);
}

// The address names the pump in both directions, so it cannot tell who sent a frame. DATA after a
// POLL is the pump's answer, DATA after the host's ACK is a new host command, and an ACK belongs
// to the side that did not send the DATA.
TEST(Decode, InfersWhoSentEachFrameFromTheExchange) {
  const Bytes stream = Join({Of("51 20 FA"),                         // host polls 2
                             DataFrame(0x51, 0x33, Of("01 01 02")),  // pump 2 answers
                             Of("51 C3 FA"),                         // host acks
                             DataFrame(0x51, 0x31, Of("01 01 06")),  // host commands
                             Of("51 C1 FA"),                         // pump acks
                             Of("52 20 FA 52 70 FA")});              // poll, EOT
  const auto pieces = SplitStream(stream);
  std::vector<Sender> senders;
  for (const auto& p : pieces) senders.push_back(p.frame.sender);
  using S = Sender;
  EXPECT_EQ(senders,
            (std::vector<S>{S::Host, S::Pump, S::Host, S::Host, S::Pump, S::Host, S::Pump}));
  // Code 01 with one data byte is valid from either side. The sender alone decides whether it
  // reads as DC1 status or CD1 command.
  EXPECT_EQ(DescribeTransaction(pieces[1].frame.transactions.at(0), S::Pump),
            "DC1 pump status 2 authorized");
  EXPECT_EQ(DescribeTransaction(pieces[3].frame.transactions.at(0), S::Host),
            "CD1 command 0x06 authorize");
  // Forced: every frame the pump's.
  for (const auto& p : SplitStream(stream, Sender::Pump)) EXPECT_EQ(p.frame.sender, S::Pump);
}

// Each row is code, length, data. Figures are BCD with two decimals: 00 01 65 is 1.65. In DC3 the
// last byte 12 means nozzle 2 with the high digit 1 for out. DC101 counters take five bytes each
// after the counter number, so length 0x10 is 1 + 3 x 5 and gives three totals, while 06 gives
// one.
TEST(Decode, TransactionsInWords) {
  struct Case {
    const char* transactions;
    Sender sender;
    const char* text;
  } cases[] = {
      {"01 01 00", Sender::Host, "CD1 command 0x00 return status"},
      {"01 01 05", Sender::Host, "CD1 command 0x05 reset"},
      {"01 01 08", Sender::Host, "CD1 command 0x08 stop"},
      {"02 02 01 03", Sender::Host, "CD2 allowed nozzles: 1 3"},
      {"03 04 00 00 20 00", Sender::Host, "CD3 preset volume 20.00"},
      {"04 04 00 01 23 45", Sender::Host, "CD4 preset amount 123.45"},
      {"05 06 00 01 65 00 12 34", Sender::Host, "CD5 prices: nozzle 1 1.65 nozzle 2 12.34"},
      {"0D 01 00", Sender::Host, "CD13 filling type cash"},
      {"65 01 19", Sender::Host, "CD101 request counter 0x19 amount of all nozzles"},
      {"01 01 06", Sender::Pump, "DC1 pump status 6 maximum amount or volume reached"},
      {"01 01 09", Sender::Pump, "DC1 pump status 9 (unknown)"},
      {"02 08 00 00 20 00 00 00 33 00", Sender::Pump, "DC2 volume 20.00, amount 33.00"},
      {"03 04 00 01 65 12", Sender::Pump, "DC3 price 1.65, nozzle 2 out"},
      {"03 04 00 01 65 02", Sender::Pump, "DC3 price 1.65, nozzle 2 in"},
      {"65 10 01 00 00 12 34 56 00 00 12 34 56 00 00 00 00 00", Sender::Pump,
       "DC101 counter 0x01 volume of nozzle 1: total 1234.56, second 1234.56, third 0.00"},
      {"65 06 11 00 00 00 99 00", Sender::Pump,
       "DC101 counter 0x11 amount of nozzle 1: total 99.00"},
      {"02 08 00 00 1A 00 00 00 00 00", Sender::Pump,
       "DC2 volume not BCD (00 00 1A 00), amount 0.00"},
      {"03 02 00 01", Sender::Host, "transaction 0x03 LNG 2: 00 01"},  // wrong length for CD3
      {"77 00", Sender::Pump, "transaction 0x77 LNG 0"},
  };
  for (const auto& c : cases) {
    // The sender is forced, since a lone DATA frame gives no exchange to infer it from and the
    // same codes mean different things in each direction.
    const auto pieces = SplitStream(DataFrame(0x50, 0x31, Of(c.transactions)), c.sender);
    ASSERT_EQ(Kinds(pieces), std::vector<K>{K::Frame}) << c.transactions;
    ASSERT_EQ(pieces[0].frame.transactions.size(), 1u) << c.transactions;
    EXPECT_EQ(DescribeTransaction(pieces[0].frame.transactions[0], c.sender), c.text);
  }
}

// The third transaction claims 8 bytes but one is left before the CRC. The walk must stop there,
// keep that byte and mark it cut, without taking CRC bytes as data or losing the two whole
// transactions before it.
TEST(Decode, SeveralTransactionsAndOneThatRunsIntoTheCrc) {
  const auto pieces =
      SplitStream(DataFrame(0x50, 0x31, Of("01 01 04 03 04 00 01 65 12 02 08 00")), Sender::Pump);
  const auto& t = pieces.at(0).frame.transactions;
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].code, 0x01);
  EXPECT_EQ(t[1].code, 0x03);
  EXPECT_TRUE(t[2].cut);
  EXPECT_EQ(t[2].data, Bytes{0x00});
  EXPECT_EQ(DescribeTransaction(t[2], Sender::Pump),
            "transaction 0x02 LNG 8: 00 (cut: runs into the CRC)");
}

TEST(HexInput, AcceptsTheUsualNotations) {
  // Written as bytes rather than through Of, so the expected value does not depend on the parser
  // under test.
  const Bytes want{0x50, 0x31, 0xFA};
  for (const char* text : {"50 31 FA", "5031FA", "0x50,0x31,0xfa", "50:31:fa", "50 # poll\n31 FA\n",
                           "  50\t31\r\nFA  "})
    EXPECT_EQ(ParseHex(text).bytes, want) << text;
  EXPECT_TRUE(ParseHex("").bytes.empty());
  EXPECT_TRUE(ParseHex("# only a comment").error.empty());
}

// Covers an odd number of digits, letters beyond F, a 0x prefix with no digits after it, and the
// letter O in place of a zero. Empty or comment-only text is no error, as the test above shows.
TEST(HexInput, RefusesWhatIsNotHex) {
  for (const char* text : {"5", "50 3", "GG", "50 zz", "0x", "5O"})
    EXPECT_FALSE(ParseHex(text).error.empty()) << text;
}

}  // namespace
}  // namespace dartline::tools
