// What a line does with each request it takes.
#include <fmt/format.h>

#include "dartline/exceptions.hpp"
#include "line_runner.hpp"
#include "sale_mapping.hpp"

namespace dartline::service {

// A request is moved out and popped before its handler runs, and the variant's type picks the Take
// overload.
void LineRunner::TakeRequests() {
  requests_.Take(taken_);
  while (!taken_.empty()) {
    LineRequest request = std::move(taken_.front());
    taken_.pop_front();
    std::visit([this](auto& r) { Take(r); }, request);
  }
}

void LineRunner::Take(CallRequest& r) {
  if (!r.call) return;  // a wake-up only
  (*r.call)(sim_);
  // Set only after the call has run, so whoever waits on it finds the work done.
  r.done->set_value();
}

void LineRunner::Take(RecoverRequest& r) {
  Slot* slot = SlotOf(r.progress.address);
  if (!slot) return;
  Pending job;
  // This mark keeps the job in the queue when a stop ends the sales not yet begun (see
  // EndAllUnbegun).
  job.recover = true;
  job.sale = std::move(r.sale);
  job.progress = std::move(r.progress);
  slot->view.sale = job.sale.id;
  slot->pending.push_back(std::move(job));
  Show(*slot, std::nullopt);
}

// The answer promise is set once on each path: by a refusal here, or later by whoever takes it
// over, OpenSale or the request parked in afterEnd. The slot is tested first because the later
// tests read it.
void LineRunner::Take(StartRequest& r) {
  Slot* slot = SlotOf(r.address);
  AuthorizeResult refused;
  const auto refuse = [&](Refusal why, std::string message) {
    refused.refusal = why;
    refused.message = std::move(message);
    r.answer->set_value(std::move(refused));
  };
  if (!slot) return refuse(Refusal::UnknownPump, fmt::format("no pump at address {}", r.address));
  if (stop_) return refuse(Refusal::LineDown, "the service is stopping");
  if (slot->view.closed)
    return refuse(Refusal::PumpClosed, fmt::format("pump {} is closed", slot->view.id));
  // Comes before the test below, which looks only at who holds the reservation and not at whether
  // it has run out.
  ExpireReservation(*slot);
  if (!slot->view.reservedBy.empty() && slot->view.reservedBy != r.request.till)
    return refuse(Refusal::Reserved, fmt::format("pump {} is reserved for till {}", slot->view.id,
                                                 slot->view.reservedBy));
  // A prepaid sale is paid already; postpaid ones wait for their till.
  const auto limit = static_cast<std::size_t>(cx_.config.unpaidLimit);
  // With a limit of 2 and two unpaid sales, a third postpaid request is refused while a prepaid
  // one goes on.
  if (r.request.mode == PaymentMode::Postpay && slot->view.unpaid.size() >= limit)
    return refuse(Refusal::UnpaidSales,
                  fmt::format("pump {} holds {} sales not closed yet: close one first",
                              slot->view.id, slot->view.unpaid.size()));
  if (slot->sale && !slot->engine->Running()) {
    // The sale has ended; its last step is on its way to the disk.
    slot->afterEnd.push_back(std::move(r));
    return;
  }
  if (slot->Busy()) {
    // The sale under way is named first, else the first one waiting. With neither, the sale is
    // still being stored and has no id yet, so the message goes without one.
    const std::optional<SaleId> under = slot->sale ? std::optional(slot->sale->id)
                                        : !slot->pending.empty()
                                            ? std::optional(slot->pending.front().sale.id)
                                            : std::nullopt;
    return refuse(Refusal::PumpBusy,
                  under ? fmt::format("pump {} has sale {} under way", slot->view.id, *under)
                        : fmt::format("pump {} has a sale being opened", slot->view.id));
  }
  if (!slot->view.online)
    return refuse(Refusal::LineDown, fmt::format("pump {} does not answer", slot->view.id));
  OpenSale(*slot, r.request, std::move(r.answer));
}

void LineRunner::OpenSale(Slot& slot, const AuthorizeRequest& request,
                          std::shared_ptr<std::promise<AuthorizeResult>> answer) {
  const auto refuse = [&](Refusal why, std::string message) {
    if (!answer) return;
    AuthorizeResult r;
    r.refusal = why;
    r.message = std::move(message);
    answer->set_value(std::move(r));
  };
  // The sale's price is fixed here, from the table in force, and never
  // taken again: what is stored is what the pump is given.
  Pending job;
  job.prices = cx_.prices.Current();
  job.request.nozzle = static_cast<std::uint8_t>(request.nozzle);
  job.request.nozzles = slot.nozzles;
  job.request.prices = job.prices->For(*slot.config);
  job.request.preset = request.preset;
  if (request.preset.kind != PresetKind::None && request.preset.value <= 0)
    return refuse(Refusal::BadPreset, "a preset must be above 0.00");
  if (const std::string why = sale::CheckRequest(job.request); !why.empty())
    return refuse(Refusal::BadPreset, why);

  NewSale n;
  n.pump = slot.view.id;
  n.line = slot.view.line;
  n.address = slot.address;
  n.nozzles = slot.nozzles;
  n.nozzle = request.nozzle;
  // Nozzles count from 1 and grades from 0: nozzle 2 reads grades[1].
  n.grade = slot.config->grades.at(static_cast<std::size_t>(request.nozzle - 1));
  n.price = job.request.prices.Of(request.nozzle);
  n.preset = request.preset;
  n.idempotencyKey = request.idempotencyKey;
  n.mode = request.mode;
  // Only the first `count` entries of the price array are in use, so with a count of 3 three
  // prices are stored.
  n.prices.assign(job.request.prices.value.begin(),
                  job.request.prices.value.begin() + job.request.prices.count);
  // Copies the place out of n, so it has to come before n is moved into the write below.
  job.progress = {static_cast<const SalePlace&>(n), false, false};
  slot.opening = std::move(job);
  // Cleared so that a stop meant for an earlier sale cannot end this one.
  slot.stopOpening = false;
  ++slot.writing;
  const int address = slot.address;
  // Runs on the writer's thread when there is one, so it touches no slot: it carries the address,
  // and the outcome returns to the line through requests_.
  cx_.writer.Post([this, n = std::move(n), answer = std::move(answer), address] {
    WriteDone done;
    done.address = address;
    done.answer = answer;
    AuthorizeResult& r = done.result;
    try {
      bool repeated = false;
      SaleView sale = cx_.journal.CreateSale(n, Clock::now(), repeated);
      r.sale = sale.id;
      r.repeated = repeated;
      done.stored = true;
      // A repeated request is answered with the id of the sale already stored, but `opened` stays
      // empty, so the line does not start that sale a second time.
      if (!repeated) {
        Publish(EventKind::Sale, sale);
        done.opened = std::move(sale);
      }
    } catch (const std::exception& e) {
      cx_.log.Error("journal write failed", {{"pump", Id(n.pump)}, {"error", e.what()}});
      r.refusal = Refusal::JournalUnavailable;
      r.message = "the sale could not be stored; nothing was sent";
      done.what = r.message;
    }
    requests_.Push(std::move(done));
  });
}

// Ends the opening of a sale, or reports on a write made for a sale under way. The two are told
// apart by slot.opening together with a write count back at zero.
void LineRunner::Take(WriteDone& r) {
  Slot* slot = SlotOf(r.address);
  if (!slot) return;
  --slot->writing;
  if (slot->opening && slot->writing == 0) {
    Pending job = std::move(*slot->opening);
    slot->opening.reset();
    // Empty when the write failed or the request was a repeat: the job is then dropped, and the
    // answer below still tells the POS which it was.
    if (r.opened) {
      job.sale = std::move(*r.opened);
      cx_.log.Info("sale requested", {{"sale", Id(job.sale.id)},
                                      {"pump", Id(slot->view.id)},
                                      {"nozzle", Id(job.sale.nozzle)}});
      // A stop came while the sale was being stored. It ends without entering the queue, and the
      // POS still gets its id.
      if (slot->stopOpening) {
        slot->stopOpening = false;
        EndUnbegun(*slot, std::move(job.sale), job.progress);
      } else {
        slot->view.sale = job.sale.id;
        slot->pending.push_back(std::move(job));
        Show(*slot, EventKind::PumpState);
      }
    }
    // The POS hears of its sale once it is stored and the pump shows it.
    if (r.answer) r.answer->set_value(std::move(r.result));
    slot->due = !slot->pending.empty();  // it begins at once
    return;
  }
  if (!r.stored && slot->sale && slot->engine->Running()) slot->engine->StepNotStored(r.what);
  // A sale that goes on without a word from the pump, or one to be finished.
  slot->due = slot->writing == 0 && slot->sale &&
              (!slot->engine->Running() || slot->engine->Next() == sale::NextStep::Now);
}

void LineRunner::Take(StopRequest& r) {
  Slot* slot = SlotOf(r.address);
  if (!slot) return;
  // With a write still out, the stop is left to the engine or to stopOpening, and no command goes
  // to the pump from here.
  if (StopSales(*slot) || slot->writing > 0) return;
  // No sale of ours: still make sure the pump does not stay authorized.
  try {
    cx_.driver.StopPump(channel_, slot->address, 0);
  } catch (const dartline::Exception&) {
  }
}

// True only when a running sale was asked to stop. Ending waiting sales alone gives false, so the
// caller may still send the pump a stop.
bool LineRunner::StopSales(Slot& slot) {
  // Sales not begun end here, untouched.
  EndAllUnbegun(slot);
  if (!slot.engine->Running()) return false;
  slot.engine->RequestStop();
  return true;
}

void LineRunner::EndAllUnbegun(Slot& slot) {
  // Only marked here, as the sale has no id to record yet; Take(WriteDone) ends it once it is
  // stored.
  if (slot.opening) slot.stopOpening = true;
  std::deque<Pending> kept;
  for (auto& p : slot.pending) {
    // Recovered sales stay, in their order: EndUnbegun would record that nothing was sent to the
    // pump, which is not known of them.
    if (p.recover) {
      kept.push_back(std::move(p));
      continue;
    }
    EndUnbegun(slot, std::move(p.sale), p.progress);
  }
  slot.pending.swap(kept);
}

// Records the sale as stopped without the engine. The write is not counted in slot.writing and
// sends no WriteDone, so the line does not wait for it.
void LineRunner::EndUnbegun(Slot& slot, SaleView sale, const SaleProgress& progress) {
  sale.outcome = SaleOutcome::Stopped;
  sale.reason = "stopped before it began; nothing was sent to the pump";
  sale.updatedAt = Clock::now();
  cx_.writer.Post([this, sale, progress]() mutable {
    try {
      sale.revision = cx_.journal.Record(sale, progress);
    } catch (const std::exception& e) {
      cx_.log.Error("journal write failed", {{"sale", Id(sale.id)}, {"error", e.what()}});
    }
    // Published even when the record failed; the sale then carries the revision it had before.
    Publish(EventKind::Sale, sale);
  });
  // The view may show another sale, or none if this one was stopped while being stored, and is
  // then left alone.
  if (slot.view.sale == sale.id) {
    slot.view.sale.reset();
    Show(slot, EventKind::PumpState);
  }
}

}  // namespace dartline::service
