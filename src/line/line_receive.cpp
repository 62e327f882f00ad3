// Collecting one reply and handing it to the reply check by the dispatcher
// rule: at an unstuffed SF, at replyMax bytes, after a gap mid-reply.
#include <algorithm>

#include "dartline/frame.hpp"
#include "dartline/line/line_service.hpp"

namespace dartline::line {

LineService::Outcome LineService::Receive(std::uint8_t line, Line& l, std::uint8_t replyMax,
                                          std::uint8_t address, std::uint8_t attempt,
                                          std::uint8_t& accepted) {
  Transport& transport = *l.transport;
  const Micros gap = l.options.GapFor(l.settings);
  const Micros silence = l.options.responseDeadline;
  const Micros left = transport.Now();
  const Micros limit = left + l.options.LimitFor(l.settings, replyMax);
  const std::size_t capacity = replyMax + 1u;  // the check may add one byte

  Micros lastByte = left;
  Micros silentUntil = left + silence;
  std::size_t received = 0;  // bytes of the current reply in rx
  std::size_t rawCount = 0;  // the same bytes, as received
  bool unchecked = false;    // bytes came since the check last saw the reply
  bool dropping = false;     // the rest of an overlong reply, until a gap
  bool begun = false;        // a reply from the awaited address began

  auto traceReply = [&](TraceKind kind) {
    Trace(line, kind, attempt, transport.Now(),
          std::span<const std::uint8_t>(l.raw).first(rawCount));
  };
  auto check = [&]() {
    unchecked = false;
    auto count = static_cast<std::uint8_t>(received);
    const bool ok = l.check(line, l.rx.data(), replyMax, count, 0);
    if (ok) {
      accepted = static_cast<std::uint8_t>(std::min<std::size_t>(count, capacity));
      traceReply(TraceKind::ReplyAccepted);
    } else {
      received = std::min<std::size_t>(count, received);
    }
    return ok;
  };

  for (;;) {
    const Micros now = transport.Now();
    if (unchecked && now >= lastByte + gap) {  // the line fell quiet mid-reply
      if (check()) return Outcome::Accepted;
      continue;
    }
    if (dropping && now >= lastByte + gap) dropping = false;
    const Micros end = std::min(silentUntil, limit);
    if (now >= end) break;
    const Micros until = unchecked || dropping ? std::min(end, lastByte + gap) : end;

    ReadResult got = transport.Read(l.scratch, until - now);
    if (!got.status) {
      l.transportStatus = std::move(got.status);
      return Outcome::Failed;
    }
    if (got.count == 0) {
      // A wait that returns at once with the clock standing would never end.
      if (transport.Now() == now) break;
      continue;
    }
    lastByte = transport.Now();
    silentUntil = lastByte + silence;
    const auto bytes =
        std::span<const std::uint8_t>(l.scratch).first(std::min(got.count, l.scratch.size()));
    for (const std::uint8_t b : bytes) {
      if (dropping) continue;
      if (received == 0 && b != address) continue;  // noise before a reply
      if (received == 0) rawCount = 0;
      begun = true;
      l.rx.at(received++) = b;
      if (rawCount < l.raw.size()) l.raw.at(rawCount++) = b;
      unchecked = true;
      const bool stopFlag = b == kSf && !(received >= 2 && l.rx.at(received - 2) == kDle);
      if (!stopFlag && received < replyMax) continue;
      if (check()) return Outcome::Accepted;
      traceReply(TraceKind::ReplyRejected);
      // An SF ends a frame: what follows is a new reply. At replyMax the reply
      // was longer than allowed: its rest is not a reply of its own.
      dropping = !stopFlag;
      received = 0;
      rawCount = 0;
    }
  }
  // Bytes still coming at the attempt's limit are no finished reply: the check
  // is not called on a prefix while the line is busy.
  if (!begun) {
    Trace(line, TraceKind::NoAnswer, attempt, transport.Now(), {});
    return Outcome::NoAnswer;
  }
  if (received > 0) traceReply(TraceKind::ReplyIncomplete);
  return Outcome::Rejected;
}

}  // namespace dartline::line
