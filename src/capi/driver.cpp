// The driver bound to a line, and the host operations on it, each through
// Operate.
#include <cmath>
#include <string>

#include "dartline/sale/sale_engine.hpp"
#include "operate.hpp"

using dartline::ROD30;
using dartline::capi::AfterCall;
using dartline::capi::FirstBlock;
using dartline::capi::Guarded;
using dartline::capi::kChannel;
using dartline::capi::Null;
using dartline::capi::NullArgument;
using dartline::capi::Operate;
using dartline::capi::ThreadHandle;

namespace {

// Presets are checked before the driver's reset and nozzle release go out.
dl_status CheckPreset(dl_driver& d, double figure) {
  constexpr double kMaxPreset = 999'999.99;
  // The finite test has to stay: NaN compares false both with 0 and with the maximum, so the range
  // tests alone would let it through. The extra 0.005 is slack for a figure just above the last
  // whole hundredth: 999999.994 passes, 1000000 does not.
  if (!std::isfinite(figure) || figure < 0 || figure > kMaxPreset + 0.005)
    return d.Fail(DL_ERR_RANGE, "preset must lie in 0..999999.99");
  return DL_OK;
}

}  // namespace

extern "C" {

// Until the open succeeds the host has no driver handle, so every failure leaves its message on
// the thread's handle, and *out stays null.
dl_status DL_CALL dl_driver_open(dl_line* l, uint32_t options, dl_driver** out) {
  if (out == nullptr) return NullArgument("driver");
  *out = nullptr;
  if (l == nullptr) return NullArgument("line");
  auto& h = ThreadHandle();
  return Guarded(h, [&]() -> dl_status {
    if (l->driver != nullptr) return h.Fail(DL_ERR_BUSY, "the line has a driver already");
    // Checked before the cast below, which would keep only the low byte: 0x100 would turn into 0
    // without notice.
    if (options > 0xFF) return h.Fail(DL_ERR_ARGUMENT, "options must fit a byte");
    auto d = std::make_unique<dl_driver>();
    d->line = l;
    // The driver gets the line's reports as its dispatcher, not the service itself. That is how
    // dl_poll_status can look up the state a pump reported after the driver's poll has returned.
    d->rod30 = std::make_unique<ROD30>(static_cast<std::uint8_t>(options), 0, &l->reports);
    d->rod30->SetupChannel(kChannel);
    if (l->service.GetLineError(kChannel) != 0)
      return h.Fail(DL_ERR_DEVICE, "cannot set up the line: " + l->Problem());
    l->driver = d.get();
    *out = d.release();
    return DL_OK;
  });
}

// The handlers are replaced by empty ones while the driver still exists, and only then is it
// deleted. Clearing the line's pointer lets dl_line_close go ahead and lets another driver be
// opened on the line. Null is accepted and does nothing.
dl_status DL_CALL dl_driver_close(dl_driver* d) {
  if (d == nullptr) return DL_OK;
  // The line keeps no handler that points at the driver.
  d->line->service.SetReplyCheck(kChannel, {});
  d->line->service.SetLineInit(kChannel, {});
  d->line->driver = nullptr;
  delete d;
  return DL_OK;
}

// Either output may be null. Both are preset before Operate runs, so a host that ignores a
// failure, a bad pump number for example, still finds "unknown" and "no report" and not an old
// value.
dl_status DL_CALL dl_poll_status(dl_driver* d, int32_t pump, int32_t* host_code,
                                 int32_t* pump_state) {
  if (host_code != nullptr) *host_code = DL_HOST_UNKNOWN;
  if (pump_state != nullptr) *pump_state = DL_PUMP_NO_REPORT;
  return Operate(d, pump, [&](ROD30& r) {
    const std::uint16_t code = r.PollStatus(kChannel, static_cast<std::uint8_t>(pump));
    // Stored before Operate looks at the channel state, so the host may receive a code together
    // with a failure status.
    if (host_code != nullptr) *host_code = code;
    const std::uint8_t state = d->line->reports.Of(kChannel, static_cast<std::uint8_t>(pump)).state;
    if (pump_state != nullptr)
      *pump_state = state == dartline::sale::kStateNone ? DL_PUMP_NO_REPORT : state;
    return DL_OK;
  });
}

dl_status DL_CALL dl_pump_state(dl_driver* d, int32_t pump, int32_t nozzles, uint8_t record[16]) {
  return Operate(d, pump, [&](ROD30& r) {
    if (record == nullptr) return Null(*d, "record");
    if (nozzles < 0 || nozzles > 0xFF) return d->Fail(DL_ERR_RANGE, "nozzles must fit a byte");
    // Zeroed because the driver writes only bytes 0, 1, 14 and 15 of the record; all 16 are copied
    // to the host.
    dartline::PumpStatusRecord result{};
    r.GetPumpState(kChannel, static_cast<std::uint8_t>(pump), static_cast<std::uint8_t>(nozzles),
                   result);
    for (std::size_t i = 0; i < result.size(); ++i) record[i] = result[i];
    return DL_OK;
  });
}

// Runs with TrustCall: the sale engine returns its own verdict in result.failure, so Operate does
// not judge the channel state again afterwards. StatusOf turns the verdict into a status and
// result.reason becomes the message.
dl_status DL_CALL dl_set_prices(dl_driver* d, int32_t pump, const double* prices, int32_t count) {
  return Operate(
      d, pump,
      [&](ROD30& r) {
        if (prices == nullptr) return Null(*d, "prices");
        dartline::sale::NozzlePrices table;
        if (dl_status s = dartline::capi::PricesOf(*d, prices, count, table); s != DL_OK) return s;
        const auto result = dartline::sale::SetPumpPrices(r, d->line->reports, kChannel,
                                                          static_cast<std::uint8_t>(pump), table);
        if (result.failure == dartline::sale::SaleFailure::None) return DL_OK;
        return d->Fail(dartline::capi::StatusOf(result.failure), result.reason);
      },
      AfterCall::TrustCall);
}

dl_status DL_CALL dl_preset_volume(dl_driver* d, int32_t pump, int32_t nozzle, double volume) {
  return Operate(d, pump, [&](ROD30& r) {
    // CheckPreset has already put its message on the driver, so only the status is passed on.
    // Nothing has been sent at this point.
    if (CheckPreset(*d, volume) != DL_OK) return DL_ERR_RANGE;
    FirstBlock(r, pump);
    r.PresetVolume(kChannel, pump, nozzle, 0, volume);
    return DL_OK;
  });
}

dl_status DL_CALL dl_preset_amount(dl_driver* d, int32_t pump, int32_t nozzle, double amount) {
  return Operate(d, pump, [&](ROD30& r) {
    if (CheckPreset(*d, amount) != DL_OK) return DL_ERR_RANGE;
    // Must come directly before the command: it sends a status request when the pump's block
    // number is 0, so that the request and not the preset is lost if the pump takes the block for
    // a repeat.
    FirstBlock(r, pump);
    r.PresetAmount(kChannel, pump, nozzle, 0, amount);
    return DL_OK;
  });
}

// The nozzle is not checked here; an ERangeError from the driver reaches the host as DL_ERR_RANGE.
// The driver's 600 ms pause after authorizing blocks the calling thread on a serial line and
// passes on the simulated clock otherwise.
dl_status DL_CALL dl_authorize(dl_driver* d, int32_t pump, int32_t nozzle) {
  return Operate(d, pump, [&](ROD30& r) {
    FirstBlock(r, pump);
    r.Authorize(kChannel, pump, nozzle);
    return DL_OK;
  });
}

dl_status DL_CALL dl_stop(dl_driver* d, int32_t pump) {
  return Operate(d, pump, [&](ROD30& r) {
    FirstBlock(r, pump);
    r.StopPump(kChannel, pump, 0);
    // Not yet the host's result: a refusal by the pump throws nothing and shows only in the
    // channel state, which Operate reads after this return.
    return DL_OK;
  });
}

dl_status DL_CALL dl_read_filling(dl_driver* d, int32_t pump, double* volume, double* amount) {
  return Operate(d, pump, [&](ROD30& r) {
    if (volume == nullptr) return Null(*d, "volume");
    if (amount == nullptr) return Null(*d, "amount");
    // Sent only after both pointers have been checked. The driver then writes the amount straight
    // into the host's variable, while the volume is assigned only if ReadFilling returns.
    FirstBlock(r, pump);
    *volume = r.ReadFilling(kChannel, pump, *amount);
    return DL_OK;
  });
}

dl_status DL_CALL dl_read_filling_and_unlock(dl_driver* d, int32_t pump, double* volume,
                                             double* amount) {
  return Operate(d, pump, [&](ROD30& r) {
    if (volume == nullptr) return Null(*d, "volume");
    if (amount == nullptr) return Null(*d, "amount");
    FirstBlock(r, pump);
    r.ReadFillingAndUnlock(kChannel, pump, *volume, *amount);
    return DL_OK;
  });
}

dl_status DL_CALL dl_read_totals(dl_driver* d, int32_t pump, int32_t counter, double* total,
                                 double* second) {
  return Operate(d, pump, [&](ROD30& r) {
    // Locals let the host pass null for either figure, and keep the host's variables untouched
    // when ReadTotals throws.
    double t = 0, s = 0;
    FirstBlock(r, pump);
    r.ReadTotals(kChannel, pump, counter, t, s, 0, 0);
    if (total != nullptr) *total = t;
    if (second != nullptr) *second = s;
    return DL_OK;
  });
}

}  // extern "C"
