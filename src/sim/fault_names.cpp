/*
 * Turns a fault kind into a short fixed label through one switch; the returned views point at
 * string literals, so they stay valid for the whole run and nothing is allocated.
 */
#include "dartline/sim/faults.hpp"

namespace dartline::sim {

std::string_view FaultName(FaultKind kind) noexcept {
  switch (kind) {
    case FaultKind::NoAnswer:
      return "no answer";
    case FaultKind::Nak:
      return "NAK";
    case FaultKind::CorruptByte:
      return "corrupted byte";
    case FaultKind::CutOnce:
      return "cut once";
    case FaultKind::CutRepeated:
      return "cut repeated";
    case FaultKind::ForeignAddress:
      return "foreign address";
    case FaultKind::NoiseBefore:
      return "noise before";
    case FaultKind::NoiseAfter:
      return "noise after";
    case FaultKind::OddPieces:
      return "odd pieces";
    case FaultKind::ShortReplyDamaged:
      return "short reply damaged";
    case FaultKind::BitFlip:
      return "bit flip";
    case FaultKind::Bursts:
      return "bursts";
    case FaultKind::DuplicatedByte:
      return "duplicated byte";
    case FaultKind::DroppedByte:
      return "dropped byte";
    case FaultKind::HostFrameDamaged:
      return "host frame damaged";
    case FaultKind::StrayEcho:
      return "stray echo";
  }
  // Reached only by a value that is none of the enumerators; with no default case above, a
  // compiler can warn when a new kind lacks its label.
  return "?";
}

}  // namespace dartline::sim
