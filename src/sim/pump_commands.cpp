// SimulatedPump, the master's transactions: CD1 commands, allowed nozzles,
// presets, prices, parameters, filling type, total counter requests.
#include "dartline/sim/pump.hpp"

namespace dartline::sim {
namespace {

// The master's transactions, TRANS LNG data end to end. A transaction whose
// length runs past the frame ends the walk: the frame is good on the line but
// its content is not, so the rest is not trusted.
template <class Visit>
void Walk(std::span<const std::uint8_t> t, Visit visit) {
  std::size_t p = 0;
  while (p + 2 <= t.size()) {
    const std::size_t length = t[p + 1];
    if (p + 2 + length > t.size()) break;
    visit(t[p], t.subspan(p + 2, length));
    p += 2 + length;
  }
}

}  // namespace

void SimulatedPump::ApplyTransactions(std::span<const std::uint8_t> t) {
  Walk(t, [this](std::uint8_t code, std::span<const std::uint8_t> data) {
    switch (code) {
      case dart::kCd1Command:
        if (const auto c = dart::Cd1Command::Decode(data)) ApplyCommand(c->command);
        break;
      case dart::kCd2AllowedNozzles:
        if (const auto allowed = dart::Cd2AllowedNozzles::Decode(data))
          ApplyAllowedNozzles(*allowed);
        break;
      case dart::kCd3PresetVolume:
        if (const auto preset = dart::Cd3PresetVolume::Decode(data))
          ApplyPreset(preset->volume, presetVolume_);
        break;
      case dart::kCd4PresetAmount:
        if (const auto preset = dart::Cd4PresetAmount::Decode(data))
          ApplyPreset(preset->amount, presetAmount_);
        break;
      case dart::kCd5PriceUpdate:
        if (const auto update = dart::Cd5Prices::Decode(data)) ApplyPrices(*update);
        break;
      case dart::kCd9PumpParameters:
        if (const auto parameters = dart::Cd9PumpParameters::Decode(data))
          parameters_ = *parameters;
        break;
      case dart::kCd13FillingType:
        if (const auto type = dart::Cd13FillingType::Decode(data); type && type->type <= 1)
          fillingType_ = type->type;
        break;
      case dart::kCd101TotalsRequest:
        if (const auto request = dart::Cd101TotalsRequest::Decode(data))
          QueueTotals(request->counter);
        break;
      default:
        break;
    }
  });
}

bool SimulatedPump::Refuses(std::span<const std::uint8_t> t) const noexcept {
  if (settings_.refusedCommands == 0) return false;
  bool refused = false;
  Walk(t, [&](std::uint8_t code, std::span<const std::uint8_t> data) {
    if (code != dart::kCd1Command) return;
    const auto c = dart::Cd1Command::Decode(data);
    refused = refused || (c && (settings_.refusedCommands & CommandBit(c->command)) != 0);
  });
  return refused;
}

void SimulatedPump::ApplyCommand(std::uint8_t code) {
  const PumpState s = state_;
  ++heard_.at(code);
  if ((settings_.ignoredCommands & CommandBit(code)) != 0) return;
  bool taken = true;
  switch (code) {
    case command::kReturnStatus:
      reportStatus_ = true;
      reportNozzle_ = true;
      break;
    case command::kReturnFilling:
      reportFilling_ = true;
      reportNozzle_ = true;
      break;
    case command::kReset: {
      const bool inReset = s == PumpState::Reset || s == PumpState::SwitchedOff;
      if (s == PumpState::FillingCompleted || s == PumpState::MaxReached ||
          (settings_.resetInResetAndOff && inReset)) {
        if (FillingUnderWay()) EndFilling();
        ClearFilling();
        SetState(PumpState::Reset);
        reportFilling_ = true;  // DC2 with zeros
      } else {
        taken = false;
      }
      break;
    }
    case command::kAuthorize:
      if (s == PumpState::Reset) {
        waited_ = Micros{0};
        flowed_ = 0;
        SetState(PumpState::Authorized);
      } else {
        taken = false;
      }
      break;
    case command::kStop:
      // A held filling is stopped as the one it holds would be: a station
      // must be able to end a suspended pump's sale, and an emergency stop
      // to reach it.
      if (s == PumpState::Filling || s == PumpState::MaxReached || s == PumpState::Reset ||
          s == PumpState::Authorized || s == PumpState::SwitchedOff ||
          s == PumpState::Suspended) {
        if (FillingUnderWay()) EndFilling();
        SetState(PumpState::FillingCompleted);
      } else {
        taken = false;
      }
      break;
    case command::kSwitchOff:
      if (FillingUnderWay()) EndFilling();
      SetState(PumpState::SwitchedOff);
      break;
    case command::kSuspend:
      if (s == PumpState::Authorized || s == PumpState::Filling) {
        suspendedFrom_ = s;
        SetState(PumpState::Suspended);
      } else {
        taken = false;
      }
      break;
    case command::kResume:
      if (s == PumpState::Suspended) {
        SetState(suspendedFrom_);
        SettleNozzle();
      } else {
        taken = false;
      }
      break;
    default:  // parameters and identity are not simulated
      taken = false;
      break;
  }
  if (taken) ++commands_.at(code);
}

void SimulatedPump::ApplyAllowedNozzles(const dart::Cd2AllowedNozzles& allowed) {
  for (int n = 1; n <= kMaxNozzles; ++n) nozzle_[n].allowed = false;
  for (std::uint8_t n : allowed.nozzles.Items()) {
    if (n >= 1 && n <= settings_.nozzles) nozzle_[n].allowed = true;
  }
}

void SimulatedPump::ApplyPreset(const dart::PackedBcd<4>& field, std::int64_t& preset) {
  // A preset is for the next filling, not for one already under way; a
  // field with a nibble above 9 is no number.
  if (FillingUnderWay()) return;
  if (const auto value = field.Value()) preset = *value;
}

void SimulatedPump::ApplyPrices(const dart::Cd5Prices& update) {
  if (FillingUnderWay()) return;
  const auto sent = update.prices.Items();
  // Every nozzle needs its price; extra prices are ignored.
  if (sent.size() < settings_.nozzles) return;
  std::array<std::int64_t, kMaxNozzles> prices{};
  for (std::size_t i = 0; i < settings_.nozzles; ++i) {
    const auto price = sent[i].Value();
    if (!price) return;
    prices.at(i) = *price;
  }
  for (int n = 1; n <= settings_.nozzles; ++n) {
    nozzle_[n].price = prices.at(static_cast<std::size_t>(n - 1));
  }
  programmed_ = true;
  if (state_ == PumpState::NotProgrammed) SetState(PumpState::FillingCompleted);
}

void SimulatedPump::QueueTotals(std::uint8_t counter) {
  std::int64_t total = 0;
  std::int64_t second = 0;
  // Called only to check the number; the figures are dropped and just the number is queued. A
  // repeated number, or a fifth one while four wait, is passed over silently.
  if (!Counter(counter, total, second)) return;
  for (std::size_t i = 0; i < totalsQueued_; ++i) {
    if (totalsQueue_.at(i) == counter) return;
  }
  if (totalsQueued_ < totalsQueue_.size()) totalsQueue_.at(totalsQueued_++) = counter;
}

}  // namespace dartline::sim
