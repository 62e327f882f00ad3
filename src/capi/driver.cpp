// The driver bound to a line, and the host operations on it. Every operation
// runs through Operate: the driver's exceptions and the line's state after
// the call become one status with a message that names the pump and the
// line's failure.
#include <cmath>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "dartline/bcd.hpp"
#include "dartline/exceptions.hpp"
#include "dartline/line/line_errors.hpp"
#include "dartline/sim/virtual_sleep.hpp"
#include "handles.hpp"

using dartline::ROD30;
using dartline::capi::Guarded;
using dartline::capi::NullArgument;
using dartline::capi::ThreadHandle;

namespace {

constexpr std::uint8_t kChannel = dl_line::kChannel;
constexpr std::int32_t kMaxPriceNozzles = 6;
constexpr std::int32_t kMaxPriceHundredths = 999'999;  // six digits on the wire

std::string PumpText(std::int32_t pump) {
  return "pump " + std::to_string(pump);
}

// The status for a line that reads as failed after the driver returned.
dl_status LineFailure(dl_driver& d, std::int32_t pump) {
  const std::int32_t code = d.line->service.GetLineError(kChannel);
  const std::string problem = d.line->Problem();
  if (code == 0)
    return d.Fail(DL_ERR_REFUSED, PumpText(pump) + ": the pump did not take the command");
  const dl_status status = code == dartline::line::kErrorNoAnswer ? DL_ERR_NO_ANSWER : DL_ERR_LINE;
  return d.Fail(status, PumpText(pump) + ": " + problem);
}

// Runs op(driver) for `pump`; DL_OK only when the line still reads good.
template <typename Op>
dl_status Operate(dl_driver* d, std::int32_t pump, Op&& op) noexcept {
  if (d == nullptr) return NullArgument("driver");
  return Guarded(*d, [&]() -> dl_status {
    if (pump < 1 || pump > 32) return d->Fail(DL_ERR_RANGE, "pump must lie in 1..32");
    // On a simulated line the driver's pauses pass on the line's own clock.
    std::optional<dartline::sim::VirtualSleep> pauses;
    if (d->line->simulated) pauses.emplace(*d->line->simulated);
    try {
      const dl_status status = op(*d->rod30);
      if (status != DL_OK) return status;
    } catch (const dartline::ESerialIO& e) {
      const std::string message = dartline::Cp1251ToUtf8(e.what());
      const std::string problem = d->line->Problem();
      const dl_status status =
          d->line->service.GetLineError(kChannel) == dartline::line::kErrorNoAnswer
              ? DL_ERR_NO_ANSWER
              : DL_ERR_LINE;
      return d->Fail(
          status, PumpText(pump) + ": " + message + (problem.empty() ? "" : " (" + problem + ")"));
    }
    if (d->rod30->GetChannelState(kChannel) != dartline::kLineGood) return LineFailure(*d, pump);
    return DL_OK;
  });
}

dl_status Null(dl_driver& d, std::string_view what) {
  return d.Fail(DL_ERR_ARGUMENT, std::string(what) + " is null");
}

// Presets are checked before the driver's reset and nozzle release go out.
dl_status CheckPreset(dl_driver& d, double figure) {
  constexpr double kMaxPreset = 999'999.99;
  if (!std::isfinite(figure) || figure < 0 || figure > kMaxPreset + 0.005)
    return d.Fail(DL_ERR_RANGE, "preset must lie in 0..999999.99");
  return DL_OK;
}

}  // namespace

extern "C" {

dl_status DL_CALL dl_driver_open(dl_line* l, uint32_t options, dl_driver** out) {
  if (out == nullptr) return NullArgument("driver");
  *out = nullptr;
  if (l == nullptr) return NullArgument("line");
  auto& h = ThreadHandle();
  return Guarded(h, [&]() -> dl_status {
    if (l->driver != nullptr) return h.Fail(DL_ERR_BUSY, "the line has a driver already");
    if (options > 0xFF) return h.Fail(DL_ERR_ARGUMENT, "options must fit a byte");
    auto d = std::make_unique<dl_driver>();
    d->line = l;
    d->rod30 = std::make_unique<ROD30>(static_cast<std::uint8_t>(options), 0, &l->tap);
    d->rod30->SetupChannel(kChannel);
    if (l->service.GetLineError(kChannel) != 0)
      return h.Fail(DL_ERR_DEVICE, "cannot set up the line: " + l->Problem());
    l->driver = d.get();
    *out = d.release();
    return DL_OK;
  });
}

dl_status DL_CALL dl_driver_close(dl_driver* d) {
  if (d == nullptr) return DL_OK;
  // The line keeps no handler that points at the driver.
  d->line->service.SetReplyCheck(kChannel, {});
  d->line->service.SetLineInit(kChannel, {});
  d->line->driver = nullptr;
  delete d;
  return DL_OK;
}

dl_status DL_CALL dl_poll_status(dl_driver* d, int32_t pump, int32_t* host_code,
                                 int32_t* pump_state) {
  if (host_code != nullptr) *host_code = DL_HOST_UNKNOWN;
  if (pump_state != nullptr) *pump_state = DL_PUMP_NO_REPORT;
  return Operate(d, pump, [&](ROD30& r) {
    d->line->tap.Forget();
    const std::uint16_t code = r.PollStatus(kChannel, static_cast<std::uint8_t>(pump));
    if (host_code != nullptr) *host_code = code;
    if (pump_state != nullptr) *pump_state = d->line->tap.Reported();
    return DL_OK;
  });
}

dl_status DL_CALL dl_pump_state(dl_driver* d, int32_t pump, int32_t nozzles, uint8_t record[16]) {
  return Operate(d, pump, [&](ROD30& r) {
    if (record == nullptr) return Null(*d, "record");
    if (nozzles < 0 || nozzles > 0xFF) return d->Fail(DL_ERR_RANGE, "nozzles must fit a byte");
    dartline::PumpStatusRecord result{};
    r.GetPumpState(kChannel, static_cast<std::uint8_t>(pump), static_cast<std::uint8_t>(nozzles),
                   result);
    for (std::size_t i = 0; i < result.size(); ++i) record[i] = result[i];
    return DL_OK;
  });
}

dl_status DL_CALL dl_set_prices(dl_driver* d, int32_t pump, const double* prices, int32_t count) {
  return Operate(d, pump, [&](ROD30& r) {
    if (prices == nullptr) return Null(*d, "prices");
    if (count < 1 || count > kMaxPriceNozzles)
      return d->Fail(DL_ERR_RANGE, "count must lie in 1..6");
    // All or nothing: a pump never gets a price nobody gave (a nozzle left
    // at 0 would go out as the driver's placeholder).
    std::int32_t hundredths[kMaxPriceNozzles] = {};
    for (std::int32_t i = 0; i < count; ++i) {
      if (!std::isfinite(prices[i]) || std::fabs(prices[i]) >= 1e7)
        return d->Fail(DL_ERR_RANGE, "price of nozzle " + std::to_string(i + 1) + " out of range");
      hundredths[i] = dartline::ToHundredths(prices[i]);
      if (hundredths[i] < 1 || hundredths[i] > kMaxPriceHundredths)
        return d->Fail(DL_ERR_RANGE,
                       "price of nozzle " + std::to_string(i + 1) + " must lie in 0.01..9999.99");
    }
    auto& stored = r.Prices[kChannel][pump];
    for (std::int32_t n = 1; n <= count; ++n) stored[n] = hundredths[n - 1];
    r.NozzleCount[kChannel][pump] = static_cast<std::uint8_t>(count);
    // One update carries the prices of every nozzle.
    r.SetPrice(kChannel, pump, 1, 0, 0, prices[0]);
    return DL_OK;
  });
}

dl_status DL_CALL dl_preset_volume(dl_driver* d, int32_t pump, int32_t nozzle, double volume) {
  return Operate(d, pump, [&](ROD30& r) {
    if (CheckPreset(*d, volume) != DL_OK) return DL_ERR_RANGE;
    r.PresetVolume(kChannel, pump, nozzle, 0, volume);
    return DL_OK;
  });
}

dl_status DL_CALL dl_preset_amount(dl_driver* d, int32_t pump, int32_t nozzle, double amount) {
  return Operate(d, pump, [&](ROD30& r) {
    if (CheckPreset(*d, amount) != DL_OK) return DL_ERR_RANGE;
    r.PresetAmount(kChannel, pump, nozzle, 0, amount);
    return DL_OK;
  });
}

dl_status DL_CALL dl_authorize(dl_driver* d, int32_t pump, int32_t nozzle) {
  return Operate(d, pump, [&](ROD30& r) {
    r.Authorize(kChannel, pump, nozzle);
    return DL_OK;
  });
}

dl_status DL_CALL dl_stop(dl_driver* d, int32_t pump) {
  return Operate(d, pump, [&](ROD30& r) {
    r.StopPump(kChannel, pump, 0);
    return DL_OK;
  });
}

dl_status DL_CALL dl_read_filling(dl_driver* d, int32_t pump, double* volume, double* amount) {
  return Operate(d, pump, [&](ROD30& r) {
    if (volume == nullptr) return Null(*d, "volume");
    if (amount == nullptr) return Null(*d, "amount");
    *volume = r.ReadFilling(kChannel, pump, *amount);
    return DL_OK;
  });
}

dl_status DL_CALL dl_read_filling_and_unlock(dl_driver* d, int32_t pump, double* volume,
                                             double* amount) {
  return Operate(d, pump, [&](ROD30& r) {
    if (volume == nullptr) return Null(*d, "volume");
    if (amount == nullptr) return Null(*d, "amount");
    r.ReadFillingAndUnlock(kChannel, pump, *volume, *amount);
    return DL_OK;
  });
}

dl_status DL_CALL dl_read_totals(dl_driver* d, int32_t pump, int32_t counter, double* total,
                                 double* second) {
  return Operate(d, pump, [&](ROD30& r) {
    double t = 0, s = 0;
    r.ReadTotals(kChannel, pump, counter, t, s, 0, 0);
    if (total != nullptr) *total = t;
    if (second != nullptr) *second = s;
    return DL_OK;
  });
}

}  // extern "C"
