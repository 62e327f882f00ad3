// A whole sale or recovery, blocking, on top of the step machine.
#include <algorithm>
#include <chrono>
#include <exception>

#include "dartline/sale/sale_engine.hpp"
#include "dartline/sleep.hpp"

namespace dartline::sale {
namespace {

// Bounds the way out after a host's failure: the engine's own timeouts end it
// far sooner on any clock that moves.
constexpr int kMaxEndingSteps = 100'000;
constexpr int kMaxStepFailures = 3;

Micros SteadyNow() {
  return std::chrono::duration_cast<Micros>(std::chrono::steady_clock::now().time_since_epoch());
}

void SleepFor(Micros pause) {
  Sleep(static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(pause).count()));
}

// The host's code (a callback, or the engine under it) threw mid-sale: the
// sale must not be left with the pump authorized or filling. Stops, confirms
// and reads out on the host's clock while it works, else on the steady clock.
void EndAfterFailure(SaleEngine& engine, const RunOptions& o) noexcept {
  engine.RequestStop();
  bool hostClock = true;
  int failures = 0;
  for (int step = 0; step < kMaxEndingSteps && engine.Running(); ++step) {
    try {
      Micros now{0};
      try {
        now = hostClock && o.now ? o.now() : SteadyNow();
      } catch (...) {
        hostClock = false;
        now = SteadyNow();
      }
      if (!engine.Step(now)) return;
      if (engine.Next() == NextStep::Now) continue;
      try {
        if (hostClock && o.wait)
          o.wait(o.pollInterval);
        else
          SleepFor(o.pollInterval);
      } catch (...) {
        hostClock = false;
      }
    } catch (...) {
      if (++failures >= kMaxStepFailures) return;
    }
  }
}

template <typename Begin>
SaleRecord Run(SaleEngine& engine, const RunOptions& o, Begin begin) {
  auto now = [&o] { return o.now ? o.now() : SteadyNow(); };
  auto wait = [&o](Micros pause) { o.wait ? o.wait(pause) : SleepFor(pause); };
  try {
    if (!begin(now())) return engine.Record();
    while (engine.Step(now())) {
      if (o.keepGoing && !o.keepGoing()) engine.RequestStop();
      if (engine.Next() == NextStep::Now) continue;
      // A pump in its pause after an authorization is asked again as soon
      // as the pause ends, not a poll interval later; at least a millisecond,
      // so that a caller's clock of whole milliseconds moves on.
      const Micros t = now();
      const Micros pause = engine.NotBefore() - t;
      wait(pause > Micros{0} ? std::max<Micros>(pause, std::chrono::milliseconds(1))
                             : o.pollInterval);
    }
  } catch (...) {
    EndAfterFailure(engine, o);
    throw;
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
