// One pump's turn on its line: a step of its sale, or a poll, and what the
// poll showed.
#include <fmt/format.h>

#include "dartline/exceptions.hpp"
#include "dartline/sale/status_request.hpp"
#include "fuel_point.hpp"
#include "line_runner.hpp"
#include "sale_mapping.hpp"

namespace dartline::service {
namespace {

constexpr line::Micros kPricesRetry = std::chrono::seconds(5);
// A pump answers a plain POLL with what changed; it is asked for its whole
// status now and then besides, in case a report went astray: every few
// seconds while a nozzle is out or it is not idle, seldom while it rests
// (a round with an ask is as long as four of the lightest on a short line).
constexpr line::Micros kStatusEveryActive = std::chrono::seconds(3);
constexpr line::Micros kStatusEveryIdle = std::chrono::seconds(60);
// At most four flow events a second per pump, on the line's clock.
constexpr line::Micros kFlowEvery = std::chrono::milliseconds(250);
// More than a sale's longest run of steps that follow at once.
constexpr int kStepsPerTurn = 16;

bool Lifted(std::uint8_t code) {
  return code > kStatusNozzleLifted && code < kStatusAuthorized;
}

}  // namespace

bool LineRunner::Serve(Slot& slot, line::Micros now) {
  AfterPause(slot, now);
  ExpireReservation(slot);
  if (slot.writing > 0 && !slot.opening) return false;  // its step is being stored
  if (slot.sale && !slot.engine->Running()) {
    Finish(slot);
    return false;
  }
  if (slot.engine->Running()) {
    if (now < slot.engine->NotBefore()) return false;  // the pump's pause
    ExpireUnused(slot, now);
    StepSale(slot);
    return true;
  }
  if (!slot.opening && !slot.pending.empty() && slot.pending.front().notBefore <= now) {
    Pending job = std::move(slot.pending.front());
    slot.pending.pop_front();
    if (job.recover)
      RecoverSale(slot, job, now);
    else
      StartSale(slot, job, now);
  } else {
    Poll(slot, now);
  }
  // A sale begun in this turn takes its first steps in it.
  if (slot.engine->Running() && slot.writing == 0) StepSale(slot);
  return true;
}

bool LineRunner::StatusWanted(Slot& slot, line::Micros now) {
  if (slot.askStatus) return true;
  // The periodic asks of a line's pumps take at most one poll a round, so
  // that no round is much longer than the lightest.
  if (now < slot.statusDueAt || statusAskedThisRound_) return false;
  statusAskedThisRound_ = true;
  return true;
}

void LineRunner::StepSale(Slot& slot) {
  // Steps that need nothing new from the pump follow at once, within the
  // pump's turn (bounded, so the other pumps get theirs); a step that waits
  // for the pump, its pause or the disk gets its next one at a later turn.
  for (int i = 0; i < kStepsPerTurn; ++i) {
    const line::Micros now = Now();
    const bool more = slot.engine->Step(now);
    Observe(slot, cx_.driver.GetChannelState(channel_) == kLineGood,
            slot.engine->Record().hostStatus, now);
    if (!more) {
      if (slot.writing == 0) Finish(slot);
      return;
    }
    if (slot.engine->Next() != sale::NextStep::Now || slot.writing > 0 ||
        Now() < slot.engine->NotBefore())
      return;
  }
}

void LineRunner::Poll(Slot& slot, line::Micros now) {
  bool good = false;
  std::uint8_t code = 0;
  // The pump tells what changed when POLLed; its whole status is asked for
  // only when the line does not know it: at first, after a silence or a
  // command, and now and then.
  const bool ask = StatusWanted(slot, now);
  try {
    if (ask) sale::AskStatus(cx_.driver, channel_, slot.address);
    code = static_cast<std::uint8_t>(cx_.driver.PollPlain(channel_, slot.address, slot.nozzles));
    good = cx_.driver.GetChannelState(channel_) == kLineGood;
  } catch (const dartline::Exception&) {
    good = false;
  }
  if (!good) {
    slot.askStatus = true;
  } else if (ask) {
    slot.askStatus = false;
    slot.statusAskedAt = now;
  }
  Observe(slot, good, code, now);
  const bool resting = slot.view.hostCode == kStatusIdle && slot.view.nozzle == 0;
  slot.statusDueAt = slot.statusAskedAt + (resting ? kStatusEveryIdle : kStatusEveryActive);
  const PumpView& v = slot.view;
  // A sale waiting to begin or be finished owns the pump: no prices, no new sale.
  if (!v.online || slot.Busy()) return;

  const std::uint64_t version = cx_.prices.Version();
  if (slot.pricesVersion != version && now >= slot.pricesRetryAt &&
      !ApplyPrices(slot, *cx_.prices.Current(), now))
    return;
  if (cx_.options.authorizeOnLift && slot.pricesVersion == version && Lifted(v.hostCode) &&
      v.nozzle >= 1 && v.nozzle <= slot.nozzles) {
    AuthorizeRequest request;
    request.nozzle = v.nozzle;
    cx_.log.Info("nozzle lifted, sale opened", {{"pump", Id(v.id)}, {"nozzle", Id(v.nozzle)}});
    OpenSale(slot, request, nullptr);
  }
}

bool LineRunner::ApplyPrices(Slot& slot, const PriceTable& table, line::Micros now) {
  std::vector<std::string> references;
  const sale::NozzlePrices prices = table.For(*slot.config, &references);
  const sale::PriceResult r =
      sale::SetPumpPrices(cx_.driver, cx_.reports, channel_, slot.address, prices);
  if (r.failure != sale::SaleFailure::None) {
    slot.pricesRetryAt = now + kPricesRetry;
    if (r.reason != slot.pricesProblem)
      cx_.log.Warn("pump did not take its prices",
                   {{"pump", Id(slot.view.id)}, {"reason", r.reason}});
    slot.pricesProblem = r.reason;
    return false;
  }
  slot.pricesProblem.clear();
  slot.pricesVersion = table.version;
  slot.askStatus = true;
  for (int n = 1; n <= slot.nozzles; ++n) {
    const auto i = static_cast<std::size_t>(n - 1);
    auto& taken = slot.taken.at(i);
    auto& reference = slot.takenReferences.at(i);
    // An order that repeats the price in force is still taken, and said so.
    if (taken == prices.Of(n) && reference == references.at(i)) continue;
    taken = prices.Of(n);
    reference = references.at(i);
    PumpPriceTaken t{slot.view.id, n, slot.config->grades.at(i), taken, Clock::now(), reference};
    cx_.writer.Post([this, t] {
      try {
        cx_.journal.RecordPriceTaken(t);
      } catch (const std::exception& e) {
        cx_.log.Error("journal write failed", {{"pump", Id(t.pump)}, {"error", e.what()}});
      }
    });
    cx_.log.Info("pump took a price", {{"pump", Id(t.pump)},
                                       {"nozzle", Id(n)},
                                       {"grade", t.grade},
                                       {"price", fmt::format("{}.{:02}", taken / 100, taken % 100)},
                                       {"reference", reference}});
  }
  return true;
}

void LineRunner::Show(Slot& slot, std::optional<EventKind> kind) {
  slot.view.fuelPoint = FuelPointOf(FuelPointInputsOf(slot.view));
  slot.shown.Store(slot.view);
  if (kind) Publish(*kind, slot.view);
}

void LineRunner::Observe(Slot& slot, bool good, std::uint8_t code, line::Micros now) {
  PumpView& v = slot.view;
  // Only what a poll can change (the state's text follows from these), not
  // the whole view: a copy of its strings would allocate on every poll.
  const struct {
    bool online;
    std::uint8_t hostCode, pumpState;
    int nozzle;
    std::int64_t volume, amount;
  } before{v.online, v.hostCode, v.pumpState, v.nozzle, v.volume, v.amount};
  if (good) {
    slot.silent = 0;
    v.online = true;
    const auto& report = cx_.reports.Of(channel_, slot.address);
    if (code != kStatusUnknown) v.hostCode = code;
    v.pumpState = report.state;
    v.stateText = StateText(v.hostCode, report.state, true);
    v.nozzle = report.nozzleOut ? report.nozzle : 0;
    v.volume = report.volume;
    v.amount = report.amount;
  } else if (++slot.silent >= cx_.options.offlineAfter) {
    v.online = false;
    v.stateText = "offline";
  }
  const bool changed = v.online != before.online || v.hostCode != before.hostCode ||
                       v.pumpState != before.pumpState || v.nozzle != before.nozzle;
  const bool flow = v.volume != before.volume || v.amount != before.amount;
  if (changed) {
    // A new state carries the figures with it.
    Show(slot, EventKind::PumpState);
    slot.flowUnshown = false;
    slot.flowShownAt = now;
  } else if (flow || slot.flowUnshown) {
    // Flowing figures at a few a second, whatever the poll rate; the last
    // ones still go out when the pace allows, though nothing moved since.
    const bool show = now - slot.flowShownAt >= kFlowEvery;
    Show(slot, show ? std::optional(EventKind::Flow) : std::nullopt);
    slot.flowUnshown = !show;
    if (show) slot.flowShownAt = now;
  }
}

}  // namespace dartline::service
