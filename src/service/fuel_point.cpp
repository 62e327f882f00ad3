/*
 * Derives the one state a till sees by a chain of tests in which the first that fits decides, so
 * their order matters.
 */
#include "service/fuel_point.hpp"

#include "dartline/dart_codes.hpp"

namespace dartline::service {

FuelPoint FuelPointOf(const FuelPointInputs& in) noexcept {
  using dart::PumpState;
  if (!in.online) return FuelPoint::Inoperative;
  const auto state = static_cast<PumpState>(in.pumpState);
  const bool dispensing = state == PumpState::Authorized || state == PumpState::Filling ||
                          state == PumpState::MaxReached || state == PumpState::Suspended;
  const bool ready = state == PumpState::Reset || state == PumpState::FillingCompleted;
  if (!dispensing && !ready) return FuelPoint::Inoperative;
  if (in.closed && !dispensing) return FuelPoint::Closed;
  // Tested before the switch, so a station's hold hides Filling, Authorized and MaxReached.
  // Without `dispensing`, an idle pump would read Suspended too.
  if (state == PumpState::Suspended || (in.suspendedByStation && dispensing))
    return FuelPoint::Suspended;
  switch (state) {
    case PumpState::Filling:
      return FuelPoint::Fuelling;
    case PumpState::Authorized:
      return FuelPoint::Authorized;
    case PumpState::MaxReached:
      return FuelPoint::Completed;
    default:
      break;
  }
  // Just Reset and FillingCompleted get this far. A running sale outranks the nozzle: Reset with
  // nozzle 1 out reads Authorized, not Calling.
  if (in.saleRunning)
    return state == PumpState::Reset ? FuelPoint::Authorized : FuelPoint::Completed;
  if (in.nozzle != 0) return FuelPoint::Calling;
  return in.unpaid ? FuelPoint::Completed : FuelPoint::Idle;
}

}  // namespace dartline::service
