// A recorded run of the exchanges of some operations: every frame the
// master wrote and the reply bytes that came back after it, so the same
// operations can be replayed later without the simulator beneath them.
#pragma once

#include <cstdint>
#include <vector>

#include "dartline/line/transport.hpp"

namespace dartline::bench {

struct ScriptStep {
  std::vector<std::uint8_t> frame;
  std::vector<std::uint8_t> reply;  // empty: nothing came back
};

using ExchangeScript = std::vector<ScriptStep>;

// Passes everything to another transport and records each Write with the
// bytes read after it. Records only while `recording` is set.
class RecordingTransport final : public line::Transport {
 public:
  explicit RecordingTransport(line::Transport& inner) : inner_(inner) {}

  bool recording = false;
  ExchangeScript script;

  line::TransportStatus Open(const line::LineSettings& settings) override;
  void Close() noexcept override;
  bool IsOpen() const noexcept override;
  line::TransportStatus Write(std::span<const std::uint8_t> bytes) override;
  line::ReadResult Read(std::span<std::uint8_t> out, line::Micros timeout) override;
  void Discard() noexcept override;
  line::Micros Now() const noexcept override;

 private:
  line::Transport& inner_;
};

}  // namespace dartline::bench
