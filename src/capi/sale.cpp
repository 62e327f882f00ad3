// A whole sale through the sale engine, for hosts that run one at a time.
#include <cmath>

#include "dartline/bcd.hpp"
#include "dartline/sale/sale_engine.hpp"
#include "operate.hpp"

using dartline::capi::AfterCall;
using dartline::capi::kChannel;
namespace sale = dartline::sale;

namespace {

// Maps the engine's outcome to the host's codes; an outcome without a case of its own is reported
// as failed.
std::int32_t OutcomeOf(sale::SaleOutcome outcome) {
  switch (outcome) {
    case sale::SaleOutcome::Completed:
      return DL_SALE_COMPLETED;
    case sale::SaleOutcome::Stopped:
      return DL_SALE_STOPPED;
    case sale::SaleOutcome::Refused:
      return DL_SALE_REFUSED;
    default:
      return DL_SALE_FAILED;
  }
}

}  // namespace

extern "C" {

dl_status DL_CALL dl_sale(dl_driver* d, int32_t pump, int32_t nozzle, int32_t nozzles,
                          const double* prices, int32_t preset_kind, double preset,
                          int32_t* outcome, double* volume, double* amount) {
  // The results are set before anything can fail, so a call that ends early leaves a refused sale
  // with zero volume and amount, not stale values. Each pointer may be null when the host does not
  // want that figure.
  if (outcome != nullptr) *outcome = DL_SALE_REFUSED;
  if (volume != nullptr) *volume = 0;
  if (amount != nullptr) *amount = 0;
  return dartline::capi::Operate(
      d, pump,
      [&](dartline::ROD30& r) -> dl_status {
        // Both numbers are checked as 32-bit values because they are narrowed to a byte below:
        // unchecked, 257 would become nozzle 1.
        if (nozzles < 1 || nozzles > sale::kMaxNozzles)
          return d->Fail(DL_ERR_RANGE, "nozzles must lie in 1..6");
        if (nozzle < 1 || nozzle > nozzles)
          return d->Fail(DL_ERR_RANGE, "nozzle must be one of the pump's nozzles");
        sale::SaleRequest request;
        request.nozzle = static_cast<std::uint8_t>(nozzle);
        request.nozzles = static_cast<std::uint8_t>(nozzles);
        if (prices != nullptr) {
          if (dl_status s = dartline::capi::PricesOf(*d, prices, nozzles, request.prices);
              s != DL_OK)
            return s;
        }
        switch (preset_kind) {
          case DL_PRESET_NONE:
            break;
          case DL_PRESET_VOLUME:
          case DL_PRESET_AMOUNT:
            // The finite check is needed by itself, since a NaN compares false with >= and would
            // pass the limit. 9999999.99 is accepted and 10000000 is not.
            if (!std::isfinite(preset) || std::fabs(preset) >= 1e7)
              return d->Fail(DL_ERR_RANGE, "preset out of range");
            request.preset.kind = preset_kind == DL_PRESET_VOLUME ? sale::PresetKind::Volume
                                                                  : sale::PresetKind::Amount;
            // The engine counts in hundredths for volume and amount alike: a preset of 12.34
            // becomes 1234.
            request.preset.value = dartline::ToHundredths(preset);
            break;
          default:
            return d->Fail(DL_ERR_ARGUMENT,
                           "preset kind must be DL_PRESET_NONE, _VOLUME or _AMOUNT");
        }

        sale::SaleEngine engine(r, d->line->reports, kChannel, static_cast<std::uint8_t>(pump));
        sale::RunOptions options;
        // A simulated line's sale runs on its clock; the waits between polls
        // are the driver's pauses, which Operate has put on that clock too.
        if (auto* simulated = d->line->simulated.get())
          options.now = [simulated] { return simulated->Now(); };
        const sale::SaleRecord record = sale::RunSale(engine, request, options);

        // The figures are copied out for every outcome, so a sale that did not complete still
        // reports what its record holds; 1234 hundredths come out as 12.34.
        if (outcome != nullptr) *outcome = OutcomeOf(record.outcome);
        if (volume != nullptr) *volume = static_cast<double>(record.volume) / 100;
        if (amount != nullptr) *amount = static_cast<double>(record.amount) / 100;
        if (record.outcome == sale::SaleOutcome::Completed) return DL_OK;
        const dl_status status = dartline::capi::StatusOf(record.failure);
        // Any outcome but Completed returns an error. When the record's failure maps to DL_OK,
        // DL_ERR_SALE takes its place, so that the host does not read an unfinished sale as
        // success.
        return d->Fail(status == DL_OK ? DL_ERR_SALE : status,
                       record.reason.empty() ? sale::OutcomeText(record.outcome) : record.reason);
      },
      AfterCall::TrustCall);
}

}  // extern "C"
