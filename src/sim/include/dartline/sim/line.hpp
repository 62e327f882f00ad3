// SimulatedLine: a DART line with simulated pumps on it, as a Transport.
//
// Time is virtual. The clock advances with the master's bytes on the wire
// (Write takes the frame's wire time at the character time of the settings
// the line was opened with), with the waits Read is asked for, and with
// AdvanceBy (the driver's pauses, see VirtualSleep). When a frame is complete
// the addressed pump answers after its response delay, one character time per
// byte, and Read returns only the bytes that have arrived by then. Pumps and
// customers move with the clock in steps of at most `physicsStep`.
//
// The pumps speak `format`; a line opened with other settings carries only
// garbage to them, so they never answer.
//
// Faults: ScriptFault queues faults for the next exchanges; SetRandomFaults
// draws them from a seeded generator. Runs with the same seed, settings and
// traffic are identical. A scripted HostFrameDamaged applies to the next
// frame written that expects an answer.
//
// Ownership: the line owns its pumps; customers are the caller's and must
// outlive the line. No heap allocation after construction. One thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "dartline/line/transport.hpp"
#include "dartline/sim/customer.hpp"
#include "dartline/sim/faults.hpp"
#include "dartline/sim/pump.hpp"

namespace dartline::sim {

struct SimulatedLineSettings {
  line::LineSettings format{};  // what the pumps speak: 9600 8O1 unless set
  Micros physicsStep{1000};
  // Pauses that OddPieces puts into an answer, at random within this range.
  Micros pieceGapMin{std::chrono::milliseconds(8)};
  Micros pieceGapMax{std::chrono::milliseconds(16)};
  // Pauses between the bursts of a Bursts answer, at random within this range.
  Micros burstGapMin{std::chrono::milliseconds(1)};
  Micros burstGapMax{std::chrono::milliseconds(20)};
  // A two-wire adapter: every byte the master writes comes back to it, as it
  // went over the wire (damage included).
  bool echo = false;
  // A USB adapter: every answer reaches the master in bursts of 1 to 16
  // bytes, burstGapMin..Max apart, faults or not.
  bool bursts = false;
};

class SimulatedLine final : public line::Transport {
 public:
  static constexpr std::size_t kMaxCustomers = 32;
  static constexpr std::size_t kMaxScripted = 32;
  static constexpr std::size_t kQueueCapacity = 1024;

  explicit SimulatedLine(SimulatedLineSettings settings = {});

  // Puts pump 1..32 on the line (powered up now). Throws std::invalid_argument
  // for a number out of range or already taken.
  SimulatedPump& AddPump(std::uint8_t pump, PumpSettings settings = {});
  // nullptr when there is no such pump.
  SimulatedPump* Pump(std::uint8_t pump) noexcept;
  // Throws std::length_error beyond kMaxCustomers.
  void AddCustomer(Customer& customer);

  // The next `exchanges` exchanges get `fault` (queued after any already
  // scripted). Throws std::length_error beyond kMaxScripted entries.
  void ScriptFault(Fault fault, std::uint32_t exchanges = 1);
  // Random faults from now on (rates all 0: none). Throws
  // std::invalid_argument when the rates add up to more than one million.
  void SetRandomFaults(std::uint64_t seed, const FaultRates& rates);
  const FaultCounts& Faults() const noexcept { return faults_; }
  // Exchanges seen (frames to a pump of this line that it answers).
  std::uint64_t Exchanges() const noexcept { return exchanges_; }
  std::uint64_t FramesWritten() const noexcept { return framesWritten_; }

  // Time passes with nothing on the wire.
  void AdvanceBy(Micros duration);

  // ---- Transport ------------------------------------------------------------
  line::TransportStatus Open(const line::LineSettings& settings) override;
  void Close() noexcept override;
  bool IsOpen() const noexcept override { return open_; }
  line::TransportStatus Write(std::span<const std::uint8_t> bytes) override;
  line::ReadResult Read(std::span<std::uint8_t> out, Micros timeout) override;
  void Discard() noexcept override;
  Micros Now() const noexcept override { return now_; }

 private:
  struct Arrival {
    std::uint8_t byte = 0;
    Micros at{0};
  };
  struct Scripted {
    Fault fault;
    std::uint32_t left = 0;
  };
  struct RepeatCut {
    std::uint32_t k = 0;
    std::uint32_t left = 0;
  };

  void AdvanceTo(Micros until) noexcept;
  std::optional<Fault> TakeScripted() noexcept;
  // The master's frame as the wire carries it: maybe damaged (HostFrameDamaged).
  std::size_t OnTheWire(std::span<const std::uint8_t> bytes, std::span<std::uint8_t> out) noexcept;
  void TakeByte(std::uint8_t byte) noexcept;
  void Dispatch(std::span<const std::uint8_t> frame) noexcept;
  std::optional<Fault> NextFault(SimulatedPump& pump, bool& repeatedCut) noexcept;
  void Send(std::span<const std::uint8_t> reply, SimulatedPump& pump, const Fault* fault) noexcept;
  void Schedule(std::uint8_t byte, Micros at) noexcept;
  std::uint64_t Random() noexcept;
  std::uint64_t RandomBelow(std::uint64_t bound) noexcept;
  Micros CharacterTime() const noexcept { return opened_.CharacterTime(); }

  SimulatedLineSettings settings_;
  line::LineSettings opened_{};
  bool open_ = false;
  Micros now_{0};

  std::array<std::optional<SimulatedPump>, 32> pumps_{};
  std::array<RepeatCut, 32> repeatCut_{};
  std::array<Customer*, kMaxCustomers> customers_{};
  std::size_t customerCount_ = 0;

  // The master's bytes, gathered into frames.
  std::array<std::uint8_t, 512> rx_{};
  std::size_t rxLength_ = 0;

  // Bytes on their way to the master, in arrival order (a ring).
  std::array<Arrival, kQueueCapacity> queue_{};
  std::size_t queueHead_ = 0;
  std::size_t queueSize_ = 0;
  Micros lastArrival_{0};

  std::array<Scripted, kMaxScripted> scripted_{};
  std::size_t scriptedHead_ = 0;
  std::size_t scriptedCount_ = 0;
  FaultRates rates_{};
  std::uint64_t rng_ = 0;
  FaultCounts faults_{};
  std::uint64_t exchanges_ = 0;
  std::uint64_t framesWritten_ = 0;
  bool hostDamaged_ = false;  // the frame being written was damaged: no other fault
};

}  // namespace dartline::sim
