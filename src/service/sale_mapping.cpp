#include "sale_mapping.hpp"

#include "dartline/rod30.hpp"
#include "dartline/sale/pump_reports.hpp"

namespace dartline::service {

void ApplyRecord(const sale::SaleRecord& r, bool engineDone, SaleView& v) {
  // Filling and ended carry no figures yet: they come from the readout that
  // follows (the flowing figures are the pump's live state). A sale that
  // completes or is stopped keeps its step "read out", so its steps show
  // "read out" twice: the figures, then the outcome with them. Failed and
  // recovered sales are closed below.
  if (r.step != sale::SaleStep::Closed)
    v.step = r.step == sale::SaleStep::None ? sale::SaleStep::Requested : r.step;
  // The engine decides an outcome (a stop, a failure) before it has stopped
  // and read the pump; until the sale is closed that outcome is only its
  // intent. Shown earlier, a POS would take "stopped" with no figures yet for
  // the sale's last word and bill nothing.
  const bool final = r.step == sale::SaleStep::Closed || engineDone;
  v.outcome = final ? r.outcome : SaleOutcome::Running;
  if (final && (r.outcome == SaleOutcome::Failed || r.outcome == SaleOutcome::Refused ||
                r.outcome == SaleOutcome::Recovered || r.outcome == SaleOutcome::NotStarted))
    v.step = SaleStep::Closed;
  v.reason = r.reason;
  // A final record's figures are the sale's, also where recovery gave none.
  if (final || r.figuresRead || r.volume != 0 || r.amount != 0) {
    v.volume = r.volume;
    v.amount = r.amount;
  }
  if (r.totalBefore) v.totalBefore = r.totalBefore;
  if (r.totalAfter) v.totalAfter = r.totalAfter;
}

sale::SaleRecord StoredRecord(const SaleView& s, const SaleProgress& p) {
  sale::SaleRecord r;
  r.channel = static_cast<std::uint8_t>(p.line);
  r.pump = static_cast<std::uint8_t>(p.address);
  r.request.nozzle = static_cast<std::uint8_t>(s.nozzle);
  r.request.nozzles = static_cast<std::uint8_t>(p.nozzles);
  r.request.preset = s.preset;
  for (std::size_t i = 0; i < p.prices.size() && i < r.request.prices.value.size(); ++i) {
    r.request.prices.value[i] = p.prices[i];
    r.request.prices.count = static_cast<std::uint8_t>(i + 1);
  }
  // An unfinished sale is never closed; should one be, it starts over.
  r.step = s.step == SaleStep::Closed ? SaleStep::Requested : s.step;
  r.commandSent = p.commandSent;
  r.authorizeSent = p.authorizeSent;
  r.sentKnown = p.sentKnown;
  r.pumpPrice = s.price;
  r.volume = s.volume;
  r.amount = s.amount;
  r.totalBefore = s.totalBefore;
  r.totalAfter = s.totalAfter;
  r.requestedAt = s.requestedAt;
  r.updatedAt = s.updatedAt;
  return r;
}

std::string StateText(std::uint8_t code, std::uint8_t state, bool online) {
  if (!online) return "offline";
  if (state == sale::kStateNotProgrammed || state == sale::kStateSwitchedOff ||
      state == sale::kStateSuspended)
    return sale::PumpStateText(state);
  if (code == kStatusIdle) return "idle";
  if (code > kStatusFilling && code < kStatusNozzleLifted) return "filling";
  if (code == kStatusFilling) return "filling";
  if (code > kStatusNozzleLifted && code < kStatusAuthorized) return "nozzle lifted";
  if (code >= kStatusAuthorized) return "authorized";
  return "unknown";
}

}  // namespace dartline::service
