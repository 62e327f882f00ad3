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
// dead time of the master. So is the master's reaction: from the moment the
// last byte of an answer was written to the moment the master's next bytes
// are read (the pump side's own wake-up included, the same for any master).
//
// Linux only (openpty). Construction throws std::runtime_error when no pty
// can be had.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dartline/sim/customer.hpp"
#include "dartline/sim/line.hpp"

namespace dartline::bench {

// The line the pumps are paced to: 9600 baud, 11 bit times a character
// (start, 8 data, parity, stop).
inline constexpr double kBaud = 9600;
inline constexpr double kBitsPerCharacter = 11;

struct PacingStats {
  std::uint64_t answers = 0;
  std::uint64_t bytesWritten = 0;
  std::chrono::microseconds lateTotal{0};  // summed over the last byte of every answer
  std::chrono::microseconds lateMax{0};
  // The master's reactions, at most kMaxReactions of them (the first ones);
  // of them, those whose next frame was a POLL (what any master sends after
  // an answer that needs no acknowledgement, alike for every master).
  std::vector<std::chrono::microseconds> reactions;
  std::vector<std::chrono::microseconds> pollReactions;
};

inline constexpr std::size_t kMaxReactions = 1'000'000;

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

  // A customer at every pump who lifts soon after each authorization and
  // hangs up when the preset ends the filling. Only while stopped.
  void AddCustomers(const sim::AutomaticCustomerSettings& settings);

  // A customer of the caller's own at one of the pumps (1..pumps), only
  // while stopped; it acts on the pumps' thread, on the line's clock.
  sim::SimulatedPump& Pump(int pump) { return *line_.Pump(static_cast<std::uint8_t>(pump)); }
  void AddCustomer(sim::Customer& customer) {
    if (!thread_.joinable()) line_.AddCustomer(customer);
  }
  // The real moment of a time on the line's clock.
  std::chrono::steady_clock::time_point RealOf(line::Micros at) const noexcept {
    return epoch_ + at;
  }

  // The pumps' thread runs on this CPU alone from its next Start (-1: where
  // the system puts it). Only while stopped.
  void PinTo(int cpu) noexcept { pinCpu_ = cpu; }
  void Start();
  void Stop();
  // Valid after Stop.
  const PacingStats& Stats() const noexcept { return stats_; }
  void ResetStats() noexcept;  // only while stopped
  Traffic Totals() const noexcept {
    return {bytesIn_.load(), bytesOut_.load(), answersTotal_.load()};
  }
  // The same for one pump's exchanges: the frames to its address, its answers.
  Traffic TotalsOf(int pump) const;

 private:
  using Clock = std::chrono::steady_clock;
  using Micros = line::Micros;

  line::Micros RealNow() const noexcept;
  void Loop();
  void Answer();
  void WaitUntil(line::Micros due) const noexcept;

  int master_ = -1;  // the pumps' side
  int slave_ = -1;   // held open so the pair stays up while the master reopens
  std::string device_;
  int pumps_ = 0;
  sim::SimulatedLine line_;
  std::vector<std::unique_ptr<sim::AutomaticCustomer>> customers_;
  Clock::time_point epoch_;
  std::thread thread_;
  int pinCpu_ = -1;
  std::atomic<bool> stop_{false};
  PacingStats stats_;
  Micros lastAnswerEnd_{-1};  // the last byte of the last answer, until the master speaks
  std::atomic<std::uint64_t> bytesIn_{0};
  std::atomic<std::uint64_t> bytesOut_{0};
  std::atomic<std::uint64_t> answersTotal_{0};
  struct PumpTraffic {
    std::atomic<std::uint64_t> bytesIn{0}, bytesOut{0}, answers{0};
  };
  std::array<PumpTraffic, 33> byPump_;  // by pump number; 0: frames to no pump of ours
};

}  // namespace dartline::bench
