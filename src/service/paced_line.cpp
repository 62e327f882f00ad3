/*
 * Relates the simulation's virtual clock to the steady clock through one pair of readings taken at
 * construction, so waits that run long do not add up from call to call.
 */
#include "paced_line.hpp"

#include <thread>

namespace dartline::service {

PacedLine::PacedLine(sim::SimulatedLine& line)
    : line_(line), start_(std::chrono::steady_clock::now()), origin_(line.Now()) {}

line::Micros PacedLine::Now() const noexcept {
  return origin_ +
         std::chrono::duration_cast<line::Micros>(std::chrono::steady_clock::now() - start_);
}

void PacedLine::CatchUp() noexcept {
  // The simulation only ever moves forward: if it stands at 7 ms when real time is 5 ms, it is
  // left there and real time catches up.
  const line::Micros real = Now();
  if (real > line_.Now()) line_.AdvanceBy(real - line_.Now());
}

void PacedLine::WaitUntil(line::Micros t) const noexcept {
  const line::Micros left = t - Now();
  if (left.count() > 0) std::this_thread::sleep_for(left);
}

line::TransportStatus PacedLine::Open(const line::LineSettings& settings) {
  CatchUp();
  return line_.Open(settings);
}

line::TransportStatus PacedLine::Write(std::span<const std::uint8_t> bytes) {
  CatchUp();
  auto status = line_.Write(bytes);
  WaitUntil(line_.Now());
  return status;
}

line::ReadResult PacedLine::Read(std::span<std::uint8_t> out, line::Micros timeout) {
  CatchUp();
  auto result = line_.Read(out, timeout);
  WaitUntil(line_.Now());
  return result;
}

}  // namespace dartline::service
