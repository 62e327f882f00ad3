// A whole sale or recovery, blocking, on top of the step machine.
#include "dartline/sale/sale_engine.hpp"
#include "dartline/sleep.hpp"

namespace dartline::sale {
namespace {

template <typename Begin>
SaleRecord Run(SaleEngine& engine, const RunOptions& o, Begin begin) {
  auto now = [&o] {
    if (o.now) return o.now();
    return std::chrono::duration_cast<Micros>(std::chrono::steady_clock::now().time_since_epoch());
  };
  auto wait = [&o](Micros pause) {
    if (o.wait) {
      o.wait(pause);
      return;
    }
    Sleep(static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(pause).count()));
  };
  if (!begin(now())) return engine.Record();
  while (engine.Step(now())) {
    if (o.keepGoing && !o.keepGoing()) engine.RequestStop();
    wait(o.pollInterval);
  }
  return engine.Record();
}

}  // namespace

SaleRecord RunSale(SaleEngine& engine, const SaleRequest& request, const RunOptions& options) {
  return Run(engine, options, [&](Micros now) { return engine.Start(request, now); });
}

SaleRecord RunRecovery(SaleEngine& engine, const SaleRecord& stored, const RunOptions& options) {
  return Run(engine, options, [&](Micros now) { return engine.Recover(stored, now); });
}

}  // namespace dartline::sale
