// Customers of the embedded forecourt: now and then one drives up to a pump,
// lifts a nozzle, takes some fuel once the pump is authorized and drives off;
// one whose pump stays dark gives up and leaves. A pump the POS authorizes
// while nobody is there gets a customer at once (one who paid first).
#pragma once

#include <cstdint>
#include <random>

#include "dartline/sim/customer.hpp"
#include "dartline/sim/pump.hpp"

namespace dartline::service {

struct ArrivalSettings {
  sim::Micros meanInterval{std::chrono::seconds(40)};  // between one leaving and the next arriving
  sim::Micros giveUpAfter{std::chrono::seconds(20)};   // lifted, nothing flows
  std::int64_t minVolume = 200;                        // hundredths
  std::int64_t maxVolume = 3000;
};

class ArrivingCustomer final : public sim::Customer {
 public:
  ArrivingCustomer(sim::SimulatedPump& pump, std::uint32_t seed, ArrivalSettings settings = {});
  void Act(sim::Micros now) override;
  std::uint32_t Visits() const noexcept { return visits_; }

 private:
  enum class Phase : std::uint8_t { Away, Lifted, Leaving };
  void Leave(sim::Micros now);

  sim::SimulatedPump& pump_;
  ArrivalSettings settings_;
  std::mt19937 random_;
  Phase phase_ = Phase::Away;
  sim::Micros due_{-1};
  sim::Micros lastFlow_{0};
  std::int64_t lastVolume_ = 0;
  std::int64_t wants_ = 0;
  bool flowed_ = false;  // this customer's filling has begun
  std::uint32_t visits_ = 0;
};

}  // namespace dartline::service
