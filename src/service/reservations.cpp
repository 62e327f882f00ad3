// Pumps reserved for one till's sales for a while: kept in the journal, given
// up by the till or once their time is over.
#include <fmt/format.h>

#include "line_runner.hpp"

namespace dartline::service {

std::future<Result> LineRunner::Reserve(int address, const std::string& till,
                                        std::chrono::seconds duration) {
  return Queue(
      [&](auto answer) {
        return ReserveRequest{address, till, duration, std::move(answer)};
      },
      NotRunning());
}

void LineRunner::Take(ReserveRequest& r) {
  Slot* slot = SlotOf(r.address);
  if (!slot) {
    r.answer->set_value({Refusal::UnknownPump, fmt::format("no pump at address {}", r.address)});
    return;
  }
  // A reservation past its time is dropped first, or it would refuse another till until the pump's
  // next turn in Serve.
  ExpireReservation(*slot);
  const PumpView& v = slot->view;
  // The holder may renew or release its own reservation; another till is refused either way. While
  // till "A" holds the pump, a request from till "B" with duration 0 ends here too.
  if (!v.reservedBy.empty() && v.reservedBy != r.till) {
    r.answer->set_value(
        {Refusal::Reserved, fmt::format("pump {} is reserved for till {}", v.id, v.reservedBy)});
    return;
  }
  if (r.duration.count() <= 0) {
    // Releasing a pump nobody holds succeeds without a journal write or an event.
    if (v.reservedBy.empty()) {
      r.answer->set_value({});
      return;
    }
    SetReservation(*slot, "", std::nullopt, std::move(r.answer));
    return;
  }
  SetReservation(*slot, r.till, Clock::now() + r.duration, std::move(r.answer));
}

void LineRunner::ExpireReservation(Slot& slot) {
  // SetReservation writes reservedBy and reservedUntil together, so the dereference is valid only
  // because the empty test comes first.
  if (slot.view.reservedBy.empty() || Clock::now() < *slot.view.reservedUntil) return;
  cx_.log.Info("reservation over", {{"pump", Id(slot.view.id)}, {"till", slot.view.reservedBy}});
  SetReservation(slot, "", std::nullopt, nullptr);
}

void LineRunner::SetReservation(Slot& slot, std::string till,
                                std::optional<Clock::time_point> until,
                                std::shared_ptr<std::promise<Result>> answer) {
  PumpView& v = slot.view;
  const bool reserved = !till.empty();
  // Built before the view is overwritten: a release has to name the till that held the pump, and
  // with no end time the present moment is stored.
  const Reservation stored{v.id, reserved ? till : v.reservedBy, until.value_or(Clock::now())};
  v.reservedBy = std::move(till);
  v.reservedUntil = until;
  Show(slot, EventKind::PumpState);
  if (reserved) cx_.log.Info("pump reserved", {{"pump", Id(v.id)}, {"till", v.reservedBy}});
  // Held at once, whatever the disk does: the caller hears when the journal
  // could not store it.
  cx_.writer.Post([this, stored, reserved, answer = std::move(answer)] {
    Result r;
    try {
      cx_.journal.SaveReservation(stored, reserved);
    } catch (const std::exception& e) {
      cx_.log.Error("journal write failed", {{"pump", Id(stored.pump)}, {"error", e.what()}});
      r = {Refusal::JournalUnavailable,
           fmt::format("pump {} is {} until the service restarts: the journal could not store it",
                       stored.pump, reserved ? "reserved" : "released")};
    }
    // Null when ExpireReservation ended the reservation: no caller is waiting then.
    if (answer) answer->set_value(std::move(r));
  });
}

}  // namespace dartline::service
