/*
 * Sorts trace events by kind into running totals: frames and accepted replies add their byte
 * sizes, any other kind adds one anomaly.
 */
#include "wire_tally.hpp"

namespace dartline::bench {

void WireTally::OnEvent(const line::TraceEvent& event) {
  switch (event.kind) {
    case line::TraceKind::FrameOut:
      ++counts_.frames;
      counts_.frameBytes += event.bytes.size();
      break;
    case line::TraceKind::ReplyAccepted:
      ++counts_.replies;
      counts_.replyBytes += event.bytes.size();
      break;
    default:
      ++counts_.anomalies;
      break;
  }
}

}  // namespace dartline::bench
