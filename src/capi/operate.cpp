/*
 * Gives failed driver calls a status and a message naming the pump, and translates between the
 * host and the sale engine. LineFailure handles calls that returned but left the channel bad,
 * ExchangeFailure those that threw ESerialIO; both read the service's last line error.
 */
#include "operate.hpp"

#include <cmath>

#include "dartline/bcd.hpp"
#include "dartline/line/line_errors.hpp"

namespace dartline::capi {

namespace {

std::string PumpText(std::int32_t pump) {
  return "pump " + std::to_string(pump);
}

dl_status StatusOfLineError(std::int32_t code) {
  // Any other code counts as a line fault, including 0, which can arrive from ExchangeFailure;
  // LineFailure deals with 0 before calling this.
  return code == line::kErrorNoAnswer ? DL_ERR_NO_ANSWER : DL_ERR_LINE;
}

}  // namespace

dl_status Null(dl_driver& d, std::string_view what) {
  return d.Fail(DL_ERR_ARGUMENT, std::string(what) + " is null");
}

dl_status LineFailure(dl_driver& d, std::int32_t pump) {
  const std::int32_t code = d.line->service.GetLineError(kChannel);
  // A reply that came and was good, yet was no acknowledgement.
  if (code == 0)
    return d.Fail(DL_ERR_REFUSED, PumpText(pump) + ": the pump did not take the command");
  return d.Fail(StatusOfLineError(code), PumpText(pump) + ": " + d.line->Problem());
}

dl_status ExchangeFailure(dl_driver& d, std::int32_t pump, const ESerialIO& e) {
  // The driver's text is in code page 1251, while handle messages are UTF-8.
  std::string message = PumpText(pump) + ": " + Cp1251ToUtf8(e.what());
  const std::string problem = d.line->Problem();
  if (!problem.empty()) message += " (" + problem + ")";
  return d.Fail(StatusOfLineError(d.line->service.GetLineError(kChannel)), message);
}

dl_status StatusOf(sale::SaleFailure failure) noexcept {
  using F = sale::SaleFailure;
  switch (failure) {
    case F::None:
      return DL_OK;
    case F::BadRequest:
      return DL_ERR_RANGE;
    case F::EngineBusy:
      return DL_ERR_BUSY;
    case F::NoAnswer:
      return DL_ERR_NO_ANSWER;
    case F::LineLost:
      return DL_ERR_LINE;
    case F::PriceRefused:
    case F::PresetRefused:
    case F::AuthorizationRefused:
    case F::NotProgrammed:
    case F::PumpBusy:
    case F::SwitchedOff:
      return DL_ERR_REFUSED;
    // A failure kind not listed above still reaches the host as an error.
    default:
      return DL_ERR_SALE;
  }
}

dl_status PricesOf(dl_driver& d, const double* prices, std::int32_t count,
                   sale::NozzlePrices& out) {
  if (count < 1 || count > sale::kMaxNozzles) return d.Fail(DL_ERR_RANGE, "count must lie in 1..6");
  for (std::int32_t i = 0; i < count; ++i) {
    // Below 1e7 the price in hundredths stays within 1,000,000,000, which fits 32 bits.
    if (!std::isfinite(prices[i]) || std::fabs(prices[i]) >= 1e7)
      return d.Fail(DL_ERR_RANGE, "price of nozzle " + std::to_string(i + 1) + " out of range");
    out.value[static_cast<std::size_t>(i)] = ToHundredths(prices[i]);
  }
  // Set only when every price has passed; after a failure the table may be partly filled and must
  // not be used.
  out.count = static_cast<std::uint8_t>(count);
  return DL_OK;
}

}  // namespace dartline::capi
