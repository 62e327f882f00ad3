#include "exchange_script.hpp"

namespace dartline::bench {

line::TransportStatus RecordingTransport::Open(const line::LineSettings& settings) {
  return inner_.Open(settings);
}

void RecordingTransport::Close() noexcept {
  inner_.Close();
}

bool RecordingTransport::IsOpen() const noexcept {
  return inner_.IsOpen();
}

line::TransportStatus RecordingTransport::Write(std::span<const std::uint8_t> bytes) {
  if (recording) script.push_back({{bytes.begin(), bytes.end()}, {}});
  return inner_.Write(bytes);
}

line::ReadResult RecordingTransport::Read(std::span<std::uint8_t> out, line::Micros timeout) {
  line::ReadResult result = inner_.Read(out, timeout);
  if (recording && !script.empty() && result.count > 0) {
    auto& reply = script.back().reply;
    reply.insert(reply.end(), out.begin(), out.begin() + static_cast<long>(result.count));
  }
  return result;
}

void RecordingTransport::Discard() noexcept {
  inner_.Discard();
}

line::Micros RecordingTransport::Now() const noexcept {
  return inner_.Now();
}

}  // namespace dartline::bench
