// Replies that once came through as good on a faulty line, replayed through
// the driver and the real line service: each must end as a line fault now.
//   - A pump NAKs a damaged RESET and the NAK is damaged in turn: it loses
//     its middle byte, or reads as the ACK of another frame, or as a NAK
//     with a flipped bit.
//   - A DC1 (filling) with DC3 comes in three bursts 16 ms apart, as USB
//     adapters deliver it, with one bit of the state flipped (04 -> 0C):
//     taken in pieces, a prefix matched the cache and read as idle.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "dartline/frame.hpp"
#include "dartline/line/line_service.hpp"
#include "dartline/rod30.hpp"
#include "fake_transport.hpp"
#include "support/sleep_recorder.hpp"

namespace dartline::line {
namespace {

using testing::Answer;
using testing::Bytes;
using testing::FakeTransport;
using namespace std::chrono_literals;

// DC1 state 4 (filling) and DC3 with nozzle 1 out, from pump 1 under TX# 2;
// `state` goes into the frame after its CRC was computed.
Bytes FillingReport(std::uint8_t state) {
  const std::array<std::uint8_t, 9> transactions{0x01, 0x01, 0x04, 0x03, 0x04,
                                                 0x00, 0x12, 0x34, 0x11};
  FrameBuffer frame{};
  const std::uint8_t n = EncodeDataFrame(0x50, 0x32, transactions, frame);
  Bytes bytes(frame.begin(), frame.begin() + n);
  bytes.at(4) = state;
  return bytes;
}

// The report in three bursts with pauses of 16 ms between them.
Answer InBursts(const Bytes& report) {
  const Micros ct = LineSettings{}.CharacterTime();
  Answer answer;
  Micros at = 1ms;
  const auto end = static_cast<int>(report.size());
  for (const auto& [from, to] : {std::pair{0, 8}, std::pair{8, 13}, std::pair{13, end}}) {
    answer.push_back({at, Bytes(report.begin() + from, report.begin() + to)});
    at += ct * (to - from - 1) + 16ms;
  }
  return answer;
}

struct Case {
  const char* name;
  bool poll;  // PollStatus; otherwise ResetPump with TX# 3
  Answer answer;
  Micros gap;
  std::uint8_t channelState;
  std::uint16_t status;  // PollStatus only
};

TEST(FieldFaults, DamagedRepliesOnceTakenAsGoodAreLineFaults) {
  const Case cases[] = {
      {"NAK of the RESET without its middle byte", false, {{2ms, {0x50, 0xFA}}}, 20ms, 3, 0},
      {"ACK of another TX#", false, {{2ms, {0x50, 0xC0, 0xFA}}}, 20ms, 3, 0},
      {"NAK with a flipped bit", false, {{2ms, {0x50, 0xD3, 0xFA}}}, 20ms, 3, 0},
      {"the RESET's own ACK", false, {{2ms, {0x50, 0xC3, 0xFA}}}, 20ms, 1, 0},
      {"flipped state in bursts, the default gap", true, InBursts(FillingReport(0x0C)), 20ms, 3,
       kStatusUnknown},
      {"flipped state in bursts, a gap shorter than the bursts' pauses", true,
       InBursts(FillingReport(0x0C)), 10ms, 3, kStatusUnknown},
      {"the sound report in bursts", true, InBursts(FillingReport(0x04)), 20ms, 1,
       kStatusFilling + 1},
  };
  dartline::testing::SleepRecorder sleeps;
  for (const Case& c : cases) {
    FakeTransport wire;
    LineOptions options;
    options.gap = c.gap;
    LineService service(options);
    ASSERT_EQ(service.Attach(1, wire), 0);
    ROD30 driver(0, 0, &service);
    driver.SetupChannel(1);
    wire.Queue(c.answer);
    std::uint16_t status = 0;
    if (c.poll) {
      status = driver.PollStatus(1, 1);
    } else {
      driver.TxSeq[1][1] = 3;
      driver.ResetPump(1, 1);
    }
    EXPECT_EQ(driver.ChannelState[1], c.channelState) << c.name;
    if (c.poll) {
      EXPECT_EQ(status, c.status) << c.name;
    }
  }
}

}  // namespace
}  // namespace dartline::line
