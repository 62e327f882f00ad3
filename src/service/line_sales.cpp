// A sale's life on its line: begun, recovered, each step handed to the
// journal's writer, ended.
#include <fmt/format.h>

#include "line_runner.hpp"
#include "sale_mapping.hpp"

namespace dartline::service {

// Fills the slot before the engine starts, because OnStep drops a record while the slot holds no
// sale. The marks left by the previous sale are reset here, so its authorization time or payment
// cannot count for this one. job.prices must be set; the jobs that Finish queues for recovery have
// none and go through RecoverSale.
void LineRunner::StartSale(Slot& slot, Pending& job, line::Micros now) {
  // The pump takes the sale's prices (those fixed for it) first, between
  // sales, so the journal says when; the engine then sends the same ones.
  if (slot.pricesVersion != job.prices->version) ApplyPrices(slot, *job.prices, now);
  slot.sale = job.sale;
  slot.progress = job.progress;
  slot.authorizedAt.reset();
  slot.expiring = false;
  slot.salePaid = false;
  // When Start returns false, the engine's record is stored from here, so that this ending reaches
  // the journal too.
  if (!slot.engine->Start(job.request, now)) Store(slot, slot.engine->Record());
}

// Takes up a sale from its stored view and progress instead of a new request. salePaid is not
// reset, so a payment noted before a retry can still count when the sale is asked for again.
void LineRunner::RecoverSale(Slot& slot, Pending& job, line::Micros now) {
  slot.sale = job.sale;
  slot.progress = job.progress;
  slot.authorizedAt.reset();
  slot.expiring = false;
  // Must be set before Recover: Store turns NoAnswer and LineLost into a later retry only while
  // this is true.
  slot.recovering = true;
  cx_.log.Info("recovering sale", {{"sale", Id(job.sale.id)},
                                   {"pump", Id(slot.view.id)},
                                   {"step", std::string(StepName(job.sale))}});
  if (!slot.engine->Recover(StoredRecord(job.sale, job.progress), now))
    Store(slot, slot.engine->Record());
}

// Returning true does not mean the step is on disk: Store only posts the write, and its result
// comes back later as a WriteDone.
bool LineRunner::OnStep(const sale::SaleRecord& record) {
  Slot* slot = SlotOf(record.pump);
  if (!slot || !slot->sale) return true;
  Store(*slot, record);
  return true;
}

void LineRunner::Store(Slot& slot, const sale::SaleRecord& record) {
  if (slot.recovering && record.outcome == sale::SaleOutcome::Failed &&
      (record.failure == sale::SaleFailure::NoAnswer ||
       record.failure == sale::SaleFailure::LineLost)) {
    // The pump cannot be asked now; giving up would close the sale without
    // its figures. It stays open and is asked again later.
    slot.retryRecovery = true;
    // Leaves before slot.sale is touched, so Finish queues the sale again as it stood before this
    // failure.
    return;
  }
  SaleView& v = *slot.sale;
  ApplyRecord(record, !slot.engine->Running(), v);
  // Only the first Authorized record sets the time; a repeated one would otherwise restart the
  // timeout that ExpireUnused measures.
  if (record.step == sale::SaleStep::Authorized && !slot.authorizedAt) slot.authorizedAt = Now();
  // Both conditions matter: a sale that completes although its stop was requested keeps its own
  // outcome.
  if (slot.expiring && v.outcome == SaleOutcome::Stopped) {
    v.outcome = SaleOutcome::Expired;
    v.reason = fmt::format("nobody took up the authorization within {} s; the pump was stopped",
                           cx_.config.authorizeTimeout.count());
  }
  v.updatedAt = Clock::now();
  // These flags only go from false to true, so a later record without them cannot erase that a
  // command was sent.
  slot.progress.commandSent = slot.progress.commandSent || record.commandSent;
  slot.progress.authorizeSent = slot.progress.authorizeSent || record.authorizeSent;
  ++slot.writing;
  const int address = slot.address;
  // The writer works on copies of the view and progress, as the slot may change before the write
  // runs. The revision is therefore set on the copy that is published, not on slot.sale.
  cx_.writer.Post([this, v, progress = slot.progress, address]() mutable {
    WriteDone done;
    done.address = address;
    try {
      v.revision = cx_.journal.Record(v, progress);
      done.stored = true;
      cx_.log.Debug("sale step", {{"sale", Id(v.id)},
                                  {"pump", Id(v.pump)},
                                  {"step", std::string(StepName(v))},
                                  {"volume", Id(v.volume)}});
      Publish(EventKind::Sale, v);
    } catch (const std::exception& e) {
      cx_.log.Error("journal write failed; the sale is stopped",
                    {{"sale", Id(v.id)}, {"error", e.what()}});
      done.what = fmt::format("the journal could not record the {} step", StepName(v));
    }
    // Sent after success and failure alike, so each write counted in slot.writing gets its reply.
    requests_.Push(std::move(done));
  });
}

// Withdraws an authorization once its time is up. With a timeout of 60 s and an authorization at
// 100 s, calls before 160 s return and the one at 160 s stops the pump. A sale that has moved past
// the Authorized step is left alone.
void LineRunner::ExpireUnused(Slot& slot, line::Micros now) {
  if (!slot.sale || slot.expiring || !slot.authorizedAt ||
      slot.sale->step != SaleStep::Authorized ||
      now - *slot.authorizedAt < cx_.config.authorizeTimeout)
    return;
  // Set before the stop is requested, so that Store can turn the resulting Stopped into Expired,
  // and later calls do not ask again.
  slot.expiring = true;
  cx_.log.Warn("authorization not taken up, withdrawn",
               {{"sale", Id(slot.sale->id)}, {"pump", Id(slot.view.id)}});
  slot.engine->RequestStop();
}

void LineRunner::Finish(Slot& slot) {
  if (!slot.sale) return;
  const bool retry = slot.retryRecovery;
  // Cleared before the Store below, which therefore records even a NoAnswer failure instead of
  // asking for another retry.
  slot.recovering = slot.retryRecovery = false;
  if (retry) {
    cx_.log.Warn("pump does not answer; its unfinished sale is asked for again later",
                 {{"sale", Id(slot.sale->id)},
                  {"pump", Id(slot.view.id)},
                  {"reason", slot.engine->Record().reason}});
    Pending job;
    job.recover = true;
    job.sale = *slot.sale;
    job.progress = slot.progress;
    job.notBefore = Now() + std::chrono::duration_cast<line::Micros>(cx_.options.recoveryRetry);
    // Goes to the front, ahead of the pump's other pending jobs. slot.view.sale and afterEnd stay
    // as they are, since the sale has not ended.
    slot.pending.push_front(std::move(job));
    slot.sale.reset();
    return;
  }
  // The engine's last word, should its closing step not have reached us.
  if (slot.sale->outcome == SaleOutcome::Running) Store(slot, slot.engine->Record());
  // Refers into slot.sale, so the reset has to come after the last use of v.
  const SaleView& v = *slot.sale;
  cx_.log.Write(v.outcome == SaleOutcome::Completed || v.outcome == SaleOutcome::Recovered
                    ? LogLevel::Info
                    : LogLevel::Warning,
                "sale ended",
                {{"sale", Id(v.id)},
                 {"pump", Id(v.pump)},
                 {"outcome", std::string(OutcomeName(v.outcome))},
                 {"volume", Id(v.volume)},
                 {"amount", Id(v.amount)},
                 {"reason", v.reason}});
  // A sale of volume 0 owes nothing, and one paid before its end was marked by Take(PaidRequest&);
  // neither is listed as unpaid.
  if (v.volume > 0 && !slot.salePaid && !cx_.options.authorizeOnLift)
    slot.view.unpaid.push_back(v.id);
  slot.salePaid = false;
  slot.sale.reset();
  slot.view.sale.reset();
  Show(slot, EventKind::PumpState);
  std::deque<StartRequest> waiting;
  // Taken out once the slot is free, and swapped first so that a request put back into afterEnd
  // does not disturb the loop.
  waiting.swap(slot.afterEnd);
  for (auto& r : waiting) Take(r);
}

void LineRunner::RefuseWaiting() {
  for (auto& slot : slots_) {
    for (auto& r : slot->afterEnd) {
      AuthorizeResult refused;
      refused.refusal = Refusal::LineDown;
      refused.message = "the service is stopping";
      r.answer->set_value(std::move(refused));
    }
    // Each promise can be answered only once; a request left here would throw if it were answered
    // again.
    slot->afterEnd.clear();
    // The pause is over with the line: what waited for it is done now.
    std::deque<std::function<void()>> asks;
    asks.swap(slot->afterPause);
    for (auto& ask : asks) ask();
  }
}

}  // namespace dartline::service
