// The line service's trace hook: every frame out and every reply in, with the
// transport's timestamp, for tools to show.
#pragma once

#include <cstdint>
#include <span>

#include "dartline/line/transport.hpp"

namespace dartline::line {

enum class TraceKind : std::uint8_t {
  FrameOut,         // bytes: the frame as written; at: when it had left
  ReplyAccepted,    // bytes: the reply as received (before the check changed it)
  ReplyRejected,    // a reply that the check refused (NAK, CRC, too long, cut)
  ReplyIncomplete,  // a reply that had begun when the exchange ended
  NoAnswer,         // no reply began; bytes empty
  Collision,        // bytes: what came back in place of our frame's echo
  TransportFailed,  // code: the failure code; bytes empty
};

struct TraceEvent {
  std::uint8_t line = 0;
  TraceKind kind = TraceKind::FrameOut;
  std::uint8_t attempt = 0;             // 0 for the first sending of a frame, 1.. for retries
  Micros at{0};                         // Transport::Now() when it happened
  std::span<const std::uint8_t> bytes;  // valid only during the call
  std::int32_t code = 0;                // failure code, TransportFailed only
};

// Called on the thread that runs Transact, synchronously. It must not throw
// and must not call back into the line service.
class LineTrace {
 public:
  virtual ~LineTrace() = default;
  virtual void OnEvent(const TraceEvent& event) = 0;
};

}  // namespace dartline::line
