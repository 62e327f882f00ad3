// Faults the simulated line can inject into exchanges.
//
// An exchange is one frame from the master that the addressed pump answers
// (POLL, ACK+POLL, DATA). Each answer gets at most one fault: the next
// scripted one if any is queued, else one drawn from the random rates. The
// master's frames that get no answer (its ACKs) are no exchanges: only the
// random ACK loss rate and HostFrameDamaged touch them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace dartline::sim {

enum class FaultKind : std::uint8_t {
  NoAnswer,           // the pump does not hear the frame; nothing comes back
  Nak,                // the pump hears the frame damaged: NAK, content ignored
  CorruptByte,        // one byte of the answer changed
  CutOnce,            // the answer stops after k bytes
  CutRepeated,        // the same cut on this answer and the pump's next ones
  ForeignAddress,     // another address answers instead of the pump
  NoiseBefore,        // stray bytes in front of the answer
  NoiseAfter,         // stray bytes behind the answer
  OddPieces,          // the answer arrives in pieces, with pauses of pieceGapMin..Max
  ShortReplyDamaged,  // an ACK/NAK/EOT loses its middle byte, gets another TX#, or a bit flips
  BitFlip,            // one bit of the control byte or of a transaction's byte flips
  Bursts,             // the answer comes in bursts, gaps of burstGapMin..Max (USB adapters)
  DuplicatedByte,     // one byte of the answer arrives twice
  DroppedByte,        // one byte of the answer is lost
  HostFrameDamaged,   // one bit of the master's frame flips on the wire: the pump reacts to that
  StrayEcho,          // the master's frame comes back ahead of the answer (a line set not to echo)
};
inline constexpr std::size_t kFaultKinds = 16;

std::string_view FaultName(FaultKind kind) noexcept;

// One fault. `param` 0 lets the line choose at random (seeded):
//   CorruptByte, BitFlip, DuplicatedByte, DroppedByte: the position + 1 of
//     the byte (BitFlip: of the answer's control or transaction bytes)
//   CutOnce, CutRepeated: k, the bytes that arrive
//   NoiseBefore, NoiseAfter: the number of stray bytes
//   OddPieces: the number of pauses
//   ShortReplyDamaged: 1 the middle byte is lost (ADR SF), 2 another TX#,
//     3 a bit of the control byte flips
//   HostFrameDamaged: the position + 1 of the byte of the master's frame
// `repeats` (CutRepeated only): how many further answers of that pump are cut
// the same way.
//
// HostFrameDamaged is drawn for every frame the master writes (its ACKs
// too), before the pump hears it; the other kinds for exchanges only, so the
// answer to a damaged frame may be damaged as well (random faults only).
struct Fault {
  FaultKind kind = FaultKind::NoAnswer;
  std::uint32_t param = 0;
  std::uint32_t repeats = 2;
};

// Random faults: the chance of each kind per exchange, in parts per million.
// The sum must not exceed 1,000,000.
struct FaultRates {
  std::array<std::uint32_t, kFaultKinds> perMillion{};
  // The chance that an ACK of the master never reaches the pump (which then
  // sends its frame again), per million ACKs.
  std::uint32_t ackLossPerMillion = 0;

  FaultRates& Set(FaultKind kind, std::uint32_t ppm) {
    perMillion.at(static_cast<std::size_t>(kind)) = ppm;
    return *this;
  }
  // Every kind at the same rate.
  static FaultRates Uniform(std::uint32_t ppmEach) {
    FaultRates rates;
    rates.perMillion.fill(ppmEach);
    return rates;
  }
};

struct FaultCounts {
  std::array<std::uint64_t, kFaultKinds> byKind{};
  std::uint64_t acksLost = 0;  // not in Total(): ACKs are no exchanges

  std::uint64_t Of(FaultKind kind) const { return byKind.at(static_cast<std::size_t>(kind)); }
  std::uint64_t Total() const noexcept {
    std::uint64_t sum = 0;
    for (std::uint64_t n : byKind) sum += n;
    return sum;
  }
};

}  // namespace dartline::sim
