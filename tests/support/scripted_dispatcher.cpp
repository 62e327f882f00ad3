/*
 * Logs each overridden call in one list, and the setters also store their value in a table indexed
 * by line, so a test can see both what was asked and what it left behind. Transact takes the front
 * scripted reply when replyMax is above 0 and feeds its bytes to a Reception, whose callback runs
 * through Record into the check stored for that line. SetReplyCheck therefore comes before a
 * Transact whose bytes are to be judged. The query methods copy entries out of the log and leave
 * it unchanged.
 */
#include "support/scripted_dispatcher.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "dartline/frame.hpp"
#include "dartline/line/reception.hpp"

namespace dartline::testing {

std::vector<Bytes> ScriptedDispatcher::Frames() const {
  std::vector<Bytes> out;
  for (const Call& c : calls)
    if (c.op == Op::Transact) out.push_back(c.frame);
  return out;
}

std::vector<Bytes> ScriptedDispatcher::DataTransactions() const {
  std::vector<Bytes> out;
  for (Bytes frame : Frames()) {
    // A three-byte poll such as 50 20 FA carries no transaction, and the end offset below would
    // fall before the start.
    if (frame.size() <= 3) continue;
    // Works on the loop's own copy, so the log keeps the stuffed bytes; n is the length left.
    const std::size_t n = RemoveStuffing(frame, frame.size());
    // 50 31 01 01 D8 9E FA 03 FA has n = 9, so offsets 2 to 4 remain: 01 01 D8.
    out.emplace_back(frame.begin() + 2, frame.begin() + static_cast<long>(n) - 4);
  }
  return out;
}

std::vector<Call> ScriptedDispatcher::CallsOf(Op op) const {
  std::vector<Call> out;
  std::copy_if(calls.begin(), calls.end(), std::back_inserter(out),
               [op](const Call& c) { return c.op == op; });
  return out;
}

std::int32_t ScriptedDispatcher::GetLineError(std::uint8_t line) {
  calls.push_back({Op::GetLineError, line});
  // An override of 0 or more answers for every line and leaves the table as it is.
  return lineErrorOverride >= 0 ? lineErrorOverride : error[line];
}

void ScriptedDispatcher::SetLineError(std::uint8_t line, std::int32_t code) {
  calls.push_back({Op::SetLineError, line, code});
  error[line] = code;
}

void ScriptedDispatcher::SetLineStatus(std::uint8_t line, std::uint8_t value) {
  calls.push_back({Op::SetLineStatus, line, value});
  status[line] = value;
}

std::uint8_t ScriptedDispatcher::GetLineStatus(std::uint8_t line) {
  calls.push_back({Op::GetLineStatus, line});
  return status[line];
}

std::int32_t ScriptedDispatcher::Transact(std::uint8_t line, const std::uint8_t* frame,
                                          std::uint8_t frameLength, std::uint8_t* reply,
                                          std::uint8_t replyMax, std::uint8_t address) {
  // Logged before any outcome is chosen, so a frame whose reply throws or never comes still
  // appears as sent.
  calls.push_back({Op::Transact, line, replyMax, address, Bytes(frame, frame + frameLength)});
  checkCounts.clear();
  if (replyMax == 0) return 0;
  // An exhausted queue behaves like scripted silence.
  if (replies_.empty()) {
    error[line] = kNoAnswer;
    return kNoAnswer;
  }
  Reply script = std::move(replies_.front());
  // Removed before it is acted on, so a throwing or failing reply is used up too.
  replies_.pop_front();
  if (script.raise) throw std::runtime_error("scripted failure inside Transact");
  // Unlike silence, this leaves the line error untouched.
  if (script.failure != 0) return script.failure;
  if (script.silent) {
    error[line] = kNoAnswer;
    return kNoAnswer;
  }
  // Built here because the TX# comes from the control byte just sent; the frame needs at least two
  // bytes.
  if (script.ackOfSent) {
    script.chunks = {{address, static_cast<std::uint8_t>(kAckControl | TxSeqOf(frame[1])), kSf}};
  }

  // A receive buffer of exactly replyMax + 1 bytes: the smallest the rule
  // allows. The check is called by the line service's own rule.
  Bytes rx(replyMax + 1u, 0xEE);
  line::Reception reception;
  reception.Start(line, RecordingCheck(), rx, replyMax, address);
  for (const Bytes& chunk : script.chunks) {
    for (std::uint8_t b : chunk) {
      // The first acceptance ends the call, so later bytes and chunks are dropped; reply is
      // written only on acceptance.
      if (reception.Take(b) == line::Reception::Verdict::Accepted) {
        const auto accepted = reception.Reply();
        std::copy(accepted.begin(), accepted.end(), reply);
        return 0;
      }
    }
    // The end of a chunk stands for a gap.
    if (reception.Gap() == line::Reception::Verdict::Accepted) {
      const auto accepted = reception.Reply();
      std::copy(accepted.begin(), accepted.end(), reply);
      return 0;
    }
  }
  if (!reception.Begun()) {
    error[line] = kNoAnswer;
    return kNoAnswer;
  }
  return 0;  // rejected bytes: the status the check reported stands
}

ReplyCheck ScriptedDispatcher::RecordingCheck() {
  return ReplyCheck::Bind<&ScriptedDispatcher::Record>(*this);
}

bool ScriptedDispatcher::Record(std::uint8_t line, std::uint8_t* bytes, int highIndex,
                                std::uint8_t& count, std::int32_t extra) {
  // Recorded before the check runs, because count is passed by reference and the check may change
  // it.
  checkCounts.push_back(count);
  return checks[line](line, bytes, highIndex, count, extra);
}

std::int32_t ScriptedDispatcher::ConfigureLine(std::uint8_t line, std::int32_t mode,
                                               std::int32_t baud) {
  calls.push_back({Op::ConfigureLine, line, mode, baud});
  return 0;
}

void ScriptedDispatcher::SetReplyCheck(std::uint8_t line, ReplyCheck check) {
  calls.push_back({Op::SetReplyCheck, line});
  checks[line] = check;
}

void ScriptedDispatcher::SetLineInit(std::uint8_t line, LineInit init) {
  calls.push_back({Op::SetLineInit, line});
  inits[line] = init;
}

std::string Hex(const Bytes& bytes) {
  std::string out;
  // Room for a space, two digits and the terminator.
  char buf[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
    out += buf;
  }
  return out;
}

}  // namespace dartline::testing
