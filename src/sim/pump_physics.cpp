// SimulatedPump, the forecourt physics: fuel flow, start limit, presets and
// the end of a filling.
#include <algorithm>

#include "dartline/sim/pump.hpp"

namespace dartline::sim {

void SimulatedPump::SetState(PumpState state) noexcept {
  if (state == state_) return;
  state_ = state;
  reportStatus_ = true;
}

bool SimulatedPump::Dispensing() const noexcept {
  if (state_ != PumpState::Authorized && state_ != PumpState::Filling) return false;
  if (nozzleOut_ == 0 || settings_.flowRate == 0) return false;
  return nozzle_[nozzleOut_].allowed;
}

std::int64_t SimulatedPump::AmountOf(std::int64_t volume) const noexcept {
  const std::int64_t price = nozzle_[currentNozzle_].price;
  return (volume * price + 50) / 100;
}

std::int64_t SimulatedPump::Limit() const noexcept {
  std::int64_t limit = kMaxFigure;
  if (presetVolume_ > 0) limit = std::min(limit, presetVolume_);
  const std::int64_t price = nozzle_[currentNozzle_].price;
  if (price > 0) {
    // The largest volume whose rounded amount stays within 8 digits, and
    // within the preset amount: the pump stops before it would overshoot.
    limit = std::min(limit, (100 * kMaxFigure + 49) / price);
    if (presetAmount_ > 0) limit = std::min(limit, (100 * presetAmount_ + 49) / price);
  }
  return limit;
}

void SimulatedPump::SetVolume(std::int64_t volume) noexcept {
  if (volume == volume_) return;
  volume_ = volume;
  amount_ = AmountOf(volume);
  reportFilling_ = true;  // one DC2 per frame at most: it is a mark, not a queue
}

void SimulatedPump::Advance(Micros now) {
  if (now <= clock_) return;
  const Micros dt = now - clock_;
  clock_ = now;
  if (settings_.linkTimeout.count() > 0 && !linkIdle_ &&
      now - lastHeard_ >= settings_.linkTimeout) {
    ResetLink();
    linkIdle_ = true;
    ++link_.linkResets;
  }
  if (!Dispensing()) return;

  Micros flowTime = dt;
  if (state_ == PumpState::Authorized && waited_ < settings_.flowStartDelay) {
    const Micros need = settings_.flowStartDelay - waited_;
    if (dt < need) {
      waited_ += dt;
      return;
    }
    waited_ = settings_.flowStartDelay;
    flowTime = dt - need;
  }
  flowed_ += settings_.flowRate * flowTime.count();

  const std::int64_t limit = Limit();
  const std::int64_t volume = std::min(flowed_ / 1'000'000, limit);
  if (state_ == PumpState::Authorized) {
    // Below the start limit the meter shows nothing yet.
    if (volume < settings_.startLimit && volume < limit) return;
    fillingOpen_ = true;
    SetState(PumpState::Filling);
  }
  SetVolume(volume);
  if (volume >= limit) SetState(PumpState::MaxReached);
}

void SimulatedPump::EndFilling() noexcept {
  if (!fillingOpen_) return;
  TotalizerCounts& t = nozzle_[currentNozzle_].totals;
  t.volume =
      (t.volume + std::max<std::int64_t>(0, volume_ + settings_.totalizerError)) % kTotalModulus;
  t.amount = (t.amount + amount_) % kTotalModulus;
  t.fillings = (t.fillings + 1) % kTotalModulus;
  fillingOpen_ = false;
  presetVolume_ = 0;  // presets hold for one filling
  presetAmount_ = 0;
  reportFilling_ = true;  // the final DC2
}

void SimulatedPump::ClearFilling() noexcept {
  volume_ = 0;
  amount_ = 0;
  presetVolume_ = 0;
  presetAmount_ = 0;
  flowed_ = 0;
  waited_ = Micros{0};
  fillingOpen_ = false;
}

void SimulatedPump::SettleNozzle() noexcept {
  if (nozzleOut_ != 0) return;
  if (state_ == PumpState::Filling || state_ == PumpState::MaxReached) {
    EndFilling();
    SetState(PumpState::FillingCompleted);
  }
}

}  // namespace dartline::sim
