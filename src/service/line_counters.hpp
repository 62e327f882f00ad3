// Counters of every line and pump, fed by the line service's trace hook:
// exchanges, retries, NAKs, other rejected replies (CRC, damaged), exchanges
// without an answer, the times a line's device failed or could not be
// opened, and the line's poll cycle time.
//
// OnEvent runs on each line's own thread; the readers (Of, Pump) on any
// thread: every counter is atomic, each written by one line's thread only.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "dartline/indexed.hpp"
#include "dartline/line/line_trace.hpp"

namespace dartline::service {

struct Counts {
  std::uint64_t exchanges = 0, retries = 0, naks = 0, crcErrors = 0, noAnswers = 0;
};

// Into a LineView or PumpView.
template <typename View>
void PutCounts(const Counts& c, View& v) {
  v.exchanges = c.exchanges;
  v.retries = c.retries;
  v.naks = c.naks;
  v.crcErrors = c.crcErrors;
  v.noAnswers = c.noAnswers;
}

class LineCounters final : public line::LineTrace {
 public:
  void OnEvent(const line::TraceEvent& event) override;

  Counts Of(int line) const noexcept;
  Counts Pump(int line, int address) const noexcept;
  std::uint64_t DeviceFailures(int line) const noexcept;
  // The time one round over all of a line's pumps took, last measured.
  void SetCycle(int line, std::chrono::microseconds cycle) noexcept;
  double CycleMs(int line) const noexcept;

 private:
  struct Cell {
    std::atomic<std::uint64_t> exchanges{0}, retries{0}, naks{0}, crcErrors{0}, noAnswers{0};
    Counts Load() const noexcept;
  };
  // A line's counters on cache lines of their own: each line's thread
  // writes them on every exchange.
  struct alignas(kCacheLine) Line {
    Cell total;
    std::array<Cell, 33> pumps;  // by address 1..32; 0 for frames to no pump of ours
    std::atomic<std::uint8_t> awaited{0};
    std::atomic<std::uint64_t> deviceFailures{0};
    std::atomic<std::int64_t> cycleUs{0};
  };
  static bool Valid(int line) noexcept { return line >= 1 && line <= 32; }
  std::array<Line, 33> lines_;
};

}  // namespace dartline::service
