// WireTally: counts what a line service put on the wire and took off it
// (frames out, accepted replies, their bytes), from its trace, so that a run
// can be set against the time those bytes need at the line's baud rate.
#pragma once

#include <chrono>
#include <cstdint>

#include "dartline/line/line_trace.hpp"

namespace dartline::bench {

struct WireCounts {
  std::uint64_t frames = 0;
  std::uint64_t frameBytes = 0;
  std::uint64_t replies = 0;  // accepted ones
  std::uint64_t replyBytes = 0;
  std::uint64_t anomalies = 0;  // rejected or incomplete replies, no answer, transport failures

  WireCounts& operator+=(const WireCounts& o) noexcept {
    frames += o.frames;
    frameBytes += o.frameBytes;
    replies += o.replies;
    replyBytes += o.replyBytes;
    anomalies += o.anomalies;
    return *this;
  }

  // The wire's own time for these exchanges: every character at
  // bitsPerCharacter / baud, and the pump's answer time before each reply.
  std::chrono::duration<double> WireTime(double baud, double bitsPerCharacter,
                                         std::chrono::duration<double> answerTime) const {
    const double characters = static_cast<double>(frameBytes + replyBytes);
    return std::chrono::duration<double>(characters * bitsPerCharacter / baud) +
           answerTime * static_cast<double>(replies);
  }
};

class WireTally final : public line::LineTrace {
 public:
  void OnEvent(const line::TraceEvent& event) override;
  const WireCounts& Counts() const noexcept { return counts_; }
  void Reset() noexcept { counts_ = {}; }

 private:
  WireCounts counts_;
};

}  // namespace dartline::bench
