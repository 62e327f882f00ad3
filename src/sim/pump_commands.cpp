// SimulatedPump, the master's transactions: CD1 commands, allowed nozzles,
// presets, prices, parameters, filling type, total counter requests.
#include "bcd_field.hpp"
#include "dartline/sim/pump.hpp"

namespace dartline::sim {
// Carries out the content of a good DATA frame, a row of records made of code, length and data.
// Each record goes to a method that changes pump state, sets report marks or queues a counter
// number; the answers leave later, when the master polls. HandleFrame asks Refuses first, so a
// refused frame never gets this far. Records take effect in order, so a RESET wipes a preset
// placed before it in the same frame, while one placed after it holds.
void SimulatedPump::ApplyTransactions(std::span<const std::uint8_t> t) {
  std::size_t p = 0;
  // A transaction whose length runs past the frame ends the walk: the frame
  // is good on the line but its content is not, so the rest is not trusted.
  while (p + 2 <= t.size()) {
    const std::uint8_t code = t[p];
    const std::size_t length = t[p + 1];
    if (p + 2 + length > t.size()) break;
    const std::span<const std::uint8_t> data = t.subspan(p + 2, length);
    switch (code) {
      case dart::kCd1Command:
        if (length == 1) ApplyCommand(data[0]);
        break;
      case dart::kCd2AllowedNozzles:
        ApplyAllowedNozzles(data);
        break;
      case dart::kCd3PresetVolume:
        if (length == 4) ApplyPreset(data, presetVolume_);
        break;
      case dart::kCd4PresetAmount:
        if (length == 4) ApplyPreset(data, presetAmount_);
        break;
      case dart::kCd5PriceUpdate:
        ApplyPrices(data);
        break;
      case dart::kCd9PumpParameters:
        // Taken only at the full 51 bytes, so a short or long record leaves the stored block as it
        // was.
        if (length == parameters_.size()) std::copy(data.begin(), data.end(), parameters_.begin());
        break;
      case dart::kCd13FillingType:
        if (length == 1 && data[0] <= 1) fillingType_ = data[0];
        break;
      case dart::kCd101TotalsRequest:
        if (length == 1) QueueTotals(data[0]);
        break;
      default:
        break;
    }
    p += 2 + length;
  }
}

// Walks the records without applying them, so that one refused command turns away the whole frame
// before any of it has taken effect. The loop condition guarantees that t[p + 2] exists; a record
// running past the end simply ends the walk.
bool SimulatedPump::Refuses(std::span<const std::uint8_t> t) const noexcept {
  if (settings_.refusedCommands == 0) return false;
  for (std::size_t p = 0; p + 2 < t.size(); p += 2 + t[p + 1]) {
    if (t[p] == dart::kCd1Command && t[p + 1] == 1 &&
        (settings_.refusedCommands & CommandBit(t[p + 2])) != 0)
      return true;
  }
  return false;
}

void SimulatedPump::ApplyCommand(std::uint8_t code) {
  const PumpState s = state_;
  // Counted before the ignore check, so an ignored command shows up as heard but not as acted on.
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
        // Must come before ClearFilling: from MaxReached the filling is still open, and its volume
        // and amount would be lost to the totals.
        if (FillingUnderWay()) EndFilling();
        ClearFilling();
        // SetState marks DC1 only on a change, so a RESET taken in state Reset reports just the
        // zeroed figures.
        SetState(PumpState::Reset);
        reportFilling_ = true;  // DC2 with zeros
      } else {
        taken = false;
      }
      break;
    }
    case command::kAuthorize:
      if (s == PumpState::Reset) {
        // The start delay and the flow count from this authorization, even if the nozzle has been
        // out for a while.
        waited_ = Micros{0};
        flowed_ = 0;
        SetState(PumpState::Authorized);
      } else {
        taken = false;
      }
      break;
    case command::kStop:
      if (s == PumpState::Filling || s == PumpState::MaxReached || s == PumpState::Reset ||
          s == PumpState::Authorized || s == PumpState::SwitchedOff) {
        // The figures are booked but not cleared, so the finished filling can still be read until
        // RESET.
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
        // Remembered so that RESUME returns to the same state. Volume and flow so far are kept,
        // and no fuel flows meanwhile because Dispensing accepts only Authorized and Filling.
        suspendedFrom_ = s;
        SetState(PumpState::Suspended);
      } else {
        taken = false;
      }
      break;
    case command::kResume:
      if (s == PumpState::Suspended) {
        SetState(suspendedFrom_);
        // A nozzle hung up during the suspension changed no state then. If the pump was Filling,
        // this ends and books that filling now; if it was Authorized, it stays so.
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

void SimulatedPump::ApplyAllowedNozzles(std::span<const std::uint8_t> data) {
  // The list replaces the old one. It also works during a filling: Dispensing checks the mark, so
  // fuel stops when the lifted nozzle is no longer allowed.
  for (int n = 1; n <= kMaxNozzles; ++n) nozzle_[n].allowed = false;
  for (std::uint8_t n : data) {
    if (n >= 1 && n <= settings_.nozzles) nozzle_[n].allowed = true;
  }
}

void SimulatedPump::ApplyPreset(std::span<const std::uint8_t> data, std::int64_t& preset) {
  // A preset is for the next filling, not for one already under way.
  if (FillingUnderWay()) return;
  std::int64_t value = 0;
  // A field that fails to decode leaves the earlier preset in force. Volume and amount presets are
  // kept apart; if both are set, the one reached first stops the flow.
  if (DecodeStrictBcd(data, value)) preset = value;
}

void SimulatedPump::ApplyPrices(std::span<const std::uint8_t> data) {
  if (FillingUnderWay()) return;
  const std::size_t count = data.size() / 3;
  // Every nozzle needs its price; extra prices are ignored.
  if (count < settings_.nozzles) return;
  // All prices are decoded here before one is stored, so a bad field in the last price leaves
  // every old price in place.
  std::array<std::int64_t, kMaxNozzles> prices{};
  for (std::size_t i = 0; i < settings_.nozzles; ++i) {
    if (!DecodeStrictBcd(data.subspan(3 * i, 3), prices.at(i))) return;
  }
  for (int n = 1; n <= settings_.nozzles; ++n) {
    nozzle_[n].price = prices.at(static_cast<std::size_t>(n - 1));
  }
  programmed_ = true;
  // The first prices lead out of NotProgrammed into a state where RESET is accepted, and AUTHORIZE
  // can follow that.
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
