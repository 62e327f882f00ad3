// The simulated line: its clock, byte timing and injected faults.
#include <gtest/gtest.h>

#include <bit>

#include "dartline/sim/line.hpp"
#include "dartline/sim/virtual_sleep.hpp"
#include "dartline/sleep.hpp"
#include "sim_frames.hpp"

namespace dartline::sim::testing {
namespace {

using std::chrono::milliseconds;

// The tests compare times for equality, so the rounding must apply to each character and not to a
// whole frame: one takes 1145.83 us and counts as 1146, and a three-byte POLL takes 3438.
constexpr Micros kCharacter{1146};  // 11 bits at 9600 baud, rounded up

Bytes Join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The time is the line's clock just after the read that returned the byte. It is the arrival time
// only because the readers ask for one byte at a time.
struct Arrived {
  std::uint8_t byte;
  Micros at;
};

// gtest builds a new fixture for each test, so both pumps start with their power-up report still
// waiting to be polled.
class LineRig : public ::testing::Test {
 protected:
  LineRig() {
    line.AddPump(1);
    line.AddPump(2);
    EXPECT_TRUE(line.Open(line::LineSettings{}));
  }
  // Writes a frame and collects what arrives, byte by byte, until the line is
  // quiet for 30 ms.
  std::vector<Arrived> Exchange(const Bytes& frame) {
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has one to
    // return. The same holds for the constructor.
    EXPECT_TRUE(line.Write(frame));
    std::vector<Arrived> got;
    // A one-byte buffer keeps a read from taking several bytes under one time. Gaps shorter than
    // 30 ms stay inside one answer, which the injected pauses of up to about 21 ms rely on.
    std::array<std::uint8_t, 1> b{};
    while (line.Read(b, milliseconds(30)).count == 1) got.push_back({b[0], line.Now()});
    return got;
  }
  static Bytes BytesOf(const std::vector<Arrived>& a) {
    Bytes b;
    for (const Arrived& x : a) b.push_back(x.byte);
    return b;
  }
  // Polls until the pump has nothing more to say, acknowledging its frames.
  void Drain(std::uint8_t pump) {
    // The limit keeps a pump that always has data from looping forever. Anything that is not a
    // whole DATA frame ends the loop, so silence and damage count as drained just as EOT does.
    for (int i = 0; i < 8; ++i) {
      const Bytes answer = BytesOf(Exchange(Poll(pump)));
      std::optional<Report> r = ParseReport(answer);
      if (!r) return;
      // Without this ACK the pump would repeat the same frame at each poll and the loop would
      // never get past it.
      EXPECT_TRUE(line.Write(Ack(pump, r->tx)));
    }
  }

  SimulatedLine line;
};

TEST_F(LineRig, BytesTakeTheirWireTimeAndArriveOneCharacterApart) {
  const Micros start = line.Now();
  ASSERT_TRUE(line.Write(Poll(1)));
  // Write returns once its last character is out on the simulated clock, here 3 x 1146 = 3438 us
  // later.
  EXPECT_EQ(line.Now() - start, 3 * kCharacter);

  // Nothing before the response delay is over.
  std::array<std::uint8_t, 64> buffer{};
  // A read that gets nothing uses up exactly its timeout, which the next check relies on.
  EXPECT_EQ(line.Read(buffer, milliseconds(2)).count, 0u);
  EXPECT_EQ(line.Now() - start, 3 * kCharacter + milliseconds(2));

  // The 3 ms response delay runs from the end of the POLL, not from the start of a read, and a
  // byte arrives when its whole character is over: 3438 + 3000 + 1146 = 7584 us after the start.
  const Micros first = start + 3 * kCharacter + milliseconds(3) + kCharacter;
  const line::ReadResult r = line.Read(buffer, milliseconds(30));
  EXPECT_EQ(r.count, 1u) << "a read returns what has arrived, without waiting for more";
  EXPECT_EQ(buffer[0], 0x50);
  EXPECT_EQ(line.Now(), first);

  // Five character times bring exactly five more bytes, and a zero timeout takes only those.
  line.AdvanceBy(5 * kCharacter);
  EXPECT_EQ(line.Read(buffer, Micros{0}).count, 5u);
  // All that has arrived is already read, so the bytes still to come must survive the discard. If
  // it dropped them, the collection below would be empty.
  line.Discard();
  const std::vector<Arrived> rest = [&] {
    std::vector<Arrived> got;
    std::array<std::uint8_t, 1> b{};
    while (line.Read(b, milliseconds(30)).count == 1) got.push_back({b[0], line.Now()});
    return got;
  }();
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back().byte, kSf);
  for (std::size_t i = 1; i < rest.size(); ++i) EXPECT_EQ(rest[i].at - rest[i - 1].at, kCharacter);
}

TEST_F(LineRig, OnlyTheAddressedPumpAnswersAndOnlyOnItsOwnSettings) {
  // Both power-up reports have to go first, or the poll below would fetch a DATA frame instead of
  // EOT.
  Drain(1);
  Drain(2);
  EXPECT_EQ(BytesOf(Exchange(Poll(2))), (Bytes{0x51, 0x70, 0xFA}));
  EXPECT_TRUE(Exchange(Poll(5)).empty()) << "no pump 5 on this line";

  line::LineSettings eightN1;
  eightN1.parity = line::Parity::None;
  // Opening again without closing puts the new settings in force. Only the parity differs, and
  // that is enough to silence the pump.
  ASSERT_TRUE(line.Open(eightN1));
  EXPECT_TRUE(Exchange(Poll(1)).empty()) << "8N1 is noise to an 8O1 pump";

  line.Close();
  // A closed line reports an error, which a caller can tell from a pump that stays silent.
  EXPECT_EQ(line.Write(Poll(1)).error, line::TransportError::NotOpen);
  std::array<std::uint8_t, 4> b{};
  EXPECT_EQ(line.Read(b, milliseconds(1)).status.error, line::TransportError::NotOpen);
}

// Each kind of fault, scripted, on the answer to one POLL of a pump that has a
// DATA frame to send (its power-up report).
TEST_F(LineRig, ScriptedFaultsChangeTheAnswerAsNamed) {
  // The reference answer comes from a second line set up like those in the loop below but with no
  // fault. A new simulator always starts the same way, so any difference in a case comes from its
  // fault.
  const Bytes clean = [&] {
    SimulatedLine twin;
    twin.AddPump(1);
    twin.AddPump(2);
    EXPECT_TRUE(twin.Open(line::LineSettings{}));
    EXPECT_TRUE(twin.Write(Poll(1)));
    Bytes got;
    std::array<std::uint8_t, 1> b{};
    while (twin.Read(b, milliseconds(30)).count == 1) got.push_back(b[0]);
    return got;
  }();
  ASSERT_TRUE(ParseReport(clean));

  struct Case {
    Fault fault;
    std::function<void(const std::vector<Arrived>&)> check;
  };
  // The number after the kind depends on the kind. For a corrupted, doubled, dropped or flipped
  // byte it is a position counted from 1, so 4 means index 3. For a cut it is the number of bytes
  // kept, for noise the number added.
  const std::vector<Case> cases = {
      {{FaultKind::NoAnswer}, [](const auto& got) { EXPECT_TRUE(got.empty()); }},
      {{FaultKind::Nak},
       [](const auto& got) {
         // The first 0x50 is the pump's address and the second the NAK control with number 0, as a
         // POLL carries no TX#.
         EXPECT_EQ(BytesOf(got), (Bytes{0x50, 0x50, 0xFA}));
       }},
      {{FaultKind::CorruptByte, 4},
       [&](const auto& got) {
         Bytes b = BytesOf(got);
         ASSERT_EQ(b.size(), clean.size());
         EXPECT_NE(b[3], clean[3]);
         // Putting the one changed byte back and comparing the whole answer proves that no other
         // byte was touched.
         b[3] = clean[3];
         EXPECT_EQ(b, clean);
       }},
      {{FaultKind::CutOnce, 5},
       [&](const auto& got) { EXPECT_EQ(BytesOf(got), Bytes(clean.begin(), clean.begin() + 5)); }},
      {{FaultKind::ForeignAddress},
       [](const auto& got) {
         // The CRC covers the address byte, so this parses only if the CRC was computed again for
         // 0x51, the address of pump 2.
         std::optional<Report> r = ParseReport(BytesOf(got));
         ASSERT_TRUE(r) << "a whole frame, good CRC";
         EXPECT_EQ(r->address, 0x51);
       }},
      {{FaultKind::NoiseBefore, 3},
       [&](const auto& got) {
         const Bytes b = BytesOf(got);
         ASSERT_EQ(b.size(), clean.size() + 3);
         EXPECT_EQ(Bytes(b.begin() + 3, b.end()), clean);
       }},
      {{FaultKind::NoiseAfter, 2},
       [&](const auto& got) {
         const Bytes b = BytesOf(got);
         ASSERT_EQ(b.size(), clean.size() + 2);
         EXPECT_EQ(Bytes(b.begin(), b.begin() + static_cast<long>(clean.size())), clean);
       }},
      {{FaultKind::OddPieces, 2},
       [&](const auto& got) {
         EXPECT_EQ(BytesOf(got), clean);
         int pauses = 0;
         for (std::size_t i = 1; i < got.size(); ++i) {
           const Micros gap = got[i].at - got[i - 1].at;
           // Bytes within a piece follow at exactly one character, so a longer gap marks a pause
           // between pieces. Two are asked for, and one is accepted as well.
           if (gap > kCharacter) {
             ++pauses;
             EXPECT_GE(gap, milliseconds(8) + kCharacter);
           }
         }
         EXPECT_GE(pauses, 1);
         EXPECT_LE(pauses, 2);
       }},
      {{FaultKind::BitFlip, 2},
       [&](const auto& got) {
         Bytes b = BytesOf(got);
         ASSERT_EQ(b.size(), clean.size());
         EXPECT_EQ(std::popcount(static_cast<unsigned>(b[1] ^ clean[1])), 1)
             << "one bit of the control byte";
         b[1] = clean[1];
         EXPECT_EQ(b, clean);
       }},
      {{FaultKind::Bursts},
       [&](const auto& got) {
         EXPECT_EQ(BytesOf(got), clean);
         for (std::size_t i = 1; i < got.size(); ++i) {
           const Micros gap = got[i].at - got[i - 1].at;
           // Each gap is either a plain character time or 1 to 20 ms longer. An answer with no
           // pause at all would also pass.
           if (gap == kCharacter) continue;
           EXPECT_GE(gap, milliseconds(1) + kCharacter);
           EXPECT_LE(gap, milliseconds(20) + kCharacter);
         }
       }},
      {{FaultKind::DuplicatedByte, 3},
       [&](const auto& got) {
         Bytes b = BytesOf(got);
         ASSERT_EQ(b.size(), clean.size() + 1);
         // The copy of the third byte follows it directly, so indexes 2 and 3 hold the same value.
         EXPECT_EQ(b[3], clean[2]);
         b.erase(b.begin() + 3);
         EXPECT_EQ(b, clean);
       }},
      {{FaultKind::DroppedByte, 3},
       [&](const auto& got) {
         Bytes expected = clean;
         expected.erase(expected.begin() + 2);
         EXPECT_EQ(BytesOf(got), expected);
       }},
      {{FaultKind::StrayEcho},
       [&](const auto& got) {
         Bytes expected = Poll(1);
         expected.insert(expected.end(), clean.begin(), clean.end());
         EXPECT_EQ(BytesOf(got), expected);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(FaultName(c.fault.kind)));
    // Each case needs its own line: the power-up report must still be pending to match the
    // reference, and the fault counters must start at zero.
    SimulatedLine fresh;
    fresh.AddPump(1);
    fresh.AddPump(2);
    ASSERT_TRUE(fresh.Open(line::LineSettings{}));
    // A scripted fault waits for the next exchange, so it has to be set before the POLL is
    // written.
    fresh.ScriptFault(c.fault);
    ASSERT_TRUE(fresh.Write(Poll(1)));
    std::vector<Arrived> got;
    std::array<std::uint8_t, 1> b{};
    while (fresh.Read(b, milliseconds(30)).count == 1) got.push_back({b[0], fresh.Now()});
    c.check(got);
    EXPECT_EQ(fresh.Faults().Of(c.fault.kind), 1u);
    // With the count of its own kind also 1, this shows that no other fault was injected.
    EXPECT_EQ(fresh.Faults().Total(), 1u);
  }
}

// The pump's ACK of a DATA frame, damaged three ways.
TEST_F(LineRig, DamagedShortRepliesLoseOrChangeAByte) {
  Drain(1);
  // The same frame is sent four times. The pump acknowledges a repeated TX# as well, so the
  // undamaged reply would be C1 each time.
  const Bytes command = Data(1, 1, {0x01, 0x01, 0x00});
  ASSERT_EQ(BytesOf(Exchange(command)), (Bytes{0x50, 0xC1, 0xFA}));
  // The number picks the damage: 1 loses the control byte, 2 changes the number in the ACK, 3
  // flips one bit of the control byte.
  line.ScriptFault(Fault{FaultKind::ShortReplyDamaged, 1});
  EXPECT_EQ(BytesOf(Exchange(command)), (Bytes{0x50, 0xFA}));
  line.ScriptFault(Fault{FaultKind::ShortReplyDamaged, 2});
  Bytes other = BytesOf(Exchange(command));
  ASSERT_EQ(other.size(), 3u);
  EXPECT_EQ(other[1] & 0xF0, 0xC0);
  EXPECT_NE(other[1], 0xC1) << "an ACK of another TX#";
  line.ScriptFault(Fault{FaultKind::ShortReplyDamaged, 3});
  Bytes flipped = BytesOf(Exchange(command));
  ASSERT_EQ(flipped.size(), 3u);
  EXPECT_EQ(std::popcount(static_cast<unsigned>(flipped[1] ^ 0xC1)), 1);
  EXPECT_EQ(line.Faults().Of(FaultKind::ShortReplyDamaged), 3u);
}

// The master's frame damaged on the wire: the pump answers what it heard,
// and an echoing adapter shows the damage to the master too.
TEST(SimulatedLineHostDamage, ThePumpAnswersTheDamagedFrameByItsOwnRules) {
  for (const bool echo : {false, true}) {
    SimulatedLineSettings settings;
    settings.echo = echo;
    SimulatedLine line(settings);
    // Without a power-up report a clean POLL gets EOT at once, which the last check needs.
    line.AddPump(1, PumpSettings{.reportAtPowerUp = false});
    ASSERT_TRUE(line.Open(line::LineSettings{}));
    const Bytes command = Data(1, 3, {0x01, 0x01, 0x00});
    auto exchange = [&](const Bytes& frame) {
      EXPECT_TRUE(line.Write(frame));
      Bytes got;
      std::array<std::uint8_t, 1> b{};
      while (line.Read(b, milliseconds(30)).count == 1) got.push_back(b[0]);
      return got;
    };
    // The damage leaves address and control alone, so the pump can still answer with the frame's
    // number: 0x50 + 3 = 0x53.
    line.ScriptFault(Fault{FaultKind::HostFrameDamaged, 4});  // a byte under the CRC
    Bytes got = exchange(command);
    if (echo) {
      ASSERT_GE(got.size(), command.size());
      const Bytes echoed(got.begin(), got.begin() + static_cast<long>(command.size()));
      EXPECT_NE(echoed, command);
      EXPECT_EQ(echoed[0], command[0]);
      // The echo comes before the pump's answer and has the length of the command, so removing it
      // lets both rounds share the check below.
      got.erase(got.begin(), got.begin() + static_cast<long>(command.size()));
    }
    EXPECT_EQ(got, (Bytes{0x50, 0x53, 0xFA})) << "NAK: the CRC does not match";

    line.ScriptFault(Fault{FaultKind::HostFrameDamaged, 2});  // the POLL's control byte
    got = exchange(Poll(1));
    // With echo on, the three bytes are the damaged POLL itself coming back.
    EXPECT_EQ(got.size(), echo ? 3u : 0u) << "not a POLL any more: no answer";
    EXPECT_EQ(line.Faults().Of(FaultKind::HostFrameDamaged), 2u);
    EXPECT_EQ(line.Faults().Total(), 2u);
    const Bytes eot{0x50, 0x70, 0xFA};
    EXPECT_EQ(exchange(Poll(1)), echo ? Join(Poll(1), eot) : eot) << "the next POLL is heard";
  }
}

TEST_F(LineRig, ARepeatedCutCutsTheRetransmissionsTheSameWay) {
  // Cut after six bytes and repeat that twice more: three short answers in all, and the fourth is
  // whole.
  line.ScriptFault(Fault{FaultKind::CutRepeated, 6, 2});
  std::vector<Bytes> answers;
  // No ACK is sent between the polls, so the pump offers the same frame each time and the answers
  // can be compared.
  for (int i = 0; i < 4; ++i) answers.push_back(BytesOf(Exchange(Poll(1))));
  EXPECT_EQ(answers[0].size(), 6u);
  EXPECT_EQ(answers[1], answers[0]);
  EXPECT_EQ(answers[2], answers[0]);
  EXPECT_TRUE(ParseReport(answers[3])) << "whole again after the repeats";
  EXPECT_EQ(Bytes(answers[3].begin(), answers[3].begin() + 6), answers[0]);
  EXPECT_EQ(line.Faults().Of(FaultKind::CutRepeated), 3u);
}

TEST_F(LineRig, ScriptedFaultsLastTheirCountThenTheLineIsClean) {
  line.ScriptFault(Fault{FaultKind::NoAnswer}, 2);
  EXPECT_TRUE(Exchange(Poll(1)).empty());
  EXPECT_TRUE(Exchange(Poll(1)).empty());
  EXPECT_TRUE(ParseReport(BytesOf(Exchange(Poll(1)))));
  // An exchange counts even when nothing came back: three polls, two of them unanswered.
  EXPECT_EQ(line.Exchanges(), 3u);
  EXPECT_EQ(line.SimulatedLine::Faults().Total(), 2u);
}

TEST_F(LineRig, LostAcksMakeThePumpSendItsFrameAgain) {
  const Bytes first = BytesOf(Exchange(Poll(1)));
  const std::optional<Report> report = ParseReport(first);
  ASSERT_TRUE(report);
  FaultRates rates;
  // A million per million loses each ACK, so the result does not depend on the seed.
  rates.ackLossPerMillion = 1'000'000;
  line.SetRandomFaults(1, rates);
  ASSERT_TRUE(line.Write(Ack(1, report->tx)));
  EXPECT_EQ(BytesOf(Exchange(Poll(1))), first) << "the pump never heard the ACK";
  EXPECT_EQ(line.Faults().acksLost, 1u);
  // Lost ACKs have their own counter and stay out of the total.
  EXPECT_EQ(line.Faults().Total(), 0u);
  EXPECT_EQ(line.Exchanges(), 2u) << "an ACK is no exchange";
}

TEST(SimulatedLineRandom, TheSameSeedGivesTheSameRun) {
  // Each run builds its own line, so the seed is the only thing that can make two runs differ.
  auto run = [](std::uint64_t seed) {
    SimulatedLine line;
    line.AddPump(1);
    line.AddPump(2);
    EXPECT_TRUE(line.Open(line::LineSettings{}));
    // The rate applies to each of the 16 kinds: 16 x 60'000 = 960'000 per million.
    line.SetRandomFaults(seed, FaultRates::Uniform(60'000));
    Bytes all;
    std::array<std::uint8_t, 16> b{};
    for (int i = 0; i < 300; ++i) {
      EXPECT_TRUE(line.Write(Poll(static_cast<std::uint8_t>(1 + i % 2))));
      for (line::ReadResult r; (r = line.Read(b, milliseconds(30))).count != 0;) {
        all.insert(all.end(), b.begin(), b.begin() + static_cast<long>(r.count));
      }
    }
    return std::make_pair(all, line.Faults());
  };
  const auto [a, faultsA] = run(7);
  const auto [b, faultsB] = run(7);
  const auto [c, faultsC] = run(8);
  EXPECT_EQ(a, b);
  EXPECT_EQ(faultsA.byKind, faultsB.byKind);
  EXPECT_NE(a, c);
  // 300 exchanges at 96 %: every kind shows up.
  for (std::size_t k = 0; k < kFaultKinds; ++k) EXPECT_GT(faultsA.byKind.at(k), 0u) << k;
  // 16 x 70'000 = 1'120'000 is more than a million, so the rates cannot be shares of one exchange
  // and are refused.
  EXPECT_THROW(SimulatedLine().SetRandomFaults(1, FaultRates::Uniform(70'000)),
               std::invalid_argument);
}

TEST(SimulatedLineClock, VirtualSleepMovesTheClockForTheDriversPauses) {
  SimulatedLine line;
  {
    // While this object lives, the driver's Sleep moves the line's clock instead of waiting. The
    // block ends it before the line goes away.
    VirtualSleep sleep(line);
    dartline::Sleep(600);
    dartline::Sleep(20);
    EXPECT_EQ(sleep.Pauses(), 2u);
    EXPECT_EQ(sleep.TotalMilliseconds(), 620u);
  }
  EXPECT_EQ(line.Now(), milliseconds(620));
}

}  // namespace
}  // namespace dartline::sim::testing
