// SaleEngine: one sale on one pump, as a state machine that a host advances
// one step per poll of that pump.
//
//   sale::SaleEngine engine(*driver, reports, channel, pump);
//   engine.SetObserver(&journal);
//   if (engine.Start(request, now)) {
//     while (engine.Step(clock.Now()))
//       if (engine.Next() == sale::NextStep::NextPoll) WaitForThePumpsTurn();
//   }
//   const sale::SaleRecord& done = engine.Record();
//
// A step makes a few driver calls (a poll, and at most one command or one
// readout) and returns; nothing inside waits. The pause a pump needs after an
// acknowledged authorization (600 ms) is kept as a time before which Step
// sends nothing (NotBefore), so the line polls its other pumps meanwhile.
// Next() then tells when the engine wants its next step: at once, when the
// step's command went through and what follows needs nothing new from the
// pump; or at the pump's next poll (and not before NotBefore), when it waits
// for the pump to act or answer. Many engines can run on one
// line, one per pump, all advanced by the line's thread in turn. An engine is
// reused for the next sale once Step has returned false.
//
// What the engine guarantees:
//   - Before anything that changes the pump is sent, the pump reports idle by
//     a fresh status report of its own. An authorized, filling or switched-off
//     pump is not sold on, and not touched (Refused).
//   - No unknown price reaches the pump: the prices go to all nozzles at once,
//     each given by the caller, none of them 0.00.
//   - A preset the readout could not read, or the wire could not carry, is
//     refused before anything is sent (CheckRequest).
//   - The sale is engaged only when the pump itself reports authorized or
//     filling after the authorization.
//   - Success (Completed) only with figures read and cross-checked: the
//     totalizer moved by the filling's volume (where the pump answers totals),
//     no preset passed, the pump filled at the price given.
//   - Every end after the first command that changes the pump (failure,
//     timeout, line lost, RequestStop, a journal that cannot write) stops the
//     pump, confirms by its status that it stopped, and reads out what was
//     dispensed.
// What it cannot guarantee: a pump that never answers the stop, or a line
// that stays dead, is reported (pumpStopped false, with the reason) but
// cannot be stopped from here.
//
// Threads: Start, Recover, Step, SetObserver and Record belong to the line's
// thread (the one that runs the driver for this channel). RequestStop may be
// called from any thread, at any time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "dartline/rod30.hpp"
#include "dartline/sale/pump_reports.hpp"
#include "dartline/sale/sale_record.hpp"

namespace dartline::sale {

using Micros = std::chrono::microseconds;

// Told of every step, on the engine's thread, before the engine sends
// anything further to the pump. Return false (or throw) when the step could
// not be recorded: the engine then stops the pump and ends the sale as failed
// (JournalFailed). Once the sale is ending, a failure is noted in the reason
// and the end goes on.
class SaleObserver {
 public:
  virtual ~SaleObserver() = default;
  virtual bool OnStep(const SaleRecord& record) = 0;
  // Told before the sale's first command that changes the pump (the record's
  // commandSent now set), and again before its authorization (authorizeSent
  // set), so a journal holds what may have gone out before it goes. Return
  // false (or throw) when that could not be recorded: nothing is then sent,
  // and the sale ends as failed (JournalFailed).
  virtual bool OnSending(const SaleRecord& record) {
    (void)record;
    return true;
  }
  // True for an observer that stores what it is told later (on a writer of
  // its own) and gives the engine no Step until then: after OnSending the
  // engine ends its step, and what was announced goes out at the next one.
  virtual bool StoresLater() const { return false; }
};

struct EngineSettings {
  // From the authorization to the end of the filling.
  Micros fillingTimeout{std::chrono::seconds(300)};
  // The preset reached and the nozzle still out after this long: the engine
  // stops the pump, which closes the filling (the figures are final).
  Micros hangUpTimeout{std::chrono::seconds(60)};
  // No poll gets through for this long: the line is lost.
  Micros lineLostAfter{std::chrono::seconds(10)};
  // How long a fresh status report may take before the pump counts as silent
  // (and at least three asks).
  Micros statusTimeout{std::chrono::seconds(3)};
  // While filling, ask the pump to report afresh when it said nothing this long.
  Micros quietReportAfter{std::chrono::seconds(5)};
  // How long the stop path keeps trying to stop and confirm.
  Micros stopTimeout{std::chrono::seconds(30)};
  // Readouts (filling, totals) tried this many times before giving up.
  int readoutAttempts = 3;
  // A command (prices, reset and preset, authorization) that the pump did not
  // acknowledge is sent again, one step later, up to this many times in all.
  int commandAttempts = 3;
  // Wall clock for the record's times; nullptr: std::chrono::system_clock.
  WallTime (*wallClock)() = nullptr;
};

// When the engine wants its next step (SaleEngine::Next).
enum class NextStep : std::uint8_t {
  // The last step moved the sale on and the next one needs nothing new from
  // the pump (the next command, a readout, a check that asks afresh): step
  // again at once. After Start and Recover, too.
  Now,
  // It waits for the pump: a report not in yet, the customer, a command to
  // be sent again. Step at the pump's next poll.
  NextPoll,
};

class SaleEngine {
 public:
  // The driver must be bound to `reports` (GetRO30(..., &reports)); both must
  // outlive the engine. channel 1..32, pump 1..32 (ERangeError otherwise).
  SaleEngine(ROD30& driver, PumpReports& reports, std::uint8_t channel, std::uint8_t pump,
             EngineSettings settings = {});
  SaleEngine(const SaleEngine&) = delete;
  SaleEngine& operator=(const SaleEngine&) = delete;

  // nullptr: none. Not while a sale runs.
  void SetObserver(SaleObserver* observer) noexcept { observer_ = observer; }

  // Begins a sale. False when it cannot begin: a sale is running (its record
  // stays as it is), or the request breaks a rule (Record() then says why:
  // BadRequest, Refused). Either way nothing has been sent. `now`: the caller's monotonic clock,
  // the same one Step is given.
  bool Start(const SaleRequest& request, Micros now);

  // Finishes an unfinished sale from its stored record (a host restarted
  // mid-sale). It asks the pump for its state first, and takes a filling for
  // the sale only where the pump's own record ties the filling to it:
  //   - No authorization went out (authorizeSent false, and the record says
  //     so soundly: sentKnown): a pump found idle dispensed nothing for the
  //     sale, NotStarted with 0.00; a live one (authorized or filling for
  //     someone else) is stopped, and the sale is Unresolved.
  //   - The authorization may have gone out (authorizeSent), or the pump
  //     reported authorized for the sale (step Authorized or later): a live
  //     pump is stopped and confirmed stopped, the filling and the totalizer
  //     are read, and the sale is Recovered with them; a totalizer that
  //     moved otherwise than the filling makes it Unresolved.
  //   - An old record that cannot tell (sentKnown false, step Requested):
  //     only the stored totalBefore can tie the filling, checked against
  //     the totalizer; without it, Unresolved.
  // An Unresolved sale ends as Failed with volume and amount 0.00 and the
  // reason, for a person to settle. Failed (NoAnswer) when the pump cannot
  // be reached. False when a sale is running, or when the stored request
  // names no valid nozzle and nozzle count (Record() says so).
  bool Recover(const SaleRecord& stored, Micros now);

  // One step. True while the sale goes on; false once it has ended (or when
  // none runs). Exceptions of the driver are handled inside.
  bool Step(Micros now);

  // Asks the running sale to end: at its next step the engine stops the pump,
  // confirms it stopped, reads out and reports (Stopped). Safe from any
  // thread at any time; ignored when no sale runs.
  void RequestStop() noexcept { stopRequested_.store(true, std::memory_order_relaxed); }

  // A step the observer took (OnStep true) to store later could not be
  // stored after all: at its next Step the engine ends the sale as it would
  // have had OnStep said false (JournalFailed; noted once the sale is ending).
  void StepNotStored(std::string what);

  // Until this time (the callers' clock) Step sends nothing to the pump.
  Micros NotBefore() const noexcept { return notBefore_; }

  // When to call Step next; meaningful while Running().
  NextStep Next() const noexcept { return next_; }

  bool Running() const noexcept { return phase_ != Phase::Done; }
  const SaleRecord& Record() const noexcept { return record_; }
  std::uint8_t Channel() const noexcept { return channel_; }
  std::uint8_t Pump() const noexcept { return pump_; }

 private:
  enum class Phase : std::uint8_t {
    Done,
    CheckIdle,
    TotalsBefore,
    Prices,
    Preset,
    CheckReset,
    Authorize,
    CheckEngaged,
    Follow,
    ReadFilling,
    TotalsAfter,
    Stop,
    CheckStopped,
  };
  // A fresh status report: still waiting, one that the caller accepts, or
  // none accepted within the status timeout.
  enum class Report : std::uint8_t { Pending, Accepted, TimedOut };

  void Begin(Micros now);
  void Enter(Phase phase, Micros now);
  void StepCheckIdle(Micros now);
  void StepTotals(Micros now, bool before);
  void StepPrices(Micros now);
  void StepPreset(Micros now);
  void StepCheckReset(Micros now);
  void StepAuthorize(Micros now);
  void StepCheckEngaged(Micros now);
  void StepFollow(Micros now);
  void StepReadFilling(Micros now);
  void StepStop(Micros now);
  void StepCheckStopped(Micros now);

  // Asks the pump for its status and polls; `accept` judges the state.
  template <typename Accept>
  Report FreshState(Micros now, Accept accept);
  void AskStatus();
  // Counts a command's attempt: true when it may be sent again.
  bool Again();
  bool Poll();
  bool LineGood();
  const PumpReport& Reported() const;
  bool PumpPriceWrong();
  bool Notify(SaleStep step);
  bool Tell(bool (SaleObserver::*what)(const SaleRecord&));
  // Sets `flag` (commandSent or authorizeSent) and tells the observer before
  // what it names goes out; false when that could not be recorded.
  bool Announce(bool& flag);
  // Before what `flag` names goes out: announces it once. True when it may
  // go out in this step; false when the step ends here (not recorded: the
  // sale fails; or the observer stores later: it goes out at the next step).
  bool ReadyToSend(bool& flag, const char* what, Micros now);
  // Recovery's verdicts.
  void NotStarted();
  void Unresolved(const std::string& why);
  // Ends the sale with this failure: through the stop path once a command
  // has gone out and the pump is not known to be stopped, else at once.
  void Fail(SaleFailure failure, std::string reason, Micros now);
  void AfterStopped(Micros now);
  void ReadOutUnstopped(Micros now);
  void AfterReadout(Micros now);
  void CrossCheck();
  void Close();
  void Note(const std::string& more);
  std::string Where() const;
  WallTime Wall() const;

  ROD30& driver_;
  PumpReports& reports_;
  std::uint8_t channel_;
  std::uint8_t pump_;
  EngineSettings settings_;
  SaleObserver* observer_ = nullptr;
  std::atomic<bool> stopRequested_{false};
  SaleRecord record_;
  Phase phase_ = Phase::Done;
  NextStep next_ = NextStep::NextPoll;
  // Progress of the phase under way.
  Micros phaseSince_{0};
  Micros notBefore_{0};
  std::string notStored_;  // a step stored later that could not be
  Micros authorizedSince_{0};
  Micros lastGoodPoll_{0};
  Micros lastReport_{0};
  Micros maxReachedSince_{-1};
  Micros stopSince_{-1};
  std::uint32_t statesMark_ = 0;
  std::uint32_t fillingsMark_ = 0;
  std::uint32_t nozzleMark_ = 0;
  int attempts_ = 0;
  bool ending_ = false;  // on the way out: stop, confirm, read out, close
  bool recovering_ = false;
  // Recovery: the pump's filling is the sale's (see Recover), or only the
  // totalizer can say, or nothing went out that could have dispensed.
  enum class Tie : std::uint8_t { Filling, Totalizer, Nothing } tie_ = Tie::Filling;
  bool readoutTried_ = false;  // the stop path reads out once
  bool totalsTried_ = false;
  bool fillingNotified_ = false;
  std::string lastError_;  // the driver's last message, UTF-8
};

// Sets the prices of all nozzles of a pump at once, outside a sale (a host
// changes prices between sales), by the same rules: CheckPrices first, one
// price per nozzle, nothing unknown or 0.00 sent; then the pump must report a
// state other than "not programmed". Blocking: a poll, the two price blocks
// and a fresh status report, a few exchanges. Run it on the line's thread
// while no sale runs on the pump. Returns None on success.
struct PriceResult {
  SaleFailure failure = SaleFailure::None;
  std::string reason;  // UTF-8
  std::uint8_t pumpState = kStateNone;
};
PriceResult SetPumpPrices(ROD30& driver, PumpReports& reports, std::uint8_t channel,
                          std::uint8_t pump, const NozzlePrices& prices);

// A whole sale, blocking: Start, then Step until the end, at once where the
// engine asks for it (Next), else after pollInterval.
// For hosts that run one sale at a time (the dartline command, the C
// interface). `now` and `wait` default to the steady clock and
// dartline::Sleep (which a simulation can hook); `keepGoing` is asked after
// each step and a false posts RequestStop (for a Ctrl-C, say).
// Should any of them (or anything else under the run) throw, the pump is
// stopped, confirmed stopped and read out first, and the exception is then
// thrown on: engine.Record() holds how the sale ended.
struct RunOptions {
  Micros pollInterval{std::chrono::milliseconds(200)};
  std::function<Micros()> now;
  std::function<void(Micros)> wait;
  std::function<bool()> keepGoing;
};
SaleRecord RunSale(SaleEngine& engine, const SaleRequest& request, const RunOptions& options = {});
SaleRecord RunRecovery(SaleEngine& engine, const SaleRecord& stored,
                       const RunOptions& options = {});

}  // namespace dartline::sale
