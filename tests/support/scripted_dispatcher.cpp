#include "support/scripted_dispatcher.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "dartline/frame.hpp"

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
    if (frame.size() <= 3) continue;
    const std::size_t n = RemoveStuffing(frame, frame.size());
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
  calls.push_back({Op::Transact, line, replyMax, address, Bytes(frame, frame + frameLength)});
  checkCounts.clear();
  if (replyMax == 0) return 0;
  if (replies_.empty()) {
    error[line] = kNoAnswer;
    return kNoAnswer;
  }
  Reply script = std::move(replies_.front());
  replies_.pop_front();
  if (script.raise) throw std::runtime_error("scripted failure inside Transact");
  if (script.failure != 0) return script.failure;
  if (script.silent) {
    error[line] = kNoAnswer;
    return kNoAnswer;
  }
  if (script.ackOfSent) {
    script.chunks = {{address, static_cast<std::uint8_t>(kAckControl | (frame[1] & 0x0F)), kSf}};
  }

  // A receive buffer of exactly replyMax + 1 bytes: the smallest the rule allows.
  Bytes rx(replyMax + 1u, 0xEE);
  std::size_t received = 0;
  bool any = false;
  auto check = [&]() {
    auto count = static_cast<std::uint8_t>(received);
    checkCounts.push_back(count);
    const bool accepted = checks[line](line, rx.data(), replyMax, count, 0);
    received = count;
    return accepted;
  };
  for (const Bytes& chunk : script.chunks) {
    bool checkedAtEnd = false;
    for (std::uint8_t b : chunk) {
      if (received >= replyMax) break;
      rx[received++] = b;
      any = true;
      checkedAtEnd = false;
      const bool stopFlag = b == kSf && !(received >= 2 && rx[received - 2] == kDle);
      if (stopFlag || received == replyMax) {
        checkedAtEnd = true;
        if (check()) {
          std::copy_n(rx.begin(), received, reply);
          return 0;
        }
      }
    }
    if (!checkedAtEnd && received > 0) {  // the gap
      if (check()) {
        std::copy_n(rx.begin(), received, reply);
        return 0;
      }
    }
  }
  if (!any) {
    error[line] = kNoAnswer;
    return kNoAnswer;
  }
  return 0;  // rejected bytes: the status the check reported stands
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
  char buf[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
    out += buf;
  }
  return out;
}

}  // namespace dartline::testing
