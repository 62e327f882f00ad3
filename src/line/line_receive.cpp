// Listening for one reply: the echo of our frame first when the adapter
// echoes, then the reply's bytes into the reply check by the Reception rule,
// within the attempt's limits of silence, time and bytes.
#include <algorithm>

#include "dartline/line/line_service.hpp"
#include "frame_rest.hpp"

namespace dartline::line {
namespace {

// The fewest bytes that can move the reception on: the rest of the echo and
// of the shortest frame the reply can still be. A transport may wait for them
// at once (within the gap, so a pause mid-reply is still seen).
std::size_t Wanted(const Reception& reception, std::size_t echoLeft, std::uint8_t replyMax) {
  if (reception.Ended()) return 1;
  if (replyMax == 0) return std::max<std::size_t>(echoLeft, 1);
  const std::size_t received = reception.Received();
  const std::size_t frame =
      FrameRest(received > 0 ? reception.Raw() : std::span<const std::uint8_t>{});
  const std::size_t room = replyMax > received ? replyMax - received : 1;
  return echoLeft + std::min(frame, room);
}

}  // namespace

LineService::Outcome LineService::Receive(std::uint8_t line, Line& l,
                                          std::span<const std::uint8_t> echo, std::uint8_t replyMax,
                                          std::uint8_t address, std::uint8_t attempt) {
  Transport& transport = *l.transport;
  const Micros gap = l.options.GapFor(l.settings);
  // Once bytes come, silence ends the attempt only after the gap has had its turn.
  const Micros silence = std::max(l.options.responseDeadline, gap);
  const Micros left = transport.Now();
  const Micros limit = left + l.options.LimitFor(l.settings, replyMax);
  std::uint64_t bytesLeft = l.options.ByteLimitFor(l.settings, replyMax) + echo.size();

  Reception& reception = l.reception;
  reception.Start(line, l.check, l.rx, replyMax, address);  // replyMax 0: only the echo
  reception.SkipCopiesOf(std::span<const std::uint8_t>(l.sent).first(l.sentLength),
                         std::span<const std::uint8_t>(l.sentBefore).first(l.sentBeforeLength));
  Micros lastByte = left;
  Micros silentUntil = left + l.options.responseDeadline;
  std::size_t echoed = 0;
  bool collided = false;

  auto traceReply = [&](TraceKind kind) { Trace(line, kind, attempt, transport, reception.Raw()); };
  // The attempt is over once the line has been quiet for a gap after it ended.
  auto ended = [&] { return collided || reception.Ended(); };

  for (;;) {
    const Micros now = transport.Now();
    if (reception.Pending() && now >= lastByte + gap) {  // the line fell quiet mid-reply
      const Reception::Verdict v = reception.Gap();
      if (v == Reception::Verdict::Accepted) {
        traceReply(TraceKind::ReplyAccepted);
        return Outcome::Accepted;
      }
      if (v == Reception::Verdict::Over) traceReply(TraceKind::ReplyRejected);
      continue;
    }
    if (ended() && now >= lastByte + gap) break;  // the rest has been drained
    const Micros end = std::min(silentUntil, limit);
    if (now >= end || bytesLeft == 0) break;
    const bool waitingForGap = reception.Pending() || ended();
    const Micros until = waitingForGap ? std::min(end, lastByte + gap) : end;

    const std::size_t room =
        static_cast<std::size_t>(std::min<std::uint64_t>(bytesLeft, l.scratch.size()));
    ReadResult got =
        transport.ReadAtLeast(std::span<std::uint8_t>(l.scratch).first(room),
                              Wanted(reception, echo.size() - echoed, replyMax), until - now);
    if (!got.status) {
      l.transportStatus = std::move(got.status);
      return Outcome::Failed;
    }
    if (got.count == 0) {
      // A wait that returns at once with the clock standing would never end.
      if (transport.Now() == now) break;
      continue;
    }
    const std::size_t count = std::min(got.count, room);
    bytesLeft -= count;
    for (const std::uint8_t b : std::span<const std::uint8_t>(l.scratch).first(count)) {
      if (ended()) break;  // drained: nothing after the end is looked at
      if (echoed < echo.size()) {
        if (b != echo[echoed]) collided = true;
        l.echoed.at(echoed++) = b;
        if (replyMax == 0 && echoed == echo.size() && !collided) return Outcome::Accepted;
        continue;
      }
      const Reception::Verdict v = reception.Take(b);
      if (v == Reception::Verdict::Accepted) {
        traceReply(TraceKind::ReplyAccepted);
        return Outcome::Accepted;
      }
      if (v != Reception::Verdict::None) traceReply(TraceKind::ReplyRejected);
    }
    // Read after the bytes are taken in: a reply's last byte goes on to the
    // next frame without a clock read.
    lastByte = transport.Now();
    silentUntil = lastByte + silence;
  }
  if (collided || echoed < echo.size()) {
    Trace(line, TraceKind::Collision, attempt, transport,
          std::span<const std::uint8_t>(l.echoed).first(echoed));
    return Outcome::Collision;
  }
  if (!reception.Begun()) {
    Trace(line, TraceKind::NoAnswer, attempt, transport, {});
    return Outcome::NoAnswer;
  }
  // Bytes still coming at the attempt's limit are no finished reply: the
  // check is not called on a prefix while the line is busy.
  if (reception.Received() > 0 && !reception.Ended()) traceReply(TraceKind::ReplyIncomplete);
  return Outcome::Rejected;
}

}  // namespace dartline::line
