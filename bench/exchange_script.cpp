/*
 * Copies the traffic that passes through a transport into a script. Write opens a new step before
 * it forwards the frame, and both reads hand their result to Record, which adds the bytes to the
 * newest step and returns the result unchanged.
 */
#include "exchange_script.hpp"

namespace dartline::bench {

line::TransportStatus RecordingTransport::Write(std::span<const std::uint8_t> bytes) {
  if (recording) script.push_back({{bytes.begin(), bytes.end()}, {}});
  return ForwardingTransport::Write(bytes);
}

line::ReadResult RecordingTransport::Read(std::span<std::uint8_t> out, line::Micros timeout) {
  return Record(out, ForwardingTransport::Read(out, timeout));
}

line::ReadResult RecordingTransport::ReadAtLeast(std::span<std::uint8_t> out, std::size_t want,
                                                 line::Micros timeout) {
  return Record(out, ForwardingTransport::ReadAtLeast(out, want, timeout));
}

line::ReadResult RecordingTransport::Record(std::span<const std::uint8_t> out,
                                            line::ReadResult result) {
  // Bytes read before the first recorded Write have no step to join and are left out.
  if (recording && !script.empty() && result.count > 0) {
    auto& reply = script.back().reply;
    reply.insert(reply.end(), out.begin(), out.begin() + static_cast<long>(result.count));
  }
  return result;
}

}  // namespace dartline::bench
