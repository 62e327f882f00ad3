// PacedPumps: simulated pumps on one side of a pseudo-terminal pair, with
// the pacing of a 9600 baud line that a pseudo-terminal does not have.
//
// A thread reads the master's bytes from the pty and hands them to a
// simulated line whose clock is held to real time: a frame's bytes take
// their character time each from the moment they were read, the pump
// answers after its response delay, and every byte of the answer is written
// at the moment its last bit would arrive on a real line. So the master side
// sees a line no faster than the wire. Lateness of those writes (the
// thread's own scheduling) is measured and reported, since it shows up as
// dead time of the master.
//
// Linux only (openpty). Construction throws std::runtime_error when no pty
// can be had.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "dartline/sim/line.hpp"

namespace dartline::bench {

struct PacingStats {
  std::uint64_t answers = 0;
  std::uint64_t bytesWritten = 0;
  std::chrono::microseconds lateTotal{0};  // summed over the last byte of every answer
  std::chrono::microseconds lateMax{0};
};

// Bytes both ways and answers so far; may be read while the pumps run.
struct Traffic {
  std::uint64_t bytesIn = 0;  // the master's frames
  std::uint64_t bytesOut = 0;
  std::uint64_t answers = 0;
};

class PacedPumps {
 public:
  PacedPumps(int pumps, const sim::PumpSettings& settings);
  ~PacedPumps();
  PacedPumps(const PacedPumps&) = delete;
  PacedPumps& operator=(const PacedPumps&) = delete;

  // The device the master opens.
  const std::string& Device() const noexcept { return device_; }

  void Start();
  void Stop();
  // Valid after Stop.
  const PacingStats& Stats() const noexcept { return stats_; }
  void ResetStats() noexcept;  // only while stopped
  Traffic Totals() const noexcept {
    return {bytesIn_.load(), bytesOut_.load(), answersTotal_.load()};
  }

 private:
  using Clock = std::chrono::steady_clock;

  line::Micros RealNow() const noexcept;
  void Loop();
  void Answer();
  void WaitUntil(line::Micros due) const noexcept;

  int master_ = -1;  // the pumps' side
  int slave_ = -1;   // held open so the pair stays up while the master reopens
  std::string device_;
  sim::SimulatedLine line_;
  Clock::time_point epoch_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  PacingStats stats_;
  std::atomic<std::uint64_t> bytesIn_{0};
  std::atomic<std::uint64_t> bytesOut_{0};
  std::atomic<std::uint64_t> answersTotal_{0};
};

}  // namespace dartline::bench
