// Prices for all nozzles of a pump, between sales.
#include "dartline/exceptions.hpp"
#include "dartline/sale/sale_engine.hpp"
#include "dartline/sale/status_request.hpp"

namespace dartline::sale {
namespace {

constexpr int kStatusPolls = 4;

std::string Where(std::uint8_t channel, std::uint8_t pump) {
  return "pump " + std::to_string(pump) + " on line " + std::to_string(channel);
}

}  // namespace

PriceResult SetPumpPrices(ROD30& driver, PumpReports& reports, std::uint8_t channel,
                          std::uint8_t pump, const NozzlePrices& prices) {
  PriceResult result;
  auto fail = [&](SaleFailure failure, const std::string& why) {
    result.failure = failure;
    result.reason = Where(channel, pump) + ": " + why;
    return result;
  };
  ROD30::CheckAddress(channel, pump);
  if (std::string problem = CheckPrices(prices, prices.count); !problem.empty())
    return fail(SaleFailure::BadRequest, problem);
  try {
    PumpStatusRecord status{};
    driver.GetPumpState(channel, pump, prices.count, status);
    // A new driver's first block may be one the pump takes for a repeat.
    AskStatus(driver, channel, pump);
    // Every nozzle's price into the driver's table first: the update carries
    // the table's prices of all nozzles, so none may be left unknown.
    for (int n = 1; n <= prices.count; ++n)
      driver.Prices[channel][pump][n] = static_cast<std::int32_t>(prices.Of(n));
    driver.SetPrice(channel, pump, 1, 0, 0, static_cast<double>(prices.Of(1)) / 100);
    if (driver.GetChannelState(channel) != kLineGood)
      return fail(SaleFailure::PriceRefused, "the pump did not acknowledge the prices");
    // A pump that lacks a price for any of its nozzles ignores the update and
    // stays "not programmed": ask it.
    FreshReport(driver, reports, channel, pump, kStatusPolls);
  } catch (const Exception& e) {
    return fail(SaleFailure::NoAnswer,
                std::string("the price update failed (") + Cp1251ToUtf8(e.what()) + ")");
  }
  const PumpReport& r = reports.Of(channel, pump);
  result.pumpState = r.state;
  if (r.state == kStateNone)
    return fail(SaleFailure::NoAnswer, "the pump does not report its status after the prices");
  if (Live(r.state))
    return fail(SaleFailure::PumpBusy, std::string("the pump reports ") + PumpStateText(r.state) +
                                           ": it may not take prices during a sale");
  if (r.state == kStateNotProgrammed)
    return fail(SaleFailure::NotProgrammed,
                "the pump stays not programmed: it needs prices for all its nozzles (" +
                    std::to_string(prices.count) + " given)");
  return result;
}

}  // namespace dartline::sale
