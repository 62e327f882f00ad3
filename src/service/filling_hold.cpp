// A filling held (suspended) and let go on (resumed) by the station, each
// confirmed by the pump's own state.
#include <fmt/format.h>

#include "dartline/exceptions.hpp"
#include "dartline/sale/pump_reports.hpp"
#include "dartline/sale/status_request.hpp"
#include "line_runner.hpp"

namespace dartline::service {
namespace {

// Fresh status asks before the pump counts as not having answered.
constexpr int kConfirmAsks = 3;

}  // namespace

// Only queues the request; the future is fulfilled later, when Take or TakeHolds runs the private
// Hold. A line that is not running is answered at once instead of being queued.
std::future<Result> LineRunner::Hold(int address, bool suspend) {
  auto answer = std::make_shared<std::promise<Result>>();
  auto future = answer->get_future();
  std::lock_guard lock(runMutex_);
  if (!running_) {
    answer->set_value({Refusal::LineDown, fmt::format("line {} is not running", Number())});
    return future;
  }
  requests_.Push(HoldRequest{address, suspend, std::move(answer)});
  return future;
}

void LineRunner::Take(HoldRequest& r) {
  Slot* slot = SlotOf(r.address);
  if (!slot) {
    r.answer->set_value({Refusal::UnknownPump, fmt::format("no pump at address {}", r.address)});
    return;
  }
  // Nothing goes to a pump in its pause after an authorization.
  if (slot->engine->Running() && Now() < slot->engine->NotBefore()) {
    // The promise moves along with the request, so the caller's future stays open until TakeHolds
    // answers it.
    slot->holds.push_back(std::move(r));
    return;
  }
  r.answer->set_value(Hold(*slot, r.suspend));
}

// Does nothing while the engine's pause lasts; after it, answers the parked requests in the order
// they came.
void LineRunner::TakeHolds(Slot& slot, line::Micros now) {
  if (slot.holds.empty() || (slot.engine->Running() && now < slot.engine->NotBefore())) return;
  // Emptying the slot's queue first means each request is taken from it once, before any exchange
  // with the pump.
  std::deque<HoldRequest> holds;
  holds.swap(slot.holds);
  for (auto& h : holds) h.answer->set_value(Hold(slot, h.suspend));
}

// Checks the last known state, sends the command, then judges by a fresh report rather than by the
// sending alone.
Result LineRunner::Hold(Slot& slot, bool suspend) {
  const int id = slot.view.id;
  if (!slot.view.online) return {Refusal::LineDown, fmt::format("pump {} does not answer", id)};
  const std::uint8_t state = slot.view.pumpState;
  const bool held = state == sale::kStateSuspended;
  // Authorized counts as going: a pump can be suspended before fuel flows, and resuming an
  // authorized pump succeeds with nothing sent.
  const bool going = state == sale::kStateAuthorized || state == sale::kStateFilling;
  // Asked again for what the pump already does: nothing to send.
  if (suspend ? held : going) return {};
  if (suspend && !going)
    return {Refusal::NotFilling, fmt::format("pump {} has no filling to hold: it reports {}", id,
                                             sale::PumpStateText(state))};
  if (!suspend && !held)
    return {Refusal::NotSuspended,
            fmt::format("pump {} is not suspended: it reports {}", id, sale::PumpStateText(state))};
  // Stays false when the driver throws, so an exception and a pump that gives no fresh report both
  // end as LineDown.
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
  Observe(slot, true, slot.view.hostCode, Now());
  // Read again after Observe, because `state` dates from before the command.
  const std::uint8_t now = slot.view.pumpState;
  // A suspend needs the suspended state: a pump still filling gives NotTaken. A resume accepts
  // every state but suspended, so a filling that has ended meanwhile also passes.
  if ((now == sale::kStateSuspended) != suspend)
    return {Refusal::NotTaken,
            fmt::format("pump {} did not take the {}: it reports {}", id,
                        suspend ? "suspend" : "resume", sale::PumpStateText(now))};
  cx_.log.Info(suspend ? "filling suspended" : "filling resumed", {{"pump", Id(id)}});
  return {};
}

}  // namespace dartline::service
