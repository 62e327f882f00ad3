// A port dispatcher for tests: records every call in order and delivers
// scripted reply bytes into the registered reply check through the line
// service's own Reception (the end of each chunk stands for an
// inter-character gap), returning what the check decided.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

#include "dartline/port_dispatcher.hpp"

namespace dartline::testing {

using Bytes = std::vector<std::uint8_t>;

// What the line brings back for one Transact that expects a reply.
struct Reply {
  Reply() = default;
  Reply(Bytes bytes) { chunks.push_back(std::move(bytes)); }  // NOLINT: one piece

  std::vector<Bytes> chunks;  // each chunk is followed by a gap
  bool silent = false;        // no byte at all before the deadline
  bool raise = false;         // Transact throws
  std::int32_t failure = 0;   // Transact returns this code without delivering
  bool ackOfSent = false;     // the pump acknowledges the TX# of the frame it got

  static Reply Of(std::initializer_list<std::uint8_t> bytes) { return Reply(Bytes(bytes)); }
  static Reply Of(Bytes bytes) { return Reply(std::move(bytes)); }
  static Reply InChunks(std::vector<Bytes> chunks) {
    Reply r;
    r.chunks = std::move(chunks);
    return r;
  }
  static Reply Silence() {
    Reply r;
    r.silent = true;
    return r;
  }
  static Reply Throws() {
    Reply r;
    r.raise = true;
    return r;
  }
  static Reply Fails(std::int32_t code) {
    Reply r;
    r.failure = code;
    return r;
  }
  // ADR, ACK + the TX# of the DATA frame sent, SF.
  static Reply AckOfSent() {
    Reply r;
    r.ackOfSent = true;
    return r;
  }
};

enum class Op {
  GetLineError,
  SetLineError,
  SetLineStatus,
  GetLineStatus,
  Transact,
  ConfigureLine,
  SetReplyCheck,
  SetLineInit,
};

struct Call {
  Call(Op o, std::uint8_t l, std::int32_t x = 0, std::int32_t y = 0, Bytes f = {})
      : op(o), line(l), a(x), b(y), frame(std::move(f)) {}
  Op op;
  std::uint8_t line;
  std::int32_t a = 0;  // code, status, mode, replyMax
  std::int32_t b = 0;  // baud, address
  Bytes frame;         // Transact only
};

class ScriptedDispatcher : public PortDispatcher {
 public:
  static constexpr std::int32_t kNoAnswer = 1001;  // Transact result and line error on silence

  // Replies are taken in order by each Transact whose replyMax is above 0.
  void Queue(Reply reply) { replies_.push_back(std::move(reply)); }
  void Queue(std::initializer_list<std::uint8_t> bytes) { Queue(Reply::Of(bytes)); }
  std::size_t Pending() const { return replies_.size(); }

  // Every frame sent, in order, and the ones with replyMax > 0.
  std::vector<Bytes> Frames() const;
  // The transaction bytes of every DATA frame sent (ADR, CTRL, CRC, ETX, SF and
  // stuffing removed), in order.
  std::vector<Bytes> DataTransactions() const;
  std::vector<Call> CallsOf(Op op) const;

  std::vector<Call> calls;
  std::array<std::uint8_t, 256> status{};
  std::array<std::int32_t, 256> error{};
  std::array<ReplyCheck, 256> checks{};
  std::array<LineInit, 256> inits{};
  std::int32_t lineErrorOverride = -1;  // >= 0: GetLineError answers this
  std::vector<int> checkCounts;         // byte counts the check was called with, last Transact

  std::int32_t GetLineError(std::uint8_t line) override;
  void SetLineError(std::uint8_t line, std::int32_t code) override;
  void SetLineStatus(std::uint8_t line, std::uint8_t status) override;
  std::uint8_t GetLineStatus(std::uint8_t line) override;
  std::int32_t Transact(std::uint8_t line, const std::uint8_t* frame, std::uint8_t frameLength,
                        std::uint8_t* reply, std::uint8_t replyMax, std::uint8_t address) override;
  std::int32_t ConfigureLine(std::uint8_t line, std::int32_t mode, std::int32_t baud) override;
  void SetReplyCheck(std::uint8_t line, ReplyCheck check) override;
  void SetLineInit(std::uint8_t line, LineInit init) override;

 private:
  // The registered check, with the counts it is called with recorded.
  ReplyCheck RecordingCheck();
  bool Record(std::uint8_t line, std::uint8_t* bytes, int highIndex, std::uint8_t& count,
              std::int32_t extra);

  std::deque<Reply> replies_;
};

// Hex text of bytes, "50 20 FA", for readable assertion messages.
std::string Hex(const Bytes& bytes);

}  // namespace dartline::testing
