// A recorded run of the exchanges of some operations: every frame the
// master wrote and the reply bytes that came back after it, so the same
// operations can be replayed later without the simulator beneath them.
#pragma once

#include <cstdint>
#include <vector>

#include "dartline/line/forwarding_transport.hpp"

namespace dartline::bench {

struct ScriptStep {
  std::vector<std::uint8_t> frame;
  std::vector<std::uint8_t> reply;  // empty: nothing came back
};

using ExchangeScript = std::vector<ScriptStep>;

// Passes everything to another transport and records each Write with the
// bytes read after it. Records only while `recording` is set.
class RecordingTransport final : public line::ForwardingTransport {
 public:
  using ForwardingTransport::ForwardingTransport;

  bool recording = false;
  ExchangeScript script;

  line::TransportStatus Write(std::span<const std::uint8_t> bytes) override;
  line::ReadResult Read(std::span<std::uint8_t> out, line::Micros timeout) override;
  line::ReadResult ReadAtLeast(std::span<std::uint8_t> out, std::size_t want,
                               line::Micros timeout) override;

 private:
  line::ReadResult Record(std::span<const std::uint8_t> out, line::ReadResult result);
};

}  // namespace dartline::bench
