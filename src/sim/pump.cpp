// SimulatedPump: construction, the forecourt side and the ground truth.
#include <stdexcept>

#include "dartline/sim/pump.hpp"

namespace dartline::sim {

SimulatedPump::SimulatedPump(std::uint8_t pump, PumpSettings settings, Micros poweredAt)
    : number_(pump), settings_(settings), clock_(poweredAt), lastHeard_(poweredAt) {
  if (pump < 1 || pump > 32) throw std::invalid_argument("pump number outside 1..32");
  if (settings.nozzles < 1 || settings.nozzles > kMaxNozzles) {
    throw std::invalid_argument("nozzle count outside 1..15");
  }
  if (settings.flowRate < 0) throw std::invalid_argument("negative flow rate");
  PowerUp();
}

void SimulatedPump::PowerUp() {
  pendingLength_ = 0;
  ResetLink();
  // Restarts the silence that Advance measures against linkTimeout, so time from before the
  // power-up cannot count as a lost link.
  lastHeard_ = clock_;
  linkIdle_ = false;
  pendingTransactionsLength_ = 0;
  totalsQueued_ = 0;
  // EndFilling has to run before ClearFilling: it adds volume_ and amount_ to the current nozzle's
  // totals, and ClearFilling then zeroes both.
  if (FillingUnderWay()) EndFilling();
  state_ = PumpState::NotProgrammed;
  programmed_ = false;
  ClearFilling();
  // Only the permissions are reset here; each nozzle keeps its price and totals through a
  // power-up.
  for (int n = 1; n <= kMaxNozzles; ++n) nozzle_[n].allowed = true;
  // The pump announces itself only if it is set to; otherwise the master's
  // first status request finds it.
  reportStatus_ = settings_.reportAtPowerUp;
  reportNozzle_ = settings_.reportAtPowerUp;
  // Cleared last because EndFilling above may have set it.
  reportFilling_ = false;
}

bool SimulatedPump::LiftNozzle(std::uint8_t nozzle) {
  if (nozzle < 1 || nozzle > settings_.nozzles) {
    throw std::invalid_argument("nozzle outside the pump's nozzles");
  }
  if (nozzleOut_ != 0) return false;
  nozzleOut_ = nozzle;
  // Stays set after the nozzle is hung up, so the price, the amount and the totals still belong to
  // the nozzle that was used.
  currentNozzle_ = nozzle;
  waited_ = Micros{0};
  reportNozzle_ = true;
  return true;
}

void SimulatedPump::HangUp() {
  if (nozzleOut_ == 0) return;
  nozzleOut_ = 0;
  reportNozzle_ = true;
  // Needs nozzleOut_ at 0 already. It ends a filling in Filling or MaxReached; a suspended one
  // stays open until the resume command settles it.
  SettleNozzle();
}

void SimulatedPump::SetFlowRate(std::int64_t hundredthsPerSecond) {
  if (hundredthsPerSecond < 0) throw std::invalid_argument("negative flow rate");
  // Advance applies the rate to the whole time since its last call, while fuel already counted in
  // flowed_ stays. A rate of 0 halts the flow without changing the state.
  settings_.flowRate = hundredthsPerSecond;
}

std::int64_t SimulatedPump::Price(std::uint8_t nozzle) const {
  return nozzle_[nozzle].price;
}

bool SimulatedPump::Allowed(std::uint8_t nozzle) const {
  return nozzle_[nozzle].allowed;
}

const TotalizerCounts& SimulatedPump::Totals(std::uint8_t nozzle) const {
  return nozzle_[nozzle].totals;
}

bool SimulatedPump::Counter(std::uint8_t counter, std::int64_t& total, std::int64_t& second) const {
  const bool amount = dart::IsAmountCounter(counter);
  if (!amount && !dart::IsVolumeCounter(counter)) return false;
  const int which = counter & dart::kCounterNozzleMask;  // a nozzle, or all of them
  const bool all = which == dart::kAllNozzlesCounter;
  if (!all && which > settings_.nozzles) return false;
  std::int64_t sum = 0;
  std::int64_t fillings = 0;
  for (int n = 1; n <= settings_.nozzles; ++n) {
    if (!all && n != which) continue;
    const TotalizerCounts& t = nozzle_[n].totals;
    // Wraps at every addition, so the sum over all nozzles rolls over as a single total does.
    sum = (sum + (amount ? t.amount : t.volume)) % kTotalModulus;
    fillings = (fillings + t.fillings) % kTotalModulus;
  }
  total = sum;
  // A single-meter pump: the primary meter equals the total.
  second = amount ? fillings : sum;
  return true;
}

std::uint32_t SimulatedPump::CommandsActedOn(std::uint8_t cd1Command) const {
  return commands_.at(cd1Command);
}

std::uint32_t SimulatedPump::CommandsHeard(std::uint8_t cd1Command) const {
  // Counted before ignoredCommands is looked at, so it includes commands that were ignored or not
  // taken, unlike CommandsActedOn.
  return heard_.at(cd1Command);
}

}  // namespace dartline::sim
