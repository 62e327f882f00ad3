// SaleEngine: starting, ending and the pieces every phase uses. The phases
// themselves are in sale_phases.cpp.
#include "dartline/sale/sale_engine.hpp"

#include "dartline/exceptions.hpp"
#include "dartline/frame.hpp"
#include "dartline/sale/status_request.hpp"

namespace dartline::sale {

SaleEngine::SaleEngine(ROD30& driver, PumpReports& reports, std::uint8_t channel, std::uint8_t pump,
                       EngineSettings settings)
    : driver_(driver), reports_(reports), channel_(channel), pump_(pump), settings_(settings) {
  ROD30::CheckAddress(channel, pump);
}

WallTime SaleEngine::Wall() const {
  return settings_.wallClock != nullptr ? settings_.wallClock() : std::chrono::system_clock::now();
}

std::string SaleEngine::Where() const {
  return "pump " + std::to_string(pump_) + " on line " + std::to_string(channel_);
}

const PumpReport& SaleEngine::Reported() const {
  return reports_.Of(channel_, pump_);
}

// False has two meanings: a sale is already running and its record is left alone, or the request
// was refused and the record says why. A refused sale is closed here, with nothing sent and no
// observer call.
bool SaleEngine::Start(const SaleRequest& request, Micros now) {
  if (Running()) return false;
  SaleRecord fresh;
  fresh.channel = channel_;
  fresh.pump = pump_;
  fresh.request = request;
  record_ = fresh;
  std::string problem;
  // Without prices in the request, the price in the driver's table is used for the check. The
  // nozzle is tested first because it is the index into that table.
  if (request.prices.count == 0 && request.nozzle >= 1 && request.nozzle <= kMaxNozzles)
    problem = CheckRequest(request, driver_.Prices[channel_][pump_][request.nozzle]);
  else
    problem = CheckRequest(request);
  if (!problem.empty()) {
    record_.outcome = SaleOutcome::Refused;
    record_.failure = SaleFailure::BadRequest;
    record_.reason = Where() + ": " + problem;
    record_.closedAt = record_.updatedAt = Wall();
    record_.step = SaleStep::Closed;
    return false;
  }
  recovering_ = false;
  Begin(now);
  return true;
}

// Takes up a stored sale to wind it up: later steps stop the pump if needed, read it and settle
// the record. tie_ holds what links the pump's last filling to this sale, and CrossCheck decides
// by it whether the figures may be given.
bool SaleEngine::Recover(const SaleRecord& stored, Micros now) {
  if (Running()) return false;
  record_ = stored;
  const SaleRequest& r = stored.request;
  // The nozzle count goes to the driver, which releases that many nozzles
  // after the readout: a record without it must not leave the pump with none.
  if (r.nozzles < 1 || r.nozzles > kMaxNozzles || r.nozzle < 1 || r.nozzle > r.nozzles) {
    record_.outcome = SaleOutcome::Failed;
    record_.failure = SaleFailure::BadRequest;
    record_.reason = Where() + ": the stored sale names no valid nozzle and nozzle count";
    return false;
  }
  record_.channel = channel_;
  record_.pump = pump_;
  record_.outcome = SaleOutcome::Running;
  record_.failure = SaleFailure::None;
  record_.pumpStopped = false;
  if (!stored.sentKnown) {
    // Its host noted what it sent only afterwards: it may have sent it all,
    // and only a report of the pump's own, or the totalizer, ties a filling.
    record_.commandSent = record_.authorizeSent = true;
    tie_ = stored.step >= SaleStep::Authorized ? Tie::Filling : Tie::Totalizer;
  } else if (stored.authorizeSent || stored.step >= SaleStep::Authorized) {
    // The pump had reported the reset that cleared its last filling.
    record_.commandSent = record_.authorizeSent = true;
    tie_ = Tie::Filling;
  } else {
    // The authorization was not announced, so a filling found on the pump is another's.
    tie_ = Tie::Nothing;
  }
  recovering_ = true;
  Begin(now);
  return true;
}

// Resets what belongs to one run. The two -1 times mean not yet begun, since 0 is a valid clock
// value; a stop requested before this point is dropped.
void SaleEngine::Begin(Micros now) {
  stopRequested_.store(false, std::memory_order_relaxed);
  ending_ = false;
  readoutTried_ = false;
  totalsTried_ = false;
  fillingNotified_ = false;
  maxReachedSince_ = Micros{-1};
  stopSince_ = Micros{-1};
  notBefore_ = Micros{0};
  notStored_.clear();
  lastGoodPoll_ = lastReport_ = now;
  lastError_.clear();
  record_.updatedAt = Wall();
  Enter(Phase::CheckIdle, now);
}

void SaleEngine::Enter(Phase phase, Micros now) {
  // A new phase begins by sending (a command, a readout, a fresh ask): it
  // needs nothing more from the pump than the last phase had.
  next_ = NextStep::Now;
  phase_ = phase;
  phaseSince_ = now;
  attempts_ = 0;
}

// Runs one step and tells whether more follow. The order matters: the pause first, then a failed
// store, then a stop request, so that a phase does not send on after either.
bool SaleEngine::Step(Micros now) {
  if (phase_ == Phase::Done) return false;
  next_ = NextStep::NextPoll;
  if (now < notBefore_) return true;
  if (!notStored_.empty()) {
    std::string what = std::move(notStored_);
    notStored_.clear();
    if (ending_)
      Note(what);
    else
      Fail(SaleFailure::JournalFailed, std::move(what), now);
    if (phase_ == Phase::Done) return false;
  }
  if (!ending_ && stopRequested_.load(std::memory_order_relaxed)) {
    Fail(SaleFailure::Interrupted, "stopped on request", now);
    if (phase_ == Phase::Done) return false;
  }
  switch (phase_) {
    case Phase::Done:
      break;
    case Phase::CheckIdle:
      StepCheckIdle(now);
      break;
    case Phase::TotalsBefore:
      StepTotals(now, true);
      break;
    case Phase::Prices:
      StepPrices(now);
      break;
    case Phase::Preset:
      StepPreset(now);
      break;
    case Phase::CheckReset:
      StepCheckReset(now);
      break;
    case Phase::Authorize:
      StepAuthorize(now);
      break;
    case Phase::CheckEngaged:
      StepCheckEngaged(now);
      break;
    case Phase::Follow:
      StepFollow(now);
      break;
    case Phase::ReadFilling:
      StepReadFilling(now);
      break;
    case Phase::TotalsAfter:
      StepTotals(now, false);
      break;
    case Phase::Stop:
      StepStop(now);
      break;
    case Phase::CheckStopped:
      StepCheckStopped(now);
      break;
  }
  record_.updatedAt = Wall();
  return phase_ != Phase::Done;
}

// ---- talking to the pump ----------------------------------------------------

bool SaleEngine::Again() {
  // True while another try is left, counting the one that just failed. With commandAttempts 3, the
  // first two failures give 1 and 2 and are tried again; the third gives 3 and is final.
  return ++attempts_ < settings_.commandAttempts;
}

bool SaleEngine::LineGood() {
  return driver_.GetChannelState(channel_) == kLineGood;
}

void SaleEngine::AskStatus() {
  sale::AskStatus(driver_, channel_, pump_);
}

bool SaleEngine::Poll() {
  record_.hostStatus = static_cast<std::uint8_t>(driver_.PollStatus(channel_, pump_));
  if (Reported().state != kStateNone) record_.pumpState = Reported().state;
  return LineGood();
}

bool SaleEngine::PumpPriceWrong() {
  // DC3 carries the filling's price once the nozzle is out for this sale.
  const PumpReport& r = Reported();
  // nozzleMark_ was taken just before the authorization, so an older report of a nozzle out is not
  // judged.
  if (r.nozzleReports == nozzleMark_ || r.nozzle != record_.request.nozzle || !r.nozzleOut)
    return false;
  // Kept even when it is right: CrossCheck prices the filling by it.
  record_.pumpPrice = r.nozzlePrice;
  const Hundredths given = record_.request.prices.Of(record_.request.nozzle);
  return given != 0 && r.nozzlePrice != given;
}

// ---- steps told to the observer, and the way out ------------------------------

bool SaleEngine::Tell(bool (SaleObserver::*what)(const SaleRecord&)) {
  // No observer counts as recorded, an observer that throws as not recorded; its exception goes no
  // further.
  if (observer_ == nullptr) return true;
  try {
    return (observer_->*what)(record_);
  } catch (...) {
    return false;
  }
}

bool SaleEngine::Notify(SaleStep step) {
  record_.step = step;
  record_.updatedAt = Wall();
  return Tell(&SaleObserver::OnStep);
}

// The flag is set before the observer sees the record, so what is stored says the command may be
// out. If the host dies between storing and sending, Recover treats the command as sent.
bool SaleEngine::Announce(bool& flag) {
  flag = true;
  record_.updatedAt = Wall();
  if (Tell(&SaleObserver::OnSending)) return true;
  flag = false;  // not recorded: it does not go out
  return false;
}

// False means send nothing in this step: the record failed, or the observer stores later. In the
// second case the flag is already set, so the next step goes straight through, unless
// StepNotStored was called meanwhile and Step fails the sale first.
bool SaleEngine::ReadyToSend(bool& flag, const char* what, Micros now) {
  if (flag) return true;
  if (!Announce(flag)) {
    Fail(SaleFailure::JournalFailed, std::string("the journal could not record ") + what, now);
    return false;
  }
  // An observer that stores later gives the next step only once it has.
  return observer_ == nullptr || !observer_->StoresLater();
}

void SaleEngine::StepNotStored(std::string what) {
  if (phase_ == Phase::Done || !notStored_.empty()) return;
  notStored_ = std::move(what);
}

void SaleEngine::Note(const std::string& more) {
  if (record_.reason.empty())
    record_.reason = more;
  else
    record_.reason += "; " + more;
}

// The first failure decides outcome and failure; later ones are added to the reason. The way out
// depends on how far the sale got: with commands sent, stop the pump; stopped but unread, read the
// filling; otherwise close. A stop request during the first totals reading thus closes at once.
void SaleEngine::Fail(SaleFailure failure, std::string reason, Micros now) {
  if (ending_) {
    Note(reason);
    return;
  }
  ending_ = true;
  record_.failure = failure;
  record_.outcome =
      failure == SaleFailure::Interrupted ? SaleOutcome::Stopped : SaleOutcome::Failed;
  if (!lastError_.empty() && (failure == SaleFailure::NoAnswer || failure == SaleFailure::LineLost))
    reason += " (" + lastError_ + ")";
  Note(Where() + ": " + reason);
  if (record_.commandSent && !record_.pumpStopped)
    Enter(Phase::Stop, now);
  else if (record_.authorizeSent && !record_.figuresRead && !readoutTried_)
    Enter(Phase::ReadFilling, now);
  else
    Close();
}

// Reads the filling only if an authorization may have gone out: without one, the filling on the
// pump is not this sale's.
void SaleEngine::AfterStopped(Micros now) {
  record_.pumpStopped = true;
  if (record_.endedAt == WallTime{}) record_.endedAt = Wall();
  if (!Notify(SaleStep::Ended)) Note("the journal could not record the end of the filling");
  if (record_.authorizeSent && !record_.figuresRead && !readoutTried_)
    Enter(Phase::ReadFilling, now);
  else
    AfterReadout(now);
}

// pumpStopped is false so that StepReadFilling reads without releasing the nozzles, and no end is
// recorded.
void SaleEngine::ReadOutUnstopped(Micros now) {
  record_.pumpStopped = false;
  if (record_.authorizeSent && !record_.figuresRead && !readoutTried_)
    Enter(Phase::ReadFilling, now);
  else
    AfterReadout(now);
}

// Entered again after TotalsAfter; totalsTried_ then lets it go on to the check. CrossCheck may
// itself set ending_, so the test of ending_ has to follow it.
void SaleEngine::AfterReadout(Micros now) {
  if (record_.totalBefore && !record_.totalAfter && !totalsTried_) {
    Enter(Phase::TotalsAfter, now);
    return;
  }
  CrossCheck();
  if (ending_) {
    if (!Notify(SaleStep::ReadOut)) Note("the journal could not record the readout");
    Close();
    return;
  }
  if (!Notify(SaleStep::ReadOut)) {
    // The pump is stopped and read: nothing is left to stop.
    Fail(SaleFailure::JournalFailed, "the journal could not record the readout", now);
    return;
  }
  Close();
}

// The phase is Done before the observer is told, so a StepNotStored call made from that notice is
// ignored. An outcome set earlier is kept; only Running becomes Completed.
void SaleEngine::Close() {
  if (record_.outcome == SaleOutcome::Running) record_.outcome = SaleOutcome::Completed;
  record_.closedAt = Wall();
  phase_ = Phase::Done;
  ending_ = true;
  if (!Notify(SaleStep::Closed)) Note("the journal could not record the close");
}

}  // namespace dartline::sale
