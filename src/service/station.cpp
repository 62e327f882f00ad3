/*
 * Routes each forecourt call to the part that can answer it: a pump id is looked up in the
 * configuration and its request handed to that pump's line, while sale closings and locks go to
 * the journal and price changes to the price book. Calls that need the line's answer block on a
 * future; a plain stop and the notice of a paid sale are posted without waiting. Construction
 * builds what the lines refer to before the lines, Start queues recoveries before it starts the
 * threads, and Shutdown ends the lines before the writer that stores their last steps.
 */
#include "station.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "dartline/ro30.hpp"

namespace dartline::service {

Station::Station(StationConfig config, Journal& journal, Log& log, StationOptions options)
    : config_(std::move(config)), journal_(journal), log_(log), options_(std::move(options)) {
  // The configuration can only switch this on: an option already true stays true when the
  // configuration says false.
  if (config_.authorizeOnLift) options_.authorizeOnLift = true;
  // Comes before the price book and the lines are built, since both publish through events_.
  events_.BeginRun(journal_.BeginRun(Clock::now()));
  driver_.reset(GetRO30(0, 0, &reports_));
  if (!driver_) throw std::bad_alloc();
  service_.SetTrace(&counters_);
  prices_ = std::make_unique<PriceBook>(journal_, log_, config_.grades, [this](const GradeView& g) {
    events_.Publish(EventKind::Price, g);
  });
  // Dereferences driver_ and prices_, so both must exist by now.
  const LineContext context{config_, options_, *driver_, reports_,  service_, journal_,
                            writer_, *prices_, events_,  counters_, log_};
  for (const auto& l : config_.lines) lines_.push_back(std::make_unique<LineRunner>(context, l));
  for (auto& l : lines_) l->Setup();
}

// After an explicit Shutdown the same sequence runs again here; started_ is false by then, so the
// stop is not logged twice.
Station::~Station() {
  Shutdown();
}

void Station::Start() {
  if (started_) return;
  started_ = true;
  for (auto& u : journal_.Unfinished()) {
    const PumpConfig* p = PumpOf(u.sale.pump);
    if (!u.progress.line && p) {
      u.progress.line = p->line;
      u.progress.address = p->address;
    }
    if (!p || p->line != u.progress.line || p->address != u.progress.address) {
      // The pump is no longer where the sale ran: asking another pump would
      // finish the sale from the wrong figures.
      u.sale.step = SaleStep::Closed;
      u.sale.outcome = SaleOutcome::Failed;
      u.sale.reason = fmt::format(
          "unfinished at start, and pump {} is no longer at line {} address {}: not recovered",
          u.sale.pump, u.progress.line, u.progress.address);
      u.sale.updatedAt = Clock::now();
      // Recorded directly from this thread, as the writer is started only after this loop.
      journal_.Record(u.sale, u.progress);
      log_.Error("sale cannot be recovered",
                 {{"sale", std::to_string(u.sale.id)}, {"reason", u.sale.reason}});
      continue;
    }
    // Queued before the lines start, so the recovery is already waiting when the line's thread
    // begins.
    RunnerOf(p->id)->Post(RecoverRequest{u.sale, u.progress});
  }
  // The writer goes first because the lines post their journal writes to it.
  writer_.Start();
  prices_->Start();
  for (auto& l : lines_) l->Start();
  log_.Info("station running", {{"lines", std::to_string(lines_.size())},
                                {"pumps", std::to_string(config_.pumps.size())}});
}

void Station::Shutdown() {
  // All lines are signalled before the first Stop, so that no line waits for another to finish
  // before it hears of the shutdown.
  for (auto& l : lines_) l->SignalStop();  // every line ends its sales at once
  for (auto& l : lines_) l->Stop();
  prices_->Stop();
  writer_.Stop();  // after the lines: their last steps are stored
  for (auto& l : lines_) l->Drain();
  if (started_) log_.Info("station stopped");
  started_ = false;
}

bool Station::OnLine(int line, const std::function<void(sim::SimulatedLine*)>& f) {
  for (auto& l : lines_)
    if (l->Number() == line) return l->Call(f);
  return false;
}

// The pointer leads into config_.pumps and stays valid only while that vector is left alone.
const PumpConfig* Station::PumpOf(int pumpId) const {
  for (const auto& p : config_.pumps)
    if (p.id == pumpId) return &p;
  return nullptr;
}

// Null for an unknown pump, and also when no runner has the pump's line number. Callers that
// checked only PumpOf rely on each pump's line being configured.
LineRunner* Station::RunnerOf(int pumpId) const {
  const PumpConfig* p = PumpOf(pumpId);
  if (!p) return nullptr;
  for (const auto& l : lines_)
    if (l->Number() == p->line) return l.get();
  return nullptr;
}

std::vector<PumpView> Station::Pumps() const {
  std::vector<PumpView> out;
  for (const auto& l : lines_) l->Views(out);
  // Views are gathered line by line, so ids can interleave: pumps 1 and 3 on one line and 2 on the
  // next come out as 1, 2, 3.
  std::sort(out.begin(), out.end(),
            [](const PumpView& a, const PumpView& b) { return a.id < b.id; });
  return out;
}

std::optional<PumpView> Station::Pump(int id) const {
  const LineRunner* l = RunnerOf(id);
  return l ? l->ViewOf(id) : std::nullopt;
}

// Blocks while another request holds the same key. Each path after a claim must call ReleaseKey,
// or later requests with that key wait forever.
void Station::ClaimKey(const std::string& key) {
  std::unique_lock lock(keysMutex_);
  keyReleased_.wait(lock, [&] { return !keysInUse_.contains(key); });
  keysInUse_.insert(key);
}

void Station::ReleaseKey(const std::string& key) {
  {
    std::lock_guard lock(keysMutex_);
    keysInUse_.erase(key);
  }
  // Waiters for different keys share this condition variable. Waking just one could pick a waiter
  // for another key, which would go back to sleep while the right one is never told.
  keyReleased_.notify_all();
}

AuthorizeResult Station::Authorize(int pump, const AuthorizeRequest& request) {
  AuthorizeResult result;
  const auto refuse = [&](Refusal r, std::string message) {
    result.refusal = r;
    result.message = std::move(message);
    return result;
  };
  const PumpConfig* p = PumpOf(pump);
  if (!p) return refuse(Refusal::UnknownPump, fmt::format("no pump {}", pump));
  // Nozzles are numbered from 1 in the order of the grades: three grades give nozzles 1..3.
  const int nozzles = static_cast<int>(p->grades.size());
  const std::string& key = request.idempotencyKey;
  // Claimed before the lookup: otherwise two simultaneous requests with one key could both find no
  // earlier sale and both open one.
  if (!key.empty()) ClaimKey(key);
  try {
    if (!key.empty()) {
      if (auto earlier = journal_.SaleByKey(key)) {
        ReleaseKey(key);
        // A key stands for pump, nozzle and preset together. The same key with nozzle 2 after a
        // sale on nozzle 1 is a conflict, not a repeat.
        if (earlier->pump != pump || earlier->nozzle != request.nozzle ||
            earlier->preset.kind != request.preset.kind ||
            earlier->preset.value != request.preset.value)
          return refuse(Refusal::Conflict,
                        fmt::format("the key was used for sale {} on pump {}, another request",
                                    earlier->id, earlier->pump));
        result.sale = earlier->id;
        result.repeated = true;
        return result;
      }
    }
  } catch (const JournalError& e) {
    // Only the lookup reads the journal here, and it runs only with a key, so there is a claim to
    // give back.
    ReleaseKey(key);
    log_.Error("journal read failed", {{"pump", std::to_string(pump)}, {"error", e.what()}});
    // Refused rather than carried on: without the lookup a repeated request could not be told from
    // a new one and might open a second sale.
    return refuse(Refusal::JournalUnavailable, "the journal cannot be read; nothing was sent");
  }
  if (request.nozzle < 1 || request.nozzle > nozzles) {
    // No sale was stored under the key, so the caller may send it again with a valid nozzle.
    if (!key.empty()) ReleaseKey(key);
    return refuse(Refusal::BadNozzle,
                  fmt::format("pump {} has nozzles 1..{}, not {}", pump, nozzles, request.nozzle));
  }
  // The line checks what only it knows (busy, answering), fixes the price and
  // has the sale stored; the answer comes once it is on disk.
  result = RunnerOf(pump)->Ask(p->address, request).get();
  // Held until the line has answered, so that a waiting repeat finds the stored sale in its own
  // lookup.
  if (!key.empty()) ReleaseKey(key);
  return result;
}

Result Station::StopPump(int pump) {
  const PumpConfig* p = PumpOf(pump);
  if (!p) return {Refusal::UnknownPump, fmt::format("no pump {}", pump)};
  // Success means the stop was queued, not that the pump has stopped.
  RunnerOf(pump)->Post(StopRequest{p->address});
  log_.Info("stop requested", {{"pump", std::to_string(pump)}});
  return {};
}

Result Station::ClosePump(int pump, bool close) {
  const PumpConfig* p = PumpOf(pump);
  if (!p) return {Refusal::UnknownPump, fmt::format("no pump {}", pump)};
  return RunnerOf(pump)->Close(p->address, close).get();
}

std::vector<PumpStopped> Station::EmergencyStop() {
  log_.Warn("emergency stop", {});
  // Every line at once: each sends its stops before anything else.
  std::vector<std::future<std::vector<PumpStopped>>> asked;
  // The futures are collected before any is waited for; waiting inside this loop would delay the
  // second line's stop until the first had answered.
  for (const auto& l : lines_) asked.push_back(l->EmergencyStop());
  std::vector<PumpStopped> out;
  for (auto& f : asked)
    for (auto& p : f.get()) out.push_back(p);
  std::sort(out.begin(), out.end(),
            [](const PumpStopped& a, const PumpStopped& b) { return a.pump < b.pump; });
  return out;
}

Result Station::HoldFilling(int pump, bool suspend) {
  const PumpConfig* p = PumpOf(pump);
  if (!p) return {Refusal::UnknownPump, fmt::format("no pump {}", pump)};
  return RunnerOf(pump)->Hold(p->address, suspend).get();
}

Result Station::Reserve(int pump, const std::string& till, std::chrono::seconds duration) {
  const PumpConfig* p = PumpOf(pump);
  if (!p) return {Refusal::UnknownPump, fmt::format("no pump {}", pump)};
  return RunnerOf(pump)->Reserve(p->address, till, duration).get();
}

Result Station::ReleaseReservation(int pump, const std::string& till) {
  // LineRunner::Take treats a duration of zero as a release, and refuses it if another till holds
  // the pump.
  return Reserve(pump, till, std::chrono::seconds(0));
}

TotalsResult Station::Totals(int pump) {
  const PumpConfig* p = PumpOf(pump);
  if (!p) return {Refusal::UnknownPump, fmt::format("no pump {}", pump), {}, {}};
  return RunnerOf(pump)->Totals(p->address).get();
}

Result Station::ReleaseEmergencyStop() {
  std::vector<std::future<void>> asked;
  for (const auto& l : lines_) asked.push_back(l->ReleaseEmergencyStop());
  for (auto& f : asked) f.get();
  log_.Info("emergency stop released", {});
  return {};
}

std::vector<SaleView> Station::Sales(SaleId after, std::size_t limit) const {
  return journal_.Sales(after, limit);
}

std::optional<SaleView> Station::Sale(SaleId id) const {
  return journal_.Sale(id);
}

Result Station::CloseSale(SaleId id, const SaleClosing& by) {
  SaleView sale;
  CloseOutcome outcome{};
  try {
    // The journal decides the outcome and fills in the sale, whose lockedBy and closedBy the
    // messages below use.
    outcome = journal_.Close(id, by, Clock::now(), sale);
  } catch (const std::exception& e) {  // the journal's, or a hook's inside its transaction
    log_.Error("journal write failed", {{"sale", std::to_string(id)}, {"error", e.what()}});
    return {Refusal::JournalUnavailable, "the close could not be stored"};
  }
  switch (outcome) {
    case CloseOutcome::Unknown:
      return {Refusal::UnknownSale, fmt::format("no sale {}", id)};
    case CloseOutcome::Running:
      return {Refusal::Conflict, fmt::format("sale {} is still running", id)};
    case CloseOutcome::Locked:
      return {Refusal::Locked, fmt::format("sale {} is locked by till {}", id, sale.lockedBy)};
    case CloseOutcome::ClosedByOther:
      return {Refusal::AlreadyClosed,
              sale.closedBy.empty()
                  ? fmt::format("sale {} was closed before", id)
                  : fmt::format("sale {} was closed by till {}", id, sale.closedBy)};
    // A repeated close succeeds, but publishes no second event and sends the line no second paid
    // notice.
    case CloseOutcome::Again:
      return {};
    case CloseOutcome::Closed:
      break;
  }
  events_.Publish(EventKind::Sale, sale);
  // The pump may have left the configuration since the sale; then only the event goes out.
  if (const PumpConfig* p = PumpOf(sale.pump)) RunnerOf(p->id)->Post(PaidRequest{p->address, id});
  return {};
}

Result Station::LockSale(SaleId id, const std::string& till, bool lock) {
  SaleView sale;
  LockOutcome outcome{};
  try {
    // Serves locking and unlocking alike, chosen by `lock`; both publish the sale once the journal
    // reports it done.
    outcome = journal_.Lock(id, till, lock, sale);
  } catch (const std::exception& e) {
    log_.Error("journal write failed", {{"sale", std::to_string(id)}, {"error", e.what()}});
    return {Refusal::JournalUnavailable, "the lock could not be stored"};
  }
  switch (outcome) {
    case LockOutcome::Unknown:
      return {Refusal::UnknownSale, fmt::format("no sale {}", id)};
    case LockOutcome::LockedByOther:
      return {Refusal::Locked, fmt::format("sale {} is locked by till {}", id, sale.lockedBy)};
    case LockOutcome::Closed:
      return {Refusal::AlreadyClosed, fmt::format("sale {} is closed", id)};
    case LockOutcome::Done:
      break;
  }
  events_.Publish(EventKind::Sale, sale);
  return {};
}

std::vector<SaleView> Station::SalesChangedAfter(std::int64_t revision, std::size_t limit) const {
  return journal_.SalesChangedAfter(revision, limit);
}

std::vector<GradeView> Station::Grades() const {
  return prices_->Grades();
}

PriceChangeResult Station::ChangePrices(const PriceChange& change) {
  // Pumps take new prices later: LineRunner::Poll compares table versions and sends them only to a
  // pump that is online and not busy with a sale.
  return prices_->Change(change);
}

std::vector<LineView> Station::Lines() const {
  std::vector<LineView> out;
  for (const auto& l : lines_) out.push_back(l->View());
  return out;
}

std::uint64_t Station::Subscribe(Listener listener, std::uint64_t afterSeq) {
  return events_.Subscribe(std::move(listener), afterSeq);
}

void Station::Unsubscribe(std::uint64_t token) {
  events_.Unsubscribe(token);
}

std::uint64_t Station::LastSeq() const {
  return events_.LastSeq();
}

}  // namespace dartline::service
