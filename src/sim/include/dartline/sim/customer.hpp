// Customers at a simulated pump: they lift and hang up nozzles as the virtual
// clock runs. A SimulatedLine calls Act on every customer added to it each
// time its clock moves (at most one physics step at a time).
//
// A customer holds a reference to its pump, which must outlive it.
#pragma once

#include <array>
#include <cstdint>

#include "dartline/sim/pump.hpp"

namespace dartline::sim {

class Customer {
 public:
  virtual ~Customer() = default;
  virtual void Act(Micros now) = 0;
};

// Does what it is told, when it is told: "lift nozzle 2 at t, hang up at t'".
// Steps run in the order they were added, each once its time has come.
class ScriptedCustomer final : public Customer {
 public:
  static constexpr std::size_t kMaxSteps = 32;

  explicit ScriptedCustomer(SimulatedPump& pump) : pump_(pump) {}

  // Throws std::length_error beyond kMaxSteps, std::invalid_argument for a
  // nozzle the pump does not have (checked here, not when the clock runs).
  ScriptedCustomer& LiftAt(Micros at, std::uint8_t nozzle);
  ScriptedCustomer& HangUpAt(Micros at);

  std::size_t StepsDone() const noexcept { return next_; }
  void Act(Micros now) override;

 private:
  struct Step {
    Micros at{0};
    std::uint8_t nozzle = 0;  // 0: hang up
  };
  ScriptedCustomer& Add(Step step);

  SimulatedPump& pump_;
  std::array<Step, kMaxSteps> steps_{};
  std::size_t count_ = 0;
  std::size_t next_ = 0;
};

struct AutomaticCustomerSettings {
  // 0: the first nozzle the pump allows for the sale, as a customer who
  // reads the display does.
  std::uint8_t nozzle = 1;
  // From the moment the pump is authorized to the lift.
  Micros liftAfter{std::chrono::milliseconds(300)};
  // From the end of a preset filling (state 6) or a stop to the hang-up.
  Micros hangUpAfter{std::chrono::milliseconds(200)};
  // Hang up once this volume (hundredths) has flowed; 0: wait for the preset.
  std::int64_t stopAtVolume = 0;
  // Hang up when nothing flows for this long with the nozzle out (a
  // suspended filling is waited for).
  Micros giveUpAfter{std::chrono::seconds(20)};
};

// Lifts soon after each authorization, fills, and hangs up when the preset
// ends the filling, when it has taken its volume, or when the pump stops.
class AutomaticCustomer final : public Customer {
 public:
  // Throws std::invalid_argument for a nozzle the pump does not have.
  AutomaticCustomer(SimulatedPump& pump, AutomaticCustomerSettings settings = {});

  std::uint32_t Lifts() const noexcept { return lifts_; }
  std::uint32_t HangUps() const noexcept { return hangUps_; }
  void Act(Micros now) override;

 private:
  enum class Phase : std::uint8_t { Waiting, AboutToLift, Lifted, AboutToHangUp, Done };
  std::uint8_t NozzleToLift() const;

  SimulatedPump& pump_;
  AutomaticCustomerSettings settings_;
  Phase phase_ = Phase::Waiting;
  Micros due_{0};
  Micros lastChange_{0};
  std::int64_t lastVolume_ = 0;
  std::uint32_t lifts_ = 0;
  std::uint32_t hangUps_ = 0;
};

}  // namespace dartline::sim
