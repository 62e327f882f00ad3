#include "arriving_customer.hpp"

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
      if (now < due_) return;
      std::uniform_int_distribution<int> nozzle(1, pump_.Settings().nozzles);
      std::uniform_int_distribution<std::int64_t> volume(settings_.minVolume, settings_.maxVolume);
      if (!pump_.LiftNozzle(static_cast<std::uint8_t>(nozzle(random_)))) {
        Leave(now);
        return;
      }
      ++visits_;
      wants_ = volume(random_);
      lastVolume_ = -1;
      lastFlow_ = now;
      phase_ = Phase::Lifted;
      return;
    }
    case Phase::Lifted: {
      const auto state = pump_.State();
      const bool ended =
          state == sim::PumpState::MaxReached || state == sim::PumpState::FillingCompleted;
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
