// A driver bound to a scripted line, with the pauses recorded, and the pump
// answers the tests script: acknowledgements, refusals, NAKs, data blocks.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "dartline/exceptions.hpp"
#include "dartline/frame.hpp"
#include "dartline/ro30.hpp"
#include "support/scripted_dispatcher.hpp"
#include "support/sleep_recorder.hpp"

namespace dartline::testing {

// The scripted line, with knobs for ACK frames (which expect no reply and so
// take nothing from the script) and for rejected replies left in the buffer.
class PumpLine : public ScriptedDispatcher {
 public:
  std::int32_t ackResult = 0;  // what an ACK's Transact returns
  bool ackThrows = false;
  // A dispatcher that throws outside Transact too: GetLineError, which the
  // driver asks after a Transact that threw.
  bool lineErrorThrows = false;
  // When set, the exchange that expects a reply after rejectAfter others leaves
  // these bytes in the caller's buffer and reports a line fault, as a line
  // service may do with a reply it rejected.
  Bytes rejectedDelivery;
  int rejectAfter = 0;

  std::int32_t Transact(std::uint8_t line, const std::uint8_t* frame, std::uint8_t frameLength,
                        std::uint8_t* reply, std::uint8_t replyMax, std::uint8_t address) override {
    if (replyMax != 0 && !rejectedDelivery.empty() && rejectAfter-- == 0) {
      calls.push_back({Op::Transact, line, replyMax, address, Bytes(frame, frame + frameLength)});
      std::copy(rejectedDelivery.begin(), rejectedDelivery.end(), reply);
      rejectedDelivery.clear();
      status[line] = kLineFault;
      return 0;
    }
    const std::int32_t result =
        ScriptedDispatcher::Transact(line, frame, frameLength, reply, replyMax, address);
    if (replyMax != 0) return result;
    if (ackThrows) throw std::runtime_error("scripted ACK failure");
    return ackResult;
  }
  std::int32_t GetLineError(std::uint8_t line) override {
    if (lineErrorThrows) throw std::runtime_error("scripted line error failure");
    return ScriptedDispatcher::GetLineError(line);
  }
};

inline constexpr std::uint8_t kChannel = 1;
inline constexpr std::uint8_t kPump = 3;
inline constexpr std::uint8_t kAddress = 0x4F + kPump;

// What a pump may answer.
inline Reply Ack() {
  return Reply::AckOfSent();
}
inline Bytes AckOf(std::uint8_t tx) {
  return {kAddress, static_cast<std::uint8_t>(0xC0 + tx), 0xFA};
}
inline Bytes Refusal() {
  return {kAddress, 0x71, 0xFA};  // accepted on the line, but no acknowledgement
}
inline Bytes Nak() {
  return {kAddress, 0x51, 0xFA};  // the line reports a fault
}
inline Bytes Eot() {
  return {kAddress, 0x70, 0xFA};
}
inline Bytes Data(const Bytes& transactions, std::uint8_t tx = 5) {
  Bytes frame(255);
  const std::uint8_t n =
      EncodeDataFrame(kAddress, static_cast<std::uint8_t>(0x30 + tx), transactions, frame);
  frame.resize(n);
  return frame;
}
inline Bytes Dc1(std::uint8_t state) {
  return {0x01, 0x01, state};
}
inline Bytes Dc3(std::uint8_t nozio) {
  return {0x03, 0x04, 0x00, 0x12, 0x34, nozio};
}
inline Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class PumpTest : public ::testing::Test {
 protected:
  void Answer(const Reply& reply) { port.Queue(reply); }
  void Answer(std::initializer_list<Reply> replies) {
    for (const Reply& r : replies) Answer(r);
  }
  void NoAnswer() { port.Queue(Reply::Silence()); }

  // Every frame sent, as the test reads it: "POLL", "ACK Cn", or the
  // transaction bytes of a DATA frame.
  std::vector<std::string> Line() const {
    std::vector<std::string> out;
    for (Bytes frame : port.Frames()) {
      if (frame.size() == 3 && frame[1] == kPollControl) {
        out.push_back("POLL");
      } else if (frame.size() == 3) {
        out.push_back("ACK " + Hex({frame[1]}));
      } else {
        const std::size_t n = RemoveStuffing(frame, frame.size());
        out.push_back(Hex(Bytes(frame.begin() + 2, frame.begin() + static_cast<long>(n) - 4)));
      }
    }
    return out;
  }
  // The control byte of every DATA frame sent, in order.
  std::vector<int> DataControls() const {
    std::vector<int> out;
    for (const Bytes& frame : port.Frames())
      if (frame.size() > 3) out.push_back(frame[1]);
    return out;
  }
  std::uint8_t& State() { return driver->ChannelState[kChannel]; }
  PumpStateEntry& Pump() { return driver->PumpState[kChannel][kPump]; }

  PumpLine port;
  SleepRecorder sleeps;
  std::unique_ptr<ROD30> driver{GetRO30(0, 0, &port)};
};

// Runs f, which must raise ESerialIO with exactly this message.
template <typename F>
void ExpectSerialIO(F&& f, std::string_view message) {
  try {
    f();
    ADD_FAILURE() << "no ESerialIO raised";
  } catch (const ESerialIO& e) {
    EXPECT_EQ(std::string_view(e.what()), message);
  }
}

}  // namespace dartline::testing
