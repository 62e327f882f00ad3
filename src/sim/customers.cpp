// Customers: scripted and automatic.
#include <stdexcept>

#include "dartline/sim/customer.hpp"

namespace dartline::sim {

ScriptedCustomer& ScriptedCustomer::Add(Step step) {
  if (count_ >= kMaxSteps) throw std::length_error("too many customer steps");
  steps_.at(count_++) = step;
  return *this;
}

namespace {

// Lifting runs while the line's clock advances, where nothing may throw: a
// nozzle the pump does not have is refused when the customer is set up.
void RequireNozzle(const SimulatedPump& pump, std::uint8_t nozzle) {
  if (nozzle == 0 || nozzle > pump.Settings().nozzles) {
    throw std::invalid_argument("the customer's nozzle is not one of the pump's nozzles");
  }
}

}  // namespace

ScriptedCustomer& ScriptedCustomer::LiftAt(Micros at, std::uint8_t nozzle) {
  RequireNozzle(pump_, nozzle);
  return Add(Step{at, nozzle});
}

AutomaticCustomer::AutomaticCustomer(SimulatedPump& pump, AutomaticCustomerSettings settings)
    : pump_(pump), settings_(settings) {
  // Nozzle 0 passes unchecked because it is only resolved at the lift, from what the pump then
  // allows.
  if (settings_.nozzle != 0) RequireNozzle(pump_, settings_.nozzle);
}

std::uint8_t AutomaticCustomer::NozzleToLift() const {
  if (settings_.nozzle != 0) return settings_.nozzle;
  for (std::uint8_t n = 1; n <= pump_.Settings().nozzles; ++n)
    if (pump_.Allowed(n)) return n;
  // With no nozzle allowed, nozzle 1 is tried anyway, and LiftNozzle's result decides whether the
  // customer moves on.
  return 1;
}

ScriptedCustomer& ScriptedCustomer::HangUpAt(Micros at) {
  return Add(Step{at, 0});
}

void ScriptedCustomer::Act(Micros now) {
  // One call runs every step that is due, and a step waits for those added before it: added for
  // 500 and then 300, both run once the clock reaches 500.
  while (next_ < count_ && steps_.at(next_).at <= now) {
    // next_ moves on before the pump acts and the lift's result is ignored, so a refused lift is
    // not tried again.
    const Step& step = steps_.at(next_++);
    if (step.nozzle == 0) {
      pump_.HangUp();
    } else {
      pump_.LiftNozzle(step.nozzle);
    }
  }
}

void AutomaticCustomer::Act(Micros now) {
  const PumpState state = pump_.State();
  switch (phase_) {
    case Phase::Waiting:
      if (state == PumpState::Authorized && pump_.NozzleOut() == 0) {
        phase_ = Phase::AboutToLift;
        due_ = now + settings_.liftAfter;
      }
      break;
    case Phase::AboutToLift:
      if (state != PumpState::Authorized) {
        phase_ = Phase::Waiting;
      } else if (now >= due_ && pump_.LiftNozzle(NozzleToLift())) {
        ++lifts_;
        phase_ = Phase::Lifted;
        lastChange_ = now;
        lastVolume_ = pump_.Volume();
      }
      break;
    case Phase::Lifted: {
      const std::int64_t volume = pump_.Volume();
      // A held filling is waited for: nothing flows, and nobody gives up.
      if (volume != lastVolume_ || state == PumpState::Suspended) {
        lastVolume_ = volume;
        lastChange_ = now;
      }
      const bool flowing = state == PumpState::Authorized || state == PumpState::Filling ||
                           state == PumpState::Suspended;
      if (settings_.stopAtVolume > 0 && volume >= settings_.stopAtVolume) {
        pump_.HangUp();
        ++hangUps_;
        phase_ = Phase::Done;
      } else if (!flowing || now - lastChange_ >= settings_.giveUpAfter) {
        // The preset ended it, the pump was stopped, or nothing comes.
        phase_ = Phase::AboutToHangUp;
        due_ = now + settings_.hangUpAfter;
      }
      break;
    }
    case Phase::AboutToHangUp:
      if (now >= due_) {
        pump_.HangUp();
        ++hangUps_;
        phase_ = Phase::Done;
      }
      break;
    case Phase::Done:
      // Not again on the same authorization.
      if (state != PumpState::Authorized) phase_ = Phase::Waiting;
      break;
  }
}

}  // namespace dartline::sim
