// A filling held (suspended) and let go on (resumed) by the station, each
// confirmed by the pump's own state; the pump's totalizers read on demand;
// both kept from a pump in its pause after an authorization.
#include <fmt/format.h>

#include "dartline/dart_codes.hpp"
#include "dartline/exceptions.hpp"
#include "dartline/sale/pump_reports.hpp"
#include "dartline/sale/status_request.hpp"
#include "line_runner.hpp"

namespace dartline::service {
namespace {

// Fresh status asks before the pump counts as not having answered.
constexpr int kConfirmAsks = 3;

}  // namespace

// Only queues the request; Take(HoldRequest&) and the Hold that takes a slot do the work and
// fulfil the future.
std::future<Result> LineRunner::Hold(int address, bool suspend) {
  return Queue(
      [&](auto answer) {
        return HoldRequest{address, suspend, std::move(answer)};
      },
      NotRunning());
}

void LineRunner::Take(HoldRequest& r) {
  Slot* slot = SlotOf(r.address);
  if (!slot) {
    r.answer->set_value({Refusal::UnknownPump, fmt::format("no pump at address {}", r.address)});
    return;
  }
  // Copied out of the request because a postponed ask may run after r is gone.
  auto answer = r.answer;
  const bool suspend = r.suspend;
  // True means that InPause has kept the ask and it will give the answer. Going on would set the
  // same promise twice, which throws.
  if (InPause(*slot, [this, slot, answer, suspend] { answer->set_value(Hold(*slot, suspend)); }))
    return;
  answer->set_value(Hold(*slot, suspend));
}

// Returns false when the caller may go ahead now. With NotBefore at 10.5 s, an ask at 10.2 s is
// queued and one at 10.5 s is not.
bool LineRunner::InPause(Slot& slot, std::function<void()> ask) {
  // Nothing goes to a pump in its pause after an authorization.
  if (!slot.engine->Running() || Now() >= slot.engine->NotBefore()) return false;
  slot.afterPause.push_back(std::move(ask));
  return true;
}

// Runs the postponed asks in the order they came, once the pause is over or the engine has stopped
// running. They do not pass through InPause again, so none is postponed twice.
void LineRunner::AfterPause(Slot& slot, line::Micros now) {
  if (slot.afterPause.empty() || (slot.engine->Running() && now < slot.engine->NotBefore())) return;
  std::deque<std::function<void()>> asks;
  asks.swap(slot.afterPause);
  for (auto& ask : asks) ask();
}

// Judges the request by the last observed state, sends the command, then demands a fresh report
// and judges again by that. Success means that the pump's state shows it, not just that the
// command went out.
Result LineRunner::Hold(Slot& slot, bool suspend) {
  const int id = slot.view.id;
  if (!slot.view.online) return {Refusal::LineDown, fmt::format("pump {} does not answer", id)};
  const std::uint8_t state = slot.view.pumpState;
  const bool held = state == sale::kStateSuspended;
  // An authorized pump counts as going, so it can be held before any fuel flows. A resume asked of
  // a filling pump succeeds without a frame being sent.
  const bool going = state == sale::kStateAuthorized || state == sale::kStateFilling;
  // Asked again for what the pump already does: nothing to send.
  if (suspend ? held : going) return {};
  if (suspend && !going)
    return {Refusal::NotFilling, fmt::format("pump {} has no filling to hold: it reports {}", id,
                                             sale::PumpStateText(state))};
  if (!suspend && !held)
    return {Refusal::NotSuspended,
            fmt::format("pump {} is not suspended: it reports {}", id, sale::PumpStateText(state))};
  // Stays false when the driver throws, so a failed send and a missing report end in the same
  // LineDown answer.
  bool answered = false;
  try {
    if (suspend)
      cx_.driver.SuspendPump(channel_, slot.address);
    else
      cx_.driver.ResumePump(channel_, slot.address);
    answered = sale::FreshReport(cx_.driver, cx_.reports, channel_, slot.address, kConfirmAsks);
  } catch (const dartline::Exception&) {
  }
  if (!answered)
    return {Refusal::LineDown,
            fmt::format("pump {} did not answer the {}", id, suspend ? "suspend" : "resume")};
  // Brings the fresh report into slot.view; the local state still holds what the pump reported
  // before the command.
  Observe(slot, true, slot.view.hostCode, Now());
  const std::uint8_t now = slot.view.pumpState;
  // A resume counts as taken in any state but suspended, so a filling that ended right after it is
  // no failure. A suspend needs exactly the suspended state.
  if ((now == sale::kStateSuspended) != suspend)
    return {Refusal::NotTaken,
            fmt::format("pump {} did not take the {}: it reports {}", id,
                        suspend ? "suspend" : "resume", sale::PumpStateText(now))};
  cx_.log.Info(suspend ? "filling suspended" : "filling resumed", {{"pump", Id(id)}});
  return {};
}

std::future<TotalsResult> LineRunner::Totals(int address) {
  const Result down = NotRunning();
  return Queue(
      [&](auto answer) {
        return TotalsRequest{address, std::move(answer)};
      },
      TotalsResult{down.refusal, down.message, {}, {}});
}

void LineRunner::Take(TotalsRequest& r) {
  Slot* slot = SlotOf(r.address);
  if (!slot) {
    r.answer->set_value(
        {Refusal::UnknownPump, fmt::format("no pump at address {}", r.address), {}, {}});
    return;
  }
  auto answer = r.answer;
  if (InPause(*slot, [this, slot, answer] { answer->set_value(ReadTotals(*slot)); })) return;
  answer->set_value(ReadTotals(*slot));
}

// A counter that cannot be read leaves its value empty and the loop goes on, so a result without a
// refusal may still lack figures. Callers must check each volume and amount.
TotalsResult LineRunner::ReadTotals(Slot& slot) {
  TotalsResult out;
  out.at = Clock::now();
  if (!slot.view.online) {
    out.refusal = Refusal::LineDown;
    out.message = fmt::format("pump {} does not answer", slot.view.id);
    return out;
  }
  // Counter n is nozzle n's volume, 0x10 + n its amount.
  const auto read = [&](std::uint8_t counter) -> std::optional<std::int64_t> {
    const auto& report = cx_.reports.Of(channel_, slot.address);
    // Noted before the request, as the report is updated in place and keeps its old total if no
    // answer comes. An unchanged count would otherwise pass an earlier reading off as new.
    const std::uint32_t mark = report.totalReports;
    try {
      // Only filled for the driver's sake; the value returned is the report's integer total.
      double total = 0, second = 0;
      cx_.driver.ReadTotals(channel_, slot.address, counter, total, second, 0, 0);
    } catch (const dartline::Exception&) {
      return std::nullopt;
    }
    // The counter must match too, or a reading of another nozzle could be taken for this one.
    if (report.totalReports == mark || report.counter != counter) return std::nullopt;
    return report.total;
  };
  for (int n = 1; n <= slot.nozzles; ++n) {
    NozzleTotals t;
    t.nozzle = n;
    // Nozzles count from 1 and grades from 0: nozzle 2 takes grade index 1 and reads counters 0x02
    // and 0x12. There must be a configured grade for each nozzle, or at() throws.
    t.grade = slot.config->grades.at(static_cast<std::size_t>(n - 1));
    t.volume = read(static_cast<std::uint8_t>(n));
    t.amount = read(static_cast<std::uint8_t>(dart::kAmountCounters + n));
    out.nozzles.push_back(std::move(t));
  }
  return out;
}

}  // namespace dartline::service
