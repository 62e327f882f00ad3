// A simulated line whose virtual clock follows the real one, so the embedded
// forecourt runs at the speed of its wire: a frame takes its wire time, a pump
// its answer time, a filling its minutes.
//
// Every call first lets the simulation catch up with real time, then waits for
// real until the time the simulation reached (a frame's wire time, a reply's
// arrival). Now() is real time. One thread, as any transport.
#pragma once

#include <chrono>

#include "dartline/line/transport.hpp"
#include "dartline/sim/line.hpp"

namespace dartline::service {

class PacedLine final : public line::Transport {
 public:
  explicit PacedLine(sim::SimulatedLine& line);

  line::TransportStatus Open(const line::LineSettings& settings) override;
  void Close() noexcept override { line_.Close(); }
  bool IsOpen() const noexcept override { return line_.IsOpen(); }
  line::TransportStatus Write(std::span<const std::uint8_t> bytes) override;
  line::ReadResult Read(std::span<std::uint8_t> out, line::Micros timeout) override;
  void Discard() noexcept override { line_.Discard(); }
  line::Micros Now() const noexcept override;

 private:
  void CatchUp() noexcept;
  void WaitUntil(line::Micros t) const noexcept;

  sim::SimulatedLine& line_;
  std::chrono::steady_clock::time_point start_;
  line::Micros origin_;
};

}  // namespace dartline::service
