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
  }
  return "?";
}

}  // namespace dartline::sim
