// Pumps closed to sales and opened again, the emergency stop of a line, and
// the sales a pump holds until they are closed.
#include <fmt/format.h>

#include <algorithm>

#include "dartline/exceptions.hpp"
#include "dartline/sale/pump_reports.hpp"
#include "dartline/sale/status_request.hpp"
#include "line_runner.hpp"

namespace dartline::service {
namespace {

// A pump that still reports a live state is sent its stop again this many
// times before it is reported not stopped.
constexpr int kStopRounds = 3;
// Fresh status asks per round; a pump may report its old state once more.
constexpr int kAsksPerRound = 3;

}  // namespace

Result LineRunner::NotRunning() const {
  return {Refusal::LineDown, fmt::format("line {} is not running", Number())};
}

std::future<Result> LineRunner::Close(int address, bool close) {
  return Queue(
      [&](auto answer) {
        return CloseRequest{address, close, std::move(answer)};
      },
      NotRunning());
}

std::future<std::vector<PumpStopped>> LineRunner::EmergencyStop() {
  std::vector<PumpStopped> none;
  for (const auto& s : slots_) none.push_back({s->view.id, StopConfirmation::Unreachable});
  return Queue([](auto answer) { return EmergencyStopRequest{std::move(answer)}; },
               std::move(none));
}

std::future<void> LineRunner::ReleaseEmergencyStop() {
  auto answer = std::make_shared<std::promise<void>>();
  auto future = answer->get_future();
  std::lock_guard lock(runMutex_);
  if (!running_) {
    answer->set_value();
    return future;
  }
  requests_.Push(ReleaseRequest{std::move(answer)});
  return future;
}

void LineRunner::Take(CloseRequest& r) {
  Slot* slot = SlotOf(r.address);
  if (!slot) {
    r.answer->set_value({Refusal::UnknownPump, fmt::format("no pump at address {}", r.address)});
    return;
  }
  SetClosed(*slot, r.close, false, std::move(r.answer));
}

void LineRunner::Take(EmergencyStopRequest& r) {
  // The stops go first, one frame per pump, before anything else on the line.
  for (auto& slot : slots_) {
    try {
      cx_.driver.StopPump(channel_, slot->address, 0);
    } catch (const dartline::Exception&) {
    }
  }
  // A pump closed by hand stays closed by hand, so that the release leaves it.
  for (auto& slot : slots_) {
    if (!slot->view.closed) SetClosed(*slot, true, true, nullptr);
    // Its sale ends as a stopped one: read out and stored.
    StopSales(*slot);
  }
  std::vector<PumpStopped> found;
  for (auto& slot : slots_) found.push_back(ConfirmStopped(*slot));
  for (int round = 1; round < kStopRounds; ++round) {
    for (std::size_t i = 0; i < found.size(); ++i) {
      if (found.at(i).confirmation != StopConfirmation::NotStopped) continue;
      try {
        cx_.driver.StopPump(channel_, slots_.at(i)->address, 0);
      } catch (const dartline::Exception&) {
      }
      found.at(i) = ConfirmStopped(*slots_.at(i));
    }
  }
  for (const auto& f : found)
    if (f.confirmation != StopConfirmation::Stopped)
      cx_.log.Error(
          "pump not confirmed stopped",
          {{"pump", Id(f.pump)},
           {"why", f.confirmation == StopConfirmation::Unreachable
                       ? "it does not answer"
                       : std::string("it still reports ") + sale::PumpStateText(f.pumpState)}});
  r.answer->set_value(std::move(found));
}

void LineRunner::Take(ReleaseRequest& r) {
  for (auto& slot : slots_)
    if (slot->view.closed && slot->view.closedByEmergency) SetClosed(*slot, false, false, nullptr);
  r.answer->set_value();
}

void LineRunner::Take(PaidRequest& r) {
  Slot* slot = SlotOf(r.address);
  if (!slot) return;
  if (slot->sale && slot->sale->id == r.sale) slot->salePaid = true;
  auto& unpaid = slot->view.unpaid;
  const auto at = std::find(unpaid.begin(), unpaid.end(), r.sale);
  if (at == unpaid.end()) return;
  unpaid.erase(at);
  Show(*slot, EventKind::PumpState);
}

PumpStopped LineRunner::ConfirmStopped(const Slot& slot) {
  PumpStopped out{slot.view.id, StopConfirmation::Unreachable};
  try {
    if (!sale::FreshReport(cx_.driver, cx_.reports, channel_, slot.address, kAsksPerRound))
      return out;
  } catch (const dartline::Exception&) {
    return out;
  }
  out.pumpState = cx_.reports.Of(channel_, slot.address).state;
  out.confirmation =
      sale::Live(out.pumpState) ? StopConfirmation::NotStopped : StopConfirmation::Stopped;
  return out;
}

void LineRunner::SetClosed(Slot& slot, bool closed, bool byEmergency,
                           std::shared_ptr<std::promise<Result>> answer) {
  PumpView& v = slot.view;
  if (v.closed == closed && v.closedByEmergency == (closed && byEmergency)) {
    if (answer) answer->set_value({});
    return;
  }
  v.closed = closed;
  v.closedByEmergency = closed && byEmergency;
  Show(slot, EventKind::PumpState);
  cx_.log.Info(closed ? "pump closed" : "pump opened",
               {{"pump", Id(v.id)}, {"by", byEmergency ? "emergency stop" : "station"}});
  const PumpClosure closure{v.id, v.closedByEmergency, Clock::now()};
  // Closed at once, whatever the disk does: a closure the journal cannot
  // store holds until the service restarts, and the caller hears so.
  cx_.writer.Post([this, closure, closed, answer = std::move(answer)] {
    Result r;
    try {
      cx_.journal.SavePumpClosure(closure, closed);
    } catch (const std::exception& e) {
      cx_.log.Error("journal write failed", {{"pump", Id(closure.pump)}, {"error", e.what()}});
      r = {Refusal::JournalUnavailable,
           fmt::format("pump {} is {} until the service restarts: the journal could not store it",
                       closure.pump, closed ? "closed" : "open")};
    }
    if (answer) answer->set_value(std::move(r));
  });
}

}  // namespace dartline::service
