#include "arriving_customer.hpp"

#include <vector>

namespace dartline::service {

ArrivingCustomer::ArrivingCustomer(sim::SimulatedPump& pump, std::uint32_t seed,
                                   ArrivalSettings settings)
    : pump_(pump), settings_(settings), random_(seed) {}

void ArrivingCustomer::Leave(sim::Micros now) {
  std::exponential_distribution<double> gap(1.0 /
                                            static_cast<double>(settings_.meanInterval.count()));
  due_ = now + sim::Micros(static_cast<std::int64_t>(gap(random_)));
  phase_ = Phase::Away;
}

void ArrivingCustomer::Act(sim::Micros now) {
  if (due_.count() < 0) Leave(now);  // the first arrival, from the start
  switch (phase_) {
    case Phase::Away: {
      // A customer who paid first at the till comes at once to the pump the
      // POS authorized, and takes a nozzle it allowed.
      const bool prepaid = pump_.State() == sim::PumpState::Authorized;
      if (now < due_ && !prepaid) return;
      std::vector<std::uint8_t> nozzles;
      for (int n = 1; n <= pump_.Settings().nozzles; ++n) {
        const auto number = static_cast<std::uint8_t>(n);
        if (!prepaid || pump_.Allowed(number)) nozzles.push_back(number);
      }
      std::uniform_int_distribution<std::size_t> pick(0, nozzles.empty() ? 0 : nozzles.size() - 1);
      std::uniform_int_distribution<std::int64_t> volume(settings_.minVolume, settings_.maxVolume);
      if (nozzles.empty() || !pump_.LiftNozzle(nozzles[pick(random_)])) {
        Leave(now);
        return;
      }
      ++visits_;
      wants_ = volume(random_);
      lastVolume_ = -1;
      lastFlow_ = now;
      flowed_ = false;
      phase_ = Phase::Lifted;
      return;
    }
    case Phase::Lifted: {
      // A pump that still shows the last customer's completed filling has not
      // served this one yet.
      flowed_ = flowed_ || pump_.FillingUnderWay();
      const auto state = pump_.State();
      const bool ended = flowed_ && (state == sim::PumpState::MaxReached ||
                                     state == sim::PumpState::FillingCompleted);
      if (pump_.Volume() != lastVolume_) {
        lastVolume_ = pump_.Volume();
        lastFlow_ = now;
      }
      const bool enough = pump_.FillingUnderWay() && pump_.Volume() >= wants_;
      if (ended || enough || now - lastFlow_ >= settings_.giveUpAfter) {
        due_ = now + std::chrono::milliseconds(500);
        phase_ = Phase::Leaving;
      }
      return;
    }
    case Phase::Leaving:
      if (now < due_) return;
      pump_.HangUp();
      Leave(now);
      return;
  }
}

}  // namespace dartline::service
