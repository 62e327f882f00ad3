/*
 * Turns amounts, sale steps, outcomes and failures into words, and checks prices and sale requests
 * without touching a pump. Both checks return an empty string when all is well and otherwise the
 * text of the first problem found, so a caller tests for empty and passes the text on.
 * CheckRequest hands prices that come with a request to CheckPrices and then works out whether the
 * preset stays within what can be read back. Nothing here keeps state, and figures are whole
 * hundredths throughout.
 */
#include "dartline/sale/sale_record.hpp"

#include <cstdio>

namespace dartline::sale {
// The sign is written apart from the digits because whole-number division would lose it for small
// values: -5 divides to 0 and 5, and only the separate "-" makes it "-0.05". The two-digit padding
// keeps 1605 as "16.05".
std::string FigureText(Hundredths h) {
  char text[32];
  std::snprintf(text, sizeof text, "%s%lld.%02lld", h < 0 ? "-" : "",
                static_cast<long long>((h < 0 ? -h : h) / 100),
                static_cast<long long>((h < 0 ? -h : h) % 100));
  return text;
}

// The switch has no default, so a compiler can warn when a new step lacks its text. A value
// outside the enumeration falls through to "unknown". The returned literals live as long as the
// program and must not be freed.
const char* StepText(SaleStep step) noexcept {
  switch (step) {
    case SaleStep::None:
      return "none";
    case SaleStep::Requested:
      return "requested";
    case SaleStep::Authorized:
      return "authorized";
    case SaleStep::Filling:
      return "filling";
    case SaleStep::Ended:
      return "ended";
    case SaleStep::ReadOut:
      return "read out";
    case SaleStep::Closed:
      return "closed";
  }
  return "unknown";
}

const char* OutcomeText(SaleOutcome outcome) noexcept {
  switch (outcome) {
    case SaleOutcome::Running:
      return "running";
    case SaleOutcome::Completed:
      return "completed";
    case SaleOutcome::Failed:
      return "failed";
    case SaleOutcome::Stopped:
      return "stopped";
    case SaleOutcome::Refused:
      return "refused";
    case SaleOutcome::Recovered:
      return "recovered";
    case SaleOutcome::NotStarted:
      return "not started";
    case SaleOutcome::Expired:
      return "expired";
  }
  return "unknown";
}

const char* FailureText(SaleFailure failure) noexcept {
  switch (failure) {
    case SaleFailure::None:
      return "none";
    case SaleFailure::BadRequest:
      return "bad request";
    case SaleFailure::EngineBusy:
      return "a sale is running";
    case SaleFailure::NoAnswer:
      return "no answer";
    case SaleFailure::PumpBusy:
      return "pump busy";
    case SaleFailure::NotProgrammed:
      return "not programmed";
    case SaleFailure::SwitchedOff:
      return "switched off";
    case SaleFailure::PriceRefused:
      return "price refused";
    case SaleFailure::PresetRefused:
      return "preset refused";
    case SaleFailure::ResetNotTaken:
      return "reset not taken";
    case SaleFailure::AuthorizationRefused:
      return "authorization refused";
    case SaleFailure::NotEngaged:
      return "not engaged";
    case SaleFailure::WrongPrice:
      return "wrong price";
    case SaleFailure::PumpLeftSale:
      return "pump left the sale";
    case SaleFailure::Timeout:
      return "timeout";
    case SaleFailure::LineLost:
      return "line lost";
    case SaleFailure::Interrupted:
      return "interrupted";
    case SaleFailure::ReadoutFailed:
      return "readout failed";
    case SaleFailure::TotalsFailed:
      return "totals failed";
    case SaleFailure::FiguresDisagree:
      return "figures disagree";
    case SaleFailure::JournalFailed:
      return "journal failed";
    case SaleFailure::Unresolved:
      return "unresolved";
  }
  return "unknown";
}

// The count must match before the loop reads any price, so Of is asked only for nozzles that were
// given one. SetPumpPrices passes the count of the prices themselves as the nozzle count, which
// leaves the range and the single prices to be checked.
std::string CheckPrices(const NozzlePrices& prices, std::uint8_t nozzles) {
  if (nozzles < 1 || nozzles > kMaxNozzles)
    return "the pump's nozzle count must be 1 to " + std::to_string(kMaxNozzles);
  if (prices.count != nozzles)
    return std::to_string(prices.count) + (prices.count == 1 ? " price" : " prices") +
           " given for a pump with " + std::to_string(nozzles) +
           (nozzles == 1 ? " nozzle" : " nozzles") + ": every nozzle needs its price";
  for (int n = 1; n <= nozzles; ++n) {
    const Hundredths p = prices.Of(n);
    if (p <= 0) return "the price of nozzle " + std::to_string(n) + " must be above 0.00";
    if (p > kMaxPrice)
      return "the price of nozzle " + std::to_string(n) + " must be at most " +
             FigureText(kMaxPrice);
  }
  return {};
}

// nozzlePrice is the price already known for the nozzle. It counts only when the request brings no
// prices of its own, and it may be zero unless an amount is preset.
std::string CheckRequest(const SaleRequest& r, Hundredths nozzlePrice) {
  if (r.nozzles < 1 || r.nozzles > kMaxNozzles)
    return "the pump's nozzle count must be 1 to " + std::to_string(kMaxNozzles);
  if (r.nozzle < 1 || r.nozzle > r.nozzles)
    return "nozzle " + std::to_string(r.nozzle) + " is not one of the pump's " +
           std::to_string(r.nozzles);
  if (r.prices.count != 0) {
    if (std::string problem = CheckPrices(r.prices, r.nozzles); !problem.empty()) return problem;
    nozzlePrice = r.prices.Of(r.nozzle);
  }
  const Hundredths v = r.preset.value;
  switch (r.preset.kind) {
    case PresetKind::None:
      break;
    case PresetKind::Volume:
      if (v <= 0) return "a volume preset must be above 0.00";
      if (v > kMaxReadableVolume)
        return "a volume preset must be below 1000.00: the filling could not be read";
      break;
    case PresetKind::Amount:
      if (v <= 0) return "an amount preset must be above 0.00";
      if (v > kMaxFigure) return "an amount preset must be at most " + FigureText(kMaxFigure);
      // This also keeps the division below from dividing by zero. At 1.65, an amount of 50.00
      // gives 5000 * 100 / 165 = 3030, or 30.30 in volume, and passes. The largest amount at that
      // price is 1649.99, since 1650.00 would buy exactly 1000.00.
      if (nozzlePrice <= 0)
        return "an amount preset needs the price of nozzle " + std::to_string(r.nozzle);
      // The volume it buys must stay readable: below 1000.00.
      if (v * 100 / nozzlePrice > kMaxReadableVolume)
        return "an amount preset of " + FigureText(v) + " buys 1000.00 or more at " +
               FigureText(nozzlePrice) + ": the filling could not be read (at most " +
               FigureText((kMaxReadableVolume + 1) * nozzlePrice / 100 - 1) + ")";
      break;
  }
  return {};
}

}  // namespace dartline::sale
