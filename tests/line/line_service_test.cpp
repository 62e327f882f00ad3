/*
 * Runs LineService against scripted transports on a fake clock and checks what it sends, when it
 * stops listening and what it reports. A test queues an answer and calls Send; the service writes
 * the poll, collects bytes and calls Check, which notes the count and passes the bytes on to the
 * driver's CheckReply. A rejected reply still returns 0, so the tests look at the line status too:
 * 1 after an accepted reply, 3 after a failure. Counts, reply buffer and queued answers carry over
 * within a test, hence the clearing in loops, and an answer must be queued before the Send that
 * takes it.
 */
#include "dartline/line/line_service.hpp"

#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "dartline/frame.hpp"
#include "dartline/rod30.hpp"
#include "fake_transport.hpp"
#include "support/scripted_dispatcher.hpp"
#include "support/sleep_recorder.hpp"

namespace dartline::line {
namespace {

using dartline::testing::Hex;
using testing::Answer;
using testing::Bytes;
using testing::FakeTransport;
using namespace std::chrono_literals;

const Bytes kPoll{0x50, 0x20, 0xFA};
// The low four bits of the second byte are the TX# acknowledged, here 1.
const Bytes kAck{0x50, 0xC1, 0xFA};
const Bytes kNak{0x50, 0x51, 0xFA};
const Bytes kDc1{0x50, 0x32, 0x01, 0x01, 0x04, 0x9F, 0x27, 0x03, 0xFA};
// The state byte is 05 instead of 04 while the CRC is still that of kDc1, so the frame ends
// properly at its SF but fails the check.
const Bytes kDc1BadCrc{0x50, 0x32, 0x01, 0x01, 0x05, 0x9F, 0x27, 0x03, 0xFA};
// CRC 0xFA9E: its high byte goes out stuffed.
const Bytes kStuffed{0x50, 0x31, 0x01, 0x01, 0xD8, 0x9E, 0x10, 0xFA, 0x03, 0xFA};
// About 1.15 ms, eleven bits at 9600 baud. A burst of n bytes that starts at t has its last byte
// at t + (n - 1) * kChar, which the expected times below rely on.
const Micros kChar = LineSettings{}.CharacterTime();

// One line on a fake transport, with the real reply check of a driver object
// behind a recorder of the counts it is called with.
class LineServiceTest : public ::testing::Test {
 protected:
  // The order matters: a line without a transport refuses ConfigureLine, and one without a
  // configuration refuses Transact.
  void SetUp() override {
    ASSERT_EQ(service.Attach(1, line), 0);
    ASSERT_EQ(service.ConfigureLine(1, 15, 9600), 0);
    Await(0x50);
  }

  // Sets the address the driver's check expects and puts the recorder in front of that check.
  // Tests that call SetupChannel call this again afterwards, so that counts are still recorded.
  void Await(std::uint8_t address) {
    driver.AwaitedAddress[1] = address;
    service.SetReplyCheck(1, ReplyCheck::Bind<&LineServiceTest::Check>(*this));
  }

  // The count is noted before the driver sees it, because CheckReply gets it by reference and may
  // change it: a stuffed reply is counted with its ten received bytes, though only nine are
  // delivered.
  bool Check(std::uint8_t l, std::uint8_t* bytes, int highIndex, std::uint8_t& count,
             std::int32_t extra) {
    counts.push_back(count);
    highIndices.push_back(highIndex);
    return driver.CheckReply(l, bytes, highIndex, count, extra);
  }

  // The frame is the same poll to 0x50 whatever the address; the address only says whose reply is
  // awaited.
  std::int32_t Send(std::uint8_t replyMax = 200, std::uint8_t address = 0x50) {
    return service.Transact(1, kPoll.data(), static_cast<std::uint8_t>(kPoll.size()), reply.data(),
                            replyMax, address);
  }
  // Transact returns a code and no length, so the caller states how many bytes it expects. The
  // buffer is not cleared between calls, so this means something only after an accepted reply.
  Bytes Delivered(std::size_t n) const { return Bytes(reply.begin(), reply.begin() + n); }

  FakeTransport line;  // outlives the service
  LineService service;
  // Declared after the service it points to, so it is destroyed before it.
  ROD30 driver{0, 0, &service};
  dartline::testing::SleepRecorder sleeps;
  std::vector<int> counts;
  std::vector<int> highIndices;
  std::array<std::uint8_t, 256> reply{};
};

// ---- when the check is called --------------------------------------------

struct RuleCase {
  std::string name;
  Answer answer;
  std::uint8_t replyMax;
  std::uint8_t address;
  std::vector<int> counts;  // what the check was called with, in order
  // What Transact returns: 0 also when a reply came and was turned down, as in NakAlone. Only
  // status and error tell that apart from success.
  std::int32_t result;
  std::uint8_t status;
  std::int32_t error;
  Bytes delivered;  // in the caller's buffer when accepted
};

// Lets the test framework show a failing case by its name instead of a dump of its bytes.
void PrintTo(const RuleCase& c, std::ostream* os) {
  *os << c.name;
}

class CheckRule : public LineServiceTest, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(CheckRule, CallsTheCheckOnlyByTheRule) {
  const RuleCase& c = GetParam();
  // SetUp awaits 0x50, but the last case expects its reply from 0x51.
  Await(c.address);
  line.Queue(c.answer);
  EXPECT_EQ(Send(c.replyMax, c.address), c.result);
  EXPECT_EQ(counts, c.counts);
  for (int h : highIndices) EXPECT_EQ(h, c.replyMax) << "highIndex is the buffer's last index";
  EXPECT_EQ(service.GetLineStatus(1), c.status);
  EXPECT_EQ(service.GetLineError(1), c.error);
  // Cases that end without an accepted reply leave this empty, and nothing is said about the
  // buffer then.
  if (!c.delivered.empty()) {
    EXPECT_EQ(Hex(Delivered(c.delivered.size())), Hex(c.delivered));
  }
}

// A DC1 with state 04, then a DC3 that announces four bytes and brings two. It stops before the
// CRC, so it can only count as a partial reply.
const Bytes kPartial{0x51, 0x32, 0x01, 0x01, 0x04, 0x03, 0x04, 0x00, 0x12};

// The pause that counts runs from the last byte of one piece to the first of the next. Four bytes
// from 1 ms end at about 4.4 ms: a second piece at 15 ms follows after about 10.6 ms and belongs
// to the same reply, while one at 30 ms follows after about 25.6 ms, so the check is called with 4
// and the attempt ends. A complete frame that is rejected, by contrast, leaves the attempt open
// for another one, as NakThenAck and CrcErrorThenGoodFrame show with two counts each.
INSTANTIATE_TEST_SUITE_P(
    Replies, CheckRule,
    ::testing::Values(
        RuleCase{"AckInOneGo", {{1ms, kAck}}, 3, 0x50, {3}, 0, 1, 0, kAck},
        RuleCase{
            "FrameByteByByteIsCheckedOnceAtItsSF", {{2ms, kDc1}}, 200, 0x50, {9}, 0, 1, 0, kDc1},
        RuleCase{"StuffedSFDoesNotEndTheFrame",
                 {{2ms, kStuffed}},
                 200,
                 0x50,
                 {10},
                 0,
                 1,
                 0,
                 {0x50, 0x31, 0x01, 0x01, 0xD8, 0x9E, 0xFA, 0x03, 0xFA}},
        RuleCase{"PiecesWithinTheGapAreOneReply",
                 {{1ms, {0x50, 0x32, 0x01, 0x01}}, {15ms, {0x04, 0x9F, 0x27, 0x03, 0xFA}}},
                 200,
                 0x50,
                 {9},
                 0,
                 1,
                 0,
                 kDc1},
        RuleCase{"GapMidReplyEndsTheAttempt",
                 {{1ms, {0x50, 0x32, 0x01, 0x01}}, {30ms, {0x04, 0x9F, 0x27, 0x03, 0xFA}}},
                 200,
                 0x50,
                 {4},
                 0,
                 3,
                 kErrorIncompleteReply,
                 {}},
        RuleCase{"ReplyMaxReachedThenNothing",
                 {{1ms, kDc1}},
                 5,
                 0x50,
                 {5},
                 0,
                 3,
                 kErrorIncompleteReply,
                 {}},
        RuleCase{"NakThenAck", {{1ms, kNak}, {10ms, kAck}}, 3, 0x50, {3, 3}, 0, 1, 0, kAck},
        RuleCase{"CrcErrorThenGoodFrame",
                 {{1ms, kDc1BadCrc}, {20ms, kDc1}},
                 200,
                 0x50,
                 {9, 9},
                 0,
                 1,
                 0,
                 kDc1},
        RuleCase{"CrcErrorAlone", {{1ms, kDc1BadCrc}}, 200, 0x50, {9}, 0, 3, 222, {}},
        RuleCase{"NakAlone", {{1ms, kNak}}, 3, 0x50, {3}, 0, 3, 222, {}},
        RuleCase{"NoiseBeforeTheReply",
                 {{1ms, {0x00, 0xFF, 0x13, 0xFA, 0x50, 0xC1, 0xFA}}},
                 3,
                 0x50,
                 {3},
                 0,
                 1,
                 0,
                 kAck},
        RuleCase{"AnotherPumpsReplyIsNoise",
                 {{1ms, {0x51, 0xC1, 0xFA}}},
                 3,
                 0x50,
                 {},
                 kErrorNoAnswer,
                 3,
                 kErrorNoAnswer,
                 {}},
        RuleCase{"OverlongReplyEndsTheAttemptWithWhatFollows",
                 {{1ms, {0x50, 0x32, 0x01, 0x01, 0x04}}, {20ms, kAck}},
                 3,
                 0x50,
                 {3},
                 0,
                 3,
                 209,
                 {}},
        RuleCase{"OnePrefixOfATransmissionOnly",
                 {{1ms, kPartial}, {40ms, {0x34}}, {80ms, kPartial}},
                 200,
                 0x51,
                 {9},
                 0,
                 3,
                 kErrorIncompleteReply,
                 {}}),
    [](const auto& info) { return info.param.name; });

TEST_F(LineServiceTest, GapIs20msByDefault) {
  // USB adapters pass bytes on in bursts up to 16 ms apart: a pause of 19 ms
  // inside a reply is no gap, one of 21 ms is, and ends the attempt.
  const Bytes head{0x50, 0x32, 0x01, 0x01};
  const Bytes tail{0x04, 0x9F, 0x27, 0x03, 0xFA};
  // The head's last byte arrives one character before this, at 1 ms + 3 characters. Queuing the
  // tail at headEnd + pause - kChar therefore puts its first byte exactly one pause after that
  // last byte.
  const Micros headEnd = 1ms + kChar * 4;
  for (const auto& [pause, expected, status] :
       {std::tuple{19ms, std::vector<int>{9}, 1}, std::tuple{21ms, std::vector<int>{4}, 3}}) {
    // Both rounds share the fixture, and the expected counts are those of one Send.
    counts.clear();
    line.Queue({{1ms, head}, {headEnd + pause - kChar, tail}});
    EXPECT_EQ(Send(), 0);
    EXPECT_EQ(counts, expected) << "pause " << pause.count() << " us";
    EXPECT_EQ(service.GetLineStatus(1), status);
  }
}

TEST_F(LineServiceTest, RepeatedPartialReplyIsAcceptedOnlyFromASecondTransmission) {
  Await(0x51);
  // The first transmission brings nine bytes, which are only remembered. The second brings the
  // same nine and one more, and that agreement is what gets the reply accepted.
  // OnePrefixOfATransmissionOnly is the counterpart: its second copy belongs to the same
  // transmission and does not help.
  line.Queue({{1ms, kPartial}});
  EXPECT_EQ(Send(200, 0x51), 0);
  EXPECT_EQ(service.GetLineStatus(1), 3) << "stored, not accepted";
  Bytes longer = kPartial;
  longer.push_back(0x34);
  line.Queue({{1ms, longer}});
  EXPECT_EQ(Send(200, 0x51), 0);
  EXPECT_EQ(counts, (std::vector<int>{9, 10}));
  EXPECT_EQ(service.GetLineStatus(1), 1);
  // The accepted reply is closed with 03 FA where the line had brought 00 12, so the caller gets a
  // frame with an end, not the raw bytes.
  EXPECT_EQ(Hex(Delivered(9)), "51 32 01 01 04 03 04 03 FA");
}

// ---- deadlines -------------------------------------------------------------

TEST_F(LineServiceTest, ResponseDeadlineIs25msAfterTheFrameHasLeft) {
  // The deadline applies to the first byte and includes its last microsecond: an ACK that starts
  // at 25 ms is taken, though its SF comes about 2.3 ms later, and one that starts at 25.001 ms is
  // not.
  for (const auto& [after, result] : {std::pair{Micros(24ms), 0}, std::pair{Micros(25ms), 0},
                                      std::pair{Micros(25'001), kErrorNoAnswer}}) {
    line.Queue({{after, kAck}});
    EXPECT_EQ(Send(3), result) << after.count() << " us";
  }
  // A long frame's own wire time (about 57 ms) comes before the deadline.
  const Bytes frame(50, 0x11);
  line.Queue({{20ms, kAck}});
  EXPECT_EQ(service.Transact(1, frame.data(), 50, reply.data(), 3, 0x50), 0);
}

TEST_F(LineServiceTest, SilenceIsNoAnswerAfterTheFullDeadline) {
  // Starts from the good status, so that the 3 below must come from this Transact.
  service.SetLineStatus(1, 1);
  EXPECT_EQ(Send(), kErrorNoAnswer);
  EXPECT_EQ(service.GetLineStatus(1), 3);
  EXPECT_EQ(service.GetLineError(1), kErrorNoAnswer);
  EXPECT_TRUE(counts.empty());
  EXPECT_GE(line.Now() - line.leftAt.at(0), 25ms);
}

TEST_F(LineServiceTest, ReturnsTheMomentTheCheckAccepts) {
  line.Queue({{5ms, kDc1}});
  ASSERT_EQ(Send(), 0);
  // Nine bytes, the first at 5 ms, put the SF eight characters later, about 14.2 ms after the
  // frame has left. Any wait for quiet after acceptance would make the clock differ.
  EXPECT_EQ(line.Now(), line.leftAt.at(0) + 5ms + kChar * 8) << "the SF's arrival";
}

TEST_F(LineServiceTest, RejectedReplyKeepsListeningUntilTheLineIsQuiet) {
  line.Queue({{1ms, kNak}});
  EXPECT_EQ(Send(3), 0);
  // The NAK's last byte comes at 1 ms + 2 characters, and 25 ms of silence must follow it, about
  // 28.3 ms in all. Without this wait the ACK in NakThenAck would be missed.
  EXPECT_GE(line.Now(), line.leftAt.at(0) + 1ms + kChar * 2 + 25ms);
}

TEST_F(LineServiceTest, DeadlineAndGapAreSettings) {
  LineOptions options;
  // The reply starts at 50 ms, past the default deadline of 25 ms, so it is heard only because of
  // this setting. Its head ends at about 53.4 ms and the tail starts at 58 ms, within the gap.
  options.responseDeadline = 60ms;
  options.gap = 10ms;
  ASSERT_EQ(service.SetOptions(1, options), 0);
  line.Queue({{50ms, {0x50, 0x32, 0x01, 0x01}}, {58ms, {0x04, 0x9F, 0x27, 0x03, 0xFA}}});
  EXPECT_EQ(Send(), 0);
  EXPECT_EQ(counts, std::vector<int>{9}) << "a pause of 8 ms is no gap of 10 ms";
}

TEST_F(LineServiceTest, EndlessNoiseIsCutAtTheAttemptLimit) {
  // About 2.3 s of line time. None of the bytes is the awaited address, so no reply ever starts
  // and the check has nothing to look at.
  Bytes noise(2000, 0x00);
  line.Queue({{1ms, noise}});
  EXPECT_EQ(Send(3), kErrorNoAnswer);
  // Twice the deadline and twice four characters: far less than the noise.
  EXPECT_LT(line.Now() - line.leftAt.at(0), 60ms + kChar * 8 + kChar);
}

TEST_F(LineServiceTest, AReplyStillComingAtTheLimitIsNotChecked) {
  // Babble, then the awaited address about ten characters before the
  // attempt's limit (about 510 ms for replyMax 200), and bytes that go on past
  // it: no gap, no SF and no replyMax came, so the check never sees a prefix.
  Bytes babble(600, 0x00);
  // Arrives at 1 ms + 435 characters, about 499.5 ms after the frame has left. The 164 bytes
  // behind it go on until about 687 ms, well past the limit.
  babble.at(435) = 0x50;
  line.Queue({{1ms, babble}});
  // The result is 0 and not kErrorNoAnswer because the awaited address was heard; the status of 3
  // shows that nothing was accepted.
  EXPECT_EQ(Send(200), 0);
  EXPECT_TRUE(counts.empty()) << counts.size();
  EXPECT_EQ(service.GetLineStatus(1), 3);
}

// Keeps its own copy of the bytes, so that events can be compared after Transact has returned.
struct Recorded {
  TraceKind kind;
  Bytes bytes;
  Micros at;
  std::int32_t code;
  std::uint8_t attempt;
};

class TraceRecorder final : public LineTrace {
 public:
  void OnEvent(const TraceEvent& e) override {
    events.push_back({e.kind, Bytes(e.bytes.begin(), e.bytes.end()), e.at, e.code, e.attempt});
  }
  std::vector<Recorded> events;
};

// A carrier whose clock never moves while bytes keep coming: only the
// attempt's byte limit can end what it brings.
class StuckClock final : public Transport {
 public:
  explicit StuckClock(Bytes pattern) : pattern_(std::move(pattern)) {}
  TransportStatus Open(const LineSettings&) override { return {}; }
  void Close() noexcept override {}
  bool IsOpen() const noexcept override { return true; }
  TransportStatus Write(std::span<const std::uint8_t>) override { return {}; }
  ReadResult Read(std::span<std::uint8_t> out, Micros) override {
    // Each read fills the whole buffer at once and ignores the timeout. at_ runs on between reads,
    // so the pattern continues across them without a seam; the pattern must not be empty.
    for (std::uint8_t& b : out) b = pattern_.at(at_++ % pattern_.size());
    taken += out.size();
    return {out.size(), {}};
  }
  void Discard() noexcept override {}
  Micros Now() const noexcept override { return Micros(42); }
  std::size_t taken = 0;

 private:
  Bytes pattern_;
  std::size_t at_ = 0;
};

TEST_F(LineServiceTest, AStandingClockCannotHoldAnAttempt) {
  // Noise, and a reply that never ends, each without end in time.
  for (const auto& [pattern, result] : {std::pair{Bytes{0x00}, kErrorNoAnswer},
                                        std::pair{Bytes{0x50, 0x32, 0x01, 0x01, 0x04}, 0}}) {
    StuckClock stuck(pattern);
    ASSERT_EQ(service.Attach(1, stuck), 0);
    ASSERT_EQ(service.ConfigureLine(1, 15, 9600), 0);
    EXPECT_EQ(Send(200), result) << Hex(pattern);
    EXPECT_EQ(service.GetLineStatus(1), 3);
    const std::uint32_t bound = LineOptions{}.ByteLimitFor(LineSettings{}, 200);
    EXPECT_LE(stuck.taken, bound) << Hex(pattern);
    EXPECT_GE(stuck.taken, 200u) << "a whole reply fits in the bound";
    // The transport lives only for this round, so the service must let go of it before the round
    // ends.
    ASSERT_EQ(service.Detach(1), 0);
  }
}

// ---- an echoing adapter ----------------------------------------------------

TEST_F(LineServiceTest, EchoOfOurFrameIsReadBackBeforeTheReply) {
  LineOptions options;
  options.echo = true;
  // One retry makes two attempts at most, so a case that keeps failing shows two writes.
  options.retries = 1;
  ASSERT_EQ(service.SetOptions(1, options), 0);
  TraceRecorder trace;
  service.SetTrace(&trace);
  Bytes damaged = kPoll;
  // 0x20 becomes 0x24: the echo has the right length and one wrong bit, as when another sender
  // talks over ours.
  damaged[1] ^= 0x04;
  struct Case {
    const char* name;
    std::vector<Answer> answers;  // one per attempt
    std::uint8_t replyMax;
    std::int32_t result;
    std::vector<int> counts;
    std::size_t writes;
  };
  // The echo is compared before anything counts as a reply, so an attempt whose echo is damaged or
  // missing never reaches the check, even if a good ACK follows. With replyMax 0 the echo is still
  // awaited: silence then gives kErrorCollision, where a line without echo would just send and
  // return 0.
  const Case cases[] = {
      {"echo then reply", {{{0ms, kPoll}, {5ms, kAck}}}, 3, 0, {3}, 1},
      {"collision, then a clean attempt",
       {{{0ms, damaged}, {5ms, kAck}}, {{0ms, kPoll}, {5ms, kAck}}},
       3,
       0,
       {3},
       2},
      {"no echo: the reply is no echo of ours",
       {{{2ms, kAck}}, {{2ms, kAck}}},
       3,
       kErrorCollision,
       {},
       2},
      {"silence", {{}, {}}, 3, kErrorCollision, {}, 2},
      {"nothing awaited but the echo", {{{0ms, kPoll}}}, 0, 0, {}, 1},
      {"an echo that never comes after an ACK frame", {{}, {}}, 0, kErrorCollision, {}, 2},
  };
  for (const Case& c : cases) {
    counts.clear();
    line.writes.clear();
    trace.events.clear();
    for (const Answer& a : c.answers) line.Queue(a);
    EXPECT_EQ(Send(c.replyMax), c.result) << c.name;
    EXPECT_EQ(counts, c.counts) << c.name;
    EXPECT_EQ(line.writes.size(), c.writes) << c.name;
    if (c.result == kErrorCollision) {
      EXPECT_EQ(service.GetLineStatus(1), 3) << c.name;
      // Event 0 is the frame going out, so event 1 is the outcome of the first attempt.
      EXPECT_EQ(trace.events.at(1).kind, TraceKind::Collision) << c.name;
    }
  }
  // The recorder is a local, while the service lives until the fixture is torn down.
  service.SetTrace(nullptr);
}

// An adapter that hears its own transmitter now and then, with no echo set:
// our POLL or DATA frame coming back, even late, is never a reply; the
// pump's ACK is, though it is the same bytes as our ACK of its frame.
TEST_F(LineServiceTest, OurOwnFramesComingBackAreNoReplies) {
  FrameBuffer encoded{};
  const std::array<std::uint8_t, 3> command{0x01, 0x01, 0x06};
  const std::uint8_t n = EncodeDataFrame(0x50, 0x31, command, encoded);
  const Bytes request(encoded.begin(), encoded.begin() + n);

  line.Queue({{0ms, kPoll}, {5ms, kDc1}});  // our POLL, then the pump
  EXPECT_EQ(Send(), 0);
  EXPECT_EQ(counts, std::vector<int>{9});
  EXPECT_EQ(Hex(Delivered(9)), Hex(kDc1));

  counts.clear();
  line.Queue({{2ms, kAck}});
  EXPECT_EQ(service.Transact(1, request.data(), n, reply.data(), 3, 0x50), 0);
  // This comes back in answer to the poll, one Transact after it was sent. Comparing only with the
  // frame just written would let it through as a reply from 0x50.
  line.Queue({{0ms, request}});  // the DATA frame, come back late: then silence
  EXPECT_EQ(Send(), kErrorNoAnswer);
  EXPECT_EQ(counts, std::vector<int>{3}) << "the ACK only";

  counts.clear();
  const Bytes ourAck{0x50, 0xC5, 0xFA};
  // Sent with replyMax 0, so nothing is awaited here. It only makes C5 one of our own recent
  // frames before the pump sends the same bytes.
  EXPECT_EQ(service.Transact(1, ourAck.data(), 3, reply.data(), 0, 0x50), 0);
  driver.AwaitedTx[1] = 5;
  line.Queue({{2ms, ourAck}});  // the pump's ACK of TX# 5
  EXPECT_EQ(service.Transact(1, request.data(), n, reply.data(), 3, 0x50), 0);
  EXPECT_EQ(service.GetLineStatus(1), 1);
  driver.AwaitedTx[1] = kNoTxAwaited;
}

// ---- the frame, replyMax 0, stale input, retries ---------------------------

TEST_F(LineServiceTest, ReplyMaxZeroOnlySends) {
  service.SetLineStatus(1, 1);
  // An ACK really is on its way, so zero reads mean that nobody listened, not that there was
  // nothing to hear.
  line.Queue({{1ms, kAck}});
  EXPECT_EQ(Send(0), 0);
  EXPECT_EQ(line.writes, std::vector<Bytes>{kPoll});
  EXPECT_EQ(line.reads, 0);
  EXPECT_TRUE(counts.empty());
  EXPECT_EQ(service.GetLineStatus(1), 1) << "untouched";
}

TEST_F(LineServiceTest, StaleInputIsDroppedBeforeTheFrame) {
  // Waiting since before the frame, this would be a perfectly good ACK; if it were not dropped,
  // Send would return 0.
  line.Preload(kAck);
  EXPECT_EQ(Send(3), kErrorNoAnswer);
  EXPECT_TRUE(counts.empty());
}

struct RetryCase {
  std::uint8_t retries;
  std::vector<Answer> answers;
  std::size_t writes;
  std::int32_t result;
  std::uint8_t status;
};

TEST_F(LineServiceTest, RetriesSendTheSameFrameAgain) {
  // retries counts the repeats after the first frame, so at most retries + 1 frames go out: with
  // 2, two silences and then an ACK take three writes, while with 1 the ACK is never reached. A
  // rejected reply is repeated like silence, and an accepted one ends it at once, as in the last
  // case with one write of four possible.
  const std::vector<RetryCase> cases{
      {0, {{}, {{1ms, kAck}}}, 1, kErrorNoAnswer, 3},
      {2, {{}, {}, {{1ms, kAck}}}, 3, 0, 1},
      {1, {{}, {}, {{1ms, kAck}}}, 2, kErrorNoAnswer, 3},
      {1, {{{1ms, kNak}}, {{1ms, kAck}}}, 2, 0, 1},
      {3, {{{1ms, kAck}}}, 1, 0, 1},
  };
  for (const RetryCase& c : cases) {
    // A fresh line for each case, because unused answers would otherwise be left for the next one.
    FakeTransport other;
    LineService s;
    LineOptions options;
    options.retries = c.retries;
    ASSERT_EQ(s.SetOptions(7, options), 0);
    ASSERT_EQ(s.Attach(7, other), 0);
    ASSERT_EQ(s.ConfigureLine(7, 15, 9600), 0);
    ROD30 d(0, 0, &s);
    d.AwaitedAddress[7] = 0x50;
    s.SetReplyCheck(7, ReplyCheck::Bind<&ROD30::CheckReply>(d));
    for (const Answer& a : c.answers) other.Queue(a);
    EXPECT_EQ(s.Transact(7, kPoll.data(), 3, reply.data(), 3, 0x50), c.result)
        << "retries " << int(c.retries);
    EXPECT_EQ(other.writes, std::vector<Bytes>(c.writes, kPoll));
    EXPECT_EQ(s.GetLineStatus(7), c.status);
  }
}

// ---- arguments and configuration ------------------------------------------

TEST_F(LineServiceTest, ConfigureLineAcceptsOnlyModeFifteenAt9600) {
  const LineSettings dart{9600, 8, Parity::Odd, 1};
  EXPECT_EQ(line.opens, std::vector<LineSettings>{dart});
  struct Case {
    std::uint8_t line;
    std::int32_t mode, baud, result;
  };
  for (const Case& c : {Case{1, 14, 9600, kErrorBadMode}, Case{1, 0, 0, kErrorBadMode},
                        Case{1, 15, 19200, kErrorBadBaud}, Case{1, 15, 0, kErrorBadBaud},
                        Case{0, 15, 9600, kErrorBadLine}, Case{33, 15, 9600, kErrorBadLine},
                        Case{2, 15, 9600, kErrorNotAttached}}) {
    EXPECT_EQ(service.ConfigureLine(c.line, c.mode, c.baud), c.result)
        << int(c.line) << " " << c.mode << " " << c.baud;
  }
  EXPECT_EQ(line.opens.size(), 1u) << "nothing guessed, nothing opened";
  EXPECT_EQ(service.Settings(1), dart);
  EXPECT_EQ(service.GetLineError(1), kErrorBadBaud);
  EXPECT_EQ(service.GetLineError(2), kErrorNotAttached);
}

TEST_F(LineServiceTest, BadCallsAreRefusedWithTheirCodes) {
  FakeTransport unconfigured;
  // Attached but never configured, for the last case.
  ASSERT_EQ(service.Attach(3, unconfigured), 0);
  struct Case {
    std::uint8_t line;
    const std::uint8_t* frame;
    std::uint8_t length;
    std::uint8_t* buffer;
    std::uint8_t replyMax;
    std::int32_t result;
  };
  for (const Case& c : {Case{0, kPoll.data(), 3, reply.data(), 3, kErrorBadLine},
                        Case{33, kPoll.data(), 3, reply.data(), 3, kErrorBadLine},
                        Case{1, nullptr, 3, reply.data(), 3, kErrorBadArgument},
                        Case{1, kPoll.data(), 0, reply.data(), 3, kErrorBadArgument},
                        Case{1, kPoll.data(), 3, nullptr, 3, kErrorBadArgument},
                        Case{1, kPoll.data(), 3, nullptr, 0, 0},
                        Case{2, kPoll.data(), 3, reply.data(), 3, kErrorNotAttached},
                        Case{3, kPoll.data(), 3, reply.data(), 3, kErrorNotConfigured}}) {
    EXPECT_EQ(service.Transact(c.line, c.frame, c.length, c.buffer, c.replyMax, 0x50), c.result)
        << "line " << int(c.line);
    // A refusal is also stored on the line it was meant for. Numbers 0 and 33 have no line to
    // store it on; asking for them gives the fixed answers checked below.
    if (c.result != 0 && c.line >= 1 && c.line <= 32) {
      EXPECT_EQ(service.GetLineStatus(c.line), 3);
      EXPECT_EQ(service.GetLineError(c.line), c.result);
    }
  }
  EXPECT_TRUE(unconfigured.writes.empty());
  EXPECT_EQ(service.GetLineStatus(0), 3);
  EXPECT_EQ(service.GetLineError(33), kErrorBadLine);
  EXPECT_EQ(service.Attach(0, line), kErrorBadLine);

  EXPECT_EQ(service.Detach(1), 0);
  EXPECT_FALSE(line.IsOpen());
  EXPECT_EQ(Send(), kErrorNotAttached);
}

// ---- transport failures and the reopen -------------------------------------

TEST_F(LineServiceTest, TransportFailureReopensAndInitialisesOnTheNextTransact) {
  driver.SetupChannel(1);  // registers InitChannel, which configures the line again
  Await(0x50);
  // One open from SetUp and one from SetupChannel; the rounds below count from here.
  ASSERT_EQ(line.opens.size(), 2u);
  for (const auto& [where, error] :
       {std::pair{"write", TransportError::Io}, std::pair{"read", TransportError::Io},
        std::pair{"write", TransportError::NotOpen}}) {
    const std::size_t opens = line.opens.size();
    // A marker: init sets it back to 0, so it shows whether init has run.
    driver.TxSeq[1][1] = 5;
    (std::string(where) == "write" ? line.failWrite : line.failRead) = error;
    // A failed Write takes no answer off the queue, so one may be left over for a later frame. All
    // of them are the same ACK, so it does not matter which one is taken.
    line.Queue({{1ms, kAck}});
    EXPECT_EQ(Send(3), TransportErrorCode(error)) << where;
    EXPECT_EQ(service.GetLineStatus(1), 3);
    EXPECT_EQ(service.GetLineError(1), TransportErrorCode(error));
    EXPECT_EQ(service.LastTransportStatus(1).detail, "injected");
    EXPECT_FALSE(line.IsOpen());
    EXPECT_EQ(driver.TxSeq[1][1], 5) << "no init before the reopen";

    line.Queue({{1ms, kAck}});
    EXPECT_EQ(Send(3), 0) << where;
    EXPECT_EQ(line.opens.size(), opens + 1) << "one reopen; init's ConfigureLine adds none";
    EXPECT_EQ(driver.TxSeq[1][1], 0) << "init ran";
    EXPECT_EQ(service.GetLineStatus(1), 1);
  }
}

TEST_F(LineServiceTest, FailedReopenIsTriedAgainNextTime) {
  driver.SetupChannel(1);
  Await(0x50);
  line.failWrite = TransportError::Io;
  EXPECT_EQ(Send(3), TransportErrorCode(TransportError::Io));
  driver.TxSeq[1][1] = 5;
  line.failOpen = TransportError::NoDevice;
  EXPECT_EQ(Send(3), TransportErrorCode(TransportError::NoDevice));
  EXPECT_EQ(driver.TxSeq[1][1], 5) << "init only after a successful open";
  // The first frame failed in Write, which records nothing then, and the second never got that far
  // because the open failed.
  EXPECT_EQ(line.writes.size(), 0u);
  line.Queue({{1ms, kAck}});
  EXPECT_EQ(Send(3), 0);
  EXPECT_EQ(driver.TxSeq[1][1], 0);
}

TEST_F(LineServiceTest, ConfigureLineOpenFailureReopensOnTheNextTransact) {
  line.failOpen = TransportError::Permission;
  EXPECT_EQ(service.ConfigureLine(1, 15, 9600), TransportErrorCode(TransportError::Permission));
  EXPECT_EQ(service.GetLineError(1), TransportErrorCode(TransportError::Permission));
  line.Queue({{1ms, kAck}});
  EXPECT_EQ(Send(3), 0);
  // SetUp's open and the one made by Transact; the fake does not record the failed one. The
  // settings asked for must survive the failure, or Transact would have nothing to open with.
  EXPECT_EQ(line.opens.size(), 2u);
}

// ---- trace -----------------------------------------------------------------

TEST_F(LineServiceTest, TraceShowsFramesAndRepliesWithTheirTimes) {
  TraceRecorder trace;
  service.SetTrace(&trace);
  LineOptions options;
  options.retries = 1;
  service.SetOptions(1, options);
  line.Queue({{1ms, kNak}, {10ms, kStuffed}});
  ASSERT_EQ(Send(), 0);
  line.Queue({});
  line.Queue({});
  EXPECT_EQ(Send(), kErrorNoAnswer);
  line.failWrite = TransportError::Io;
  EXPECT_EQ(Send(), TransportErrorCode(TransportError::Io));
  service.SetTrace(nullptr);

  // Three events for the first Send, whose two replies fall into one attempt, four for the two
  // silent attempts of the second, and one for the third: a failed write gives no FrameOut and is
  // not repeated, although a retry is allowed.
  const std::vector<TraceKind> kinds{TraceKind::FrameOut,      TraceKind::ReplyRejected,
                                     TraceKind::ReplyAccepted, TraceKind::FrameOut,
                                     TraceKind::NoAnswer,      TraceKind::FrameOut,
                                     TraceKind::NoAnswer,      TraceKind::TransportFailed};
  ASSERT_EQ(trace.events.size(), kinds.size());
  for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(trace.events[i].kind, kinds[i]) << i;
  const auto& ev = trace.events;
  EXPECT_EQ(ev[0].bytes, kPoll);
  EXPECT_EQ(ev[0].at, line.leftAt.at(0));
  EXPECT_EQ(ev[1].bytes, kNak);
  EXPECT_EQ(Hex(ev[2].bytes), Hex(kStuffed)) << "as received, stuffing and all";
  // kStuffed has ten bytes on the wire, so its SF comes nine characters after the first.
  EXPECT_EQ(ev[2].at, line.leftAt.at(0) + 10ms + kChar * 9);
  // Attempts count from 0, so the repeated frame is number 1.
  EXPECT_EQ(ev[5].attempt, 1);
  EXPECT_EQ(ev[7].code, TransportErrorCode(TransportError::Io));
}

// ---- the driver over the line service ---------------------------------------

TEST(LineServiceDriver, ExchangeSeesTheOutcomeOfTheLine) {
  dartline::testing::SleepRecorder sleeps;
  struct Case {
    Answer answer;
    std::int32_t result;
    std::uint8_t channelState;
  };
  for (const Case& c :
       {Case{{{2ms, kAck}}, 0, 1}, Case{{{2ms, kNak}}, 0, 3}, Case{{}, kErrorNoAnswer, 3}}) {
    FakeTransport wire;
    LineService service;
    ROD30 driver(0, 0, &service);
    ASSERT_EQ(service.Attach(4, wire), 0);
    driver.SetupChannel(4);
    ASSERT_EQ(wire.opens.size(), 1u);
    wire.Queue(c.answer);
    // The TX# goes into the frame's second byte, 0x31, and makes the C1 of kAck the matching
    // reply.
    driver.TxSeq[4][1] = 1;
    // Carries the command in and the reply out, so after an accepted exchange its second byte is
    // that of the ACK.
    std::array<std::uint8_t, 4> buffer{0x01, 0x01, 0x06};
    EXPECT_EQ(driver.Exchange(4, 1, buffer, 3, 3), c.result);
    EXPECT_EQ(driver.ChannelState[4], c.channelState);
    if (c.channelState == 1) {
      EXPECT_EQ(buffer[1], 0xC1) << "the accepted reply";
    }
    ASSERT_EQ(wire.writes.size(), 1u);
    // Fourteen characters are five bytes in hex with their spaces; the CRC and the trailer are
    // left out.
    EXPECT_EQ(Hex(wire.writes[0]).substr(0, 14), "50 31 01 01 06") << "the authorize frame";
  }
}

TEST(LineErrors, EveryCodeHasItsText) {
  for (std::int32_t code : {kErrorNoAnswer, kErrorBadLine, kErrorNotAttached, kErrorNotConfigured,
                            kErrorBadMode, kErrorBadBaud, kErrorBadArgument, kErrorIncompleteReply,
                            TransportErrorCode(TransportError::Io)}) {
    // -12345 stands for a code without a text of its own, so each code listed must give something
    // other than the fallback.
    EXPECT_NE(ErrorText(code), ErrorText(-12345)) << code;
  }
}

}  // namespace
}  // namespace dartline::line
