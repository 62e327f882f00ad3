// How every driver call of the C interface runs: the pump number checked,
// the driver's pauses on the simulated line's clock, its exceptions and the
// line's state afterwards turned into one status with a message that names
// the pump and the line's failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dartline/exceptions.hpp"
#include "dartline/sale/sale_record.hpp"
#include "dartline/sale/status_request.hpp"
#include "dartline/sim/virtual_sleep.hpp"
#include "handles.hpp"

namespace dartline::capi {

inline constexpr std::uint8_t kChannel = dl_line::kChannel;

// DL_ERR_ARGUMENT on the driver: "<what> is null".
dl_status Null(dl_driver& d, std::string_view what);
// The status for a line that reads as failed after the driver returned.
dl_status LineFailure(dl_driver& d, std::int32_t pump);
// The status for an exchange that failed (ESerialIO).
dl_status ExchangeFailure(dl_driver& d, std::int32_t pump, const ESerialIO& e);

// The C interface's status for the sale engine's failures.
dl_status StatusOf(sale::SaleFailure failure) noexcept;
// A host's prices (count 1..6) as the sale engine takes them.
dl_status PricesOf(dl_driver& d, const double* prices, std::int32_t count, sale::NozzlePrices& out);

// Before a command: a driver that is new, or whose line was set up again,
// numbers its next block 1, and the pump may have taken a block 1 last (from
// the driver before): it would acknowledge the command and ignore it. A
// status request takes that loss instead. (The number also passes 0 once in
// every 15 blocks; the request is harmless then.)
inline void FirstBlock(ROD30& driver, std::int32_t pump) {
  if (driver.TxSeq[kChannel][pump] == 0)
    sale::AskStatus(driver, kChannel, static_cast<std::uint8_t>(pump));
}

enum class AfterCall : std::uint8_t {
  CheckLine,  // DL_OK only when the line still reads good
  TrustCall,  // the call's own status stands (it judged the line itself)
};

// Runs op(driver) for `pump`.
template <typename Op>
dl_status Operate(dl_driver* d, std::int32_t pump, Op&& op,
                  AfterCall after = AfterCall::CheckLine) noexcept {
  if (d == nullptr) return NullArgument("driver");
  return Guarded(*d, [&]() -> dl_status {
    if (pump < 1 || pump > 32) return d->Fail(DL_ERR_RANGE, "pump must lie in 1..32");
    // On a simulated line the driver's pauses pass on the line's own clock.
    std::optional<sim::VirtualSleep> pauses;
    if (d->line->simulated) pauses.emplace(*d->line->simulated);
    try {
      const dl_status status = op(*d->rod30);
      if (status != DL_OK || after == AfterCall::TrustCall) return status;
    } catch (const ESerialIO& e) {
      return ExchangeFailure(*d, pump, e);
    }
    if (d->rod30->GetChannelState(kChannel) != kLineGood) return LineFailure(*d, pump);
    return DL_OK;
  });
}

}  // namespace dartline::capi
