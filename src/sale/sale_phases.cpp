// SaleEngine, the phases of a sale in the order they run: each Step* is one
// step, a poll and at most one command or readout.
#include "dartline/bcd.hpp"
#include "dartline/exceptions.hpp"
#include "dartline/sale/sale_engine.hpp"
#include "dartline/sale/status_request.hpp"

namespace dartline::sale {
namespace {

constexpr Hundredths kTotalModulus = 10'000'000'000;  // ten digits roll over
constexpr int kMinStatusAsks = 3;

bool Seen(std::uint16_t mask, std::uint8_t state) {
  return (mask & (1u << state)) != 0;
}

std::string State(std::uint8_t state) {
  return PumpStateText(state);
}

std::string Seconds(Micros t) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t).count()) + " s";
}

}  // namespace

// Asks for a status and polls once per call; the calling phase comes back while it is Pending. The
// first call notes the report counter, and a state is accepted only once the counter has moved, so
// a state left from before the phase cannot pass. A fresh state that accept turns down is not
// final: the next call asks again.
template <typename Accept>
SaleEngine::Report SaleEngine::FreshState(Micros now, Accept accept) {
  if (attempts_++ == 0) statesMark_ = Reported().stateReports;
  try {
    AskStatus();
    if (Poll() && Reported().stateReports != statesMark_ && accept(Reported().state))
      return Report::Accepted;
  } catch (const Exception& e) {
    lastError_ = Cp1251ToUtf8(e.what());
  }
  // A slow round of polls (a loaded host, a long line) still gets a few asks.
  const bool enoughAsks = attempts_ >= kMinStatusAsks;
  // With a timeout of 1 s and calls at 0, 1.2 and 2.4 s, the second is late but still Pending; the
  // third makes three asks and times out.
  return enoughAsks && now - phaseSince_ >= settings_.statusTimeout ? Report::TimedOut
                                                                    : Report::Pending;
}

// Decides whether to sell or, in recovery, how to wind up. Any fresh state is accepted from
// FreshState; the branches below sort the states.
void SaleEngine::StepCheckIdle(Micros now) {
  if (attempts_ == 0) {
    // The pump's nozzle count goes to the driver, which prices and releases
    // that many nozzles.
    PumpStatusRecord status{};
    // Sent on the first step only, as FreshState raises attempts_. A failure here is not final,
    // since the status asks that follow decide.
    try {
      driver_.GetPumpState(channel_, pump_, record_.request.nozzles, status);
    } catch (const Exception& e) {
      lastError_ = Cp1251ToUtf8(e.what());
    }
  }
  const Report report = FreshState(now, [](std::uint8_t) { return true; });
  if (report == Report::Pending) return;
  if (report == Report::TimedOut) {
    // Closed without Fail, which could go on to stop and read a pump that does not answer. Nothing
    // is claimed about the filling.
    if (recovering_) {
      record_.outcome = SaleOutcome::Failed;
      record_.failure = SaleFailure::NoAnswer;
      Note(Where() + ": the pump does not report its status; the sale stays unfinished" +
           (lastError_.empty() ? "" : " (" + lastError_ + ")"));
      ending_ = true;
      Close();
      return;
    }
    Fail(SaleFailure::NoAnswer, "the pump does not report its status", now);
    return;
  }
  const std::uint8_t state = Reported().state;
  if (recovering_) {
    ending_ = true;  // from here on only the way out
    // The authorization was not announced. A pump that is not live settles it: nothing was
    // dispensed for this sale. A live one runs on another's authorization and is stopped all the
    // same.
    if (tie_ == Tie::Nothing) {
      if (!Live(state)) {
        NotStarted();
        return;
      }
      Note("the pump reports " + State(state) + ", yet the sale's authorization never went out");
    }
    if (Live(state)) {
      Enter(Phase::Stop, now);
    } else {
      AfterStopped(now);
    }
    return;
  }
  auto refuse = [&](SaleFailure failure, const std::string& why) {
    record_.outcome = SaleOutcome::Refused;
    record_.failure = failure;
    record_.reason = Where() + ": " + why;
    ending_ = true;
    Close();
  };
  switch (state) {
    case kStateReset:
    case kStateFillingCompleted:
      break;
    case kStateNotProgrammed:
      // Prices in the request make this state acceptable: StepPrices sends them before the preset.
      if (record_.request.prices.count == 0) {
        refuse(SaleFailure::NotProgrammed,
               "the pump is not programmed: it needs prices for all its nozzles");
        return;
      }
      break;
    case kStateSwitchedOff:
      refuse(SaleFailure::SwitchedOff, "the pump is switched off");
      return;
    default:
      refuse(SaleFailure::PumpBusy, "the pump reports " + State(state) + ": not sold on");
      return;
  }
  Enter(Phase::TotalsBefore, now);
}

// Serves both readings of the totalizer. The doubles from ReadTotals are dropped; the figure comes
// from the pump's report, in hundredths, and counts when a new report came for this nozzle's
// counter.
void SaleEngine::StepTotals(Micros now, bool before) {
  // The volume totalizer of the nozzle is counter n for nozzle n.
  const std::uint8_t counter = record_.request.nozzle;
  const std::uint32_t mark = Reported().totalReports;
  ++attempts_;
  try {
    double total = 0, second = 0;
    driver_.ReadTotals(channel_, pump_, counter, total, second, 0, 0);
  } catch (const Exception& e) {
    lastError_ = Cp1251ToUtf8(e.what());
  }
  const bool read = Reported().totalReports != mark && Reported().counter == counter;
  if (before) {
    // A pump that does not answer totals is sold on without that check; a
    // line that failed the readout is asked again.
    if (read) record_.totalBefore = Reported().total;
    if (!read && !lastError_.empty() && attempts_ < settings_.readoutAttempts) {
      lastError_.clear();
      return;
    }
    lastError_.clear();
    // Told after the reading, so that the record handed over holds totalBefore; a recovery may
    // have nothing else to tie a filling to the sale.
    record_.requestedAt = Wall();
    if (!Notify(SaleStep::Requested)) {
      Fail(SaleFailure::JournalFailed, "the journal could not record the request", now);
      return;
    }
    Enter(record_.request.prices.count != 0 ? Phase::Prices : Phase::Preset, now);
    return;
  }
  if (read) {
    record_.totalAfter = Reported().total;
  } else if (attempts_ < settings_.readoutAttempts) {
    return;
  }
  // Without this, AfterReadout would enter this phase again after a failed reading.
  totalsTried_ = true;
  if (!read) {
    if (ending_) {
      Note("the totals could not be read after the filling");
    } else {
      record_.outcome = SaleOutcome::Failed;
      record_.failure = SaleFailure::TotalsFailed;
      Note(Where() + ": the totals could not be read after the filling");
      ending_ = true;
    }
  }
  AfterReadout(now);
}

// An exception and a missing acknowledgement share one count of attempts. Nothing is authorized
// yet, but commandSent is set, so Fail goes through the stop phase.
void SaleEngine::StepPrices(Micros now) {
  if (!ReadyToSend(record_.commandSent, "the commands about to go out", now)) return;
  const NozzlePrices& prices = record_.request.prices;
  try {
    // All prices into the driver's table first: the price update carries the
    // table's prices of every nozzle, so none may be left unknown.
    for (int n = 1; n <= prices.count; ++n)
      driver_.Prices[channel_][pump_][n] = static_cast<std::int32_t>(prices.Of(n));
    // Prices are kept in hundredths and the driver takes whole units: 145 goes out as 1.45.
    driver_.SetPrice(channel_, pump_, 1, 0, 0, static_cast<double>(prices.Of(1)) / 100);
  } catch (const Exception& e) {
    if (Again()) return;
    Fail(SaleFailure::PriceRefused, "the price update failed (" + Cp1251ToUtf8(e.what()) + ")",
         now);
    return;
  }
  if (!LineGood()) {
    if (Again()) return;
    Fail(SaleFailure::PriceRefused, "the pump did not acknowledge the prices", now);
    return;
  }
  Enter(Phase::Preset, now);
}

// After StepPrices, commandSent is already set and the observer is not asked a second time;
// without prices this is the first command of the sale and is announced here.
void SaleEngine::StepPreset(Micros now) {
  if (!ReadyToSend(record_.commandSent, "the commands about to go out", now)) return;
  const SaleRequest& r = record_.request;
  try {
    if (r.preset.kind == PresetKind::Amount) {
      driver_.PresetAmount(channel_, pump_, r.nozzle, 0, static_cast<double>(r.preset.value) / 100);
    } else {
      // Without a preset the filling is held to what the readout can read.
      const Hundredths volume =
          r.preset.kind == PresetKind::Volume ? r.preset.value : kMaxReadableVolume;
      driver_.PresetVolume(channel_, pump_, r.nozzle, 0, static_cast<double>(volume) / 100);
    }
  } catch (const Exception& e) {
    if (Again()) return;
    Fail(SaleFailure::PresetRefused, "the preset failed (" + Cp1251ToUtf8(e.what()) + ")", now);
    return;
  }
  // A call that returns is not yet an acknowledgement; the line state tells whether the exchange
  // went well.
  if (!LineGood()) {
    if (Again()) return;
    Fail(SaleFailure::PresetRefused, "the pump did not acknowledge the reset and preset", now);
    return;
  }
  Enter(Phase::CheckReset, now);
}

// Waits for the pump itself to report reset. The reset clears the last filling, so a filling read
// later belongs to this sale.
void SaleEngine::StepCheckReset(Micros now) {
  const Report report = FreshState(now, [](std::uint8_t s) { return s == kStateReset; });
  if (report == Report::Pending) return;
  if (report == Report::TimedOut) {
    const std::uint8_t state = Reported().state;
    if (state == kStateNotProgrammed)
      Fail(SaleFailure::NotProgrammed,
           "the pump stays not programmed: it needs prices for all its nozzles (" +
               std::to_string(record_.request.prices.count) + " given)",
           now);
    else if (Reported().stateReports == statesMark_)
      Fail(SaleFailure::NoAnswer, "the pump does not report its status after the reset", now);
    else
      Fail(SaleFailure::ResetNotTaken,
           "the pump acknowledged the reset but reports " + State(state), now);
    return;
  }
  Enter(Phase::Authorize, now);
}

void SaleEngine::StepAuthorize(Micros now) {
  if (!ReadyToSend(record_.authorizeSent, "the authorization about to go out", now)) return;
  // Marks are taken on the first try alone. A retry may follow an authorization the pump did take,
  // and new marks would hide reports of the filling that came since.
  if (attempts_ == 0) {
    fillingsMark_ = Reported().fillingReports;
    nozzleMark_ = Reported().nozzleReports;
    reports_.ForgetStates(channel_, pump_);
  }
  try {
    const std::uint32_t pauseMs =
        driver_.AuthorizeWithoutPause(channel_, pump_, record_.request.nozzle);
    // The driver hands back the pause instead of sleeping through it; Step does nothing until it
    // has passed. At 2.0 s, a pause of 500 gives 2.5 s.
    notBefore_ = now + std::chrono::milliseconds(pauseMs);
  } catch (const Exception& e) {
    if (Again()) return;
    Fail(SaleFailure::AuthorizationRefused,
         "the authorization failed (" + Cp1251ToUtf8(e.what()) + ")", now);
    return;
  }
  if (!LineGood()) {
    // Sent again, an authorization the pump did take is ignored by it: it
    // is taken only in the reset state.
    if (Again()) return;
    Fail(SaleFailure::AuthorizationRefused, "the pump did not acknowledge the authorization", now);
    return;
  }
  // The filling timeout runs from here, so time spent waiting for the customer counts too.
  authorizedSince_ = now;
  Enter(Phase::CheckEngaged, now);
}

void SaleEngine::StepCheckEngaged(Micros now) {
  const std::uint32_t fillings = fillingsMark_;
  auto engaged = [this, fillings](std::uint8_t s) {
    if (s == kStateAuthorized || s == kStateFilling || s == kStateMaxReached) return true;
    // The whole filling may have run during the authorization's pause.
    const PumpReport& r = Reported();
    // Completed alone does not show that this sale ran, so it needs a trace: a filling or
    // preset-reached state since ForgetStates, or a new filling report with a volume above 0.
    return s == kStateFillingCompleted &&
           (Seen(r.statesSeen, kStateFilling) || Seen(r.statesSeen, kStateMaxReached) ||
            (r.fillingReports != fillings && r.volume > 0));
  };
  const Report report = FreshState(now, engaged);
  if (report == Report::Pending) return;
  if (report == Report::TimedOut) {
    if (Reported().stateReports == statesMark_)
      Fail(SaleFailure::NoAnswer, "the pump does not report its status after the authorization",
           now);
    else
      Fail(SaleFailure::NotEngaged,
           "the pump acknowledged the authorization but reports " + State(Reported().state), now);
    return;
  }
  record_.authorizedAt = Wall();
  if (!Notify(SaleStep::Authorized)) {
    Fail(SaleFailure::JournalFailed, "the journal could not record the authorization", now);
    return;
  }
  // Silence and line loss are measured from here, not from the start of the sale, and reports
  // already counted do not pass for new ones in StepFollow.
  lastGoodPoll_ = lastReport_ = now;
  statesMark_ = Reported().stateReports;
  Enter(Phase::Follow, now);
  // Called at once rather than at the next step, so a filling that is already over is handled now.
  StepFollow(now);
}

// Watches the filling until the pump reports it completed or something fails. The timeout is
// tested before polling, so it also holds when the line is down.
void SaleEngine::StepFollow(Micros now) {
  // Following is waiting for the pump and its customer.
  next_ = NextStep::NextPoll;
  if (now - authorizedSince_ >= settings_.fillingTimeout) {
    Fail(SaleFailure::Timeout,
         "the filling did not end within " + Seconds(settings_.fillingTimeout), now);
    return;
  }
  bool good = false;
  try {
    // A pump reports changes by itself; one that has been quiet long is
    // asked, in case a report was lost.
    if (now - lastReport_ >= settings_.quietReportAfter) {
      // Set before asking, so that a pump that stays quiet is asked once per interval and not on
      // every poll.
      lastReport_ = now;
      AskStatus();
    }
    good = Poll();
  } catch (const Exception& e) {
    lastError_ = Cp1251ToUtf8(e.what());
  }
  // Single bad polls are tolerated. With lineLostAfter 5 s and the last good poll at 10 s,
  // failures at 12 and 14 s just return; one at 15 s ends the sale.
  if (!good) {
    if (now - lastGoodPoll_ >= settings_.lineLostAfter)
      Fail(SaleFailure::LineLost, "no answer for " + Seconds(now - lastGoodPoll_), now);
    return;
  }
  lastGoodPoll_ = now;
  const PumpReport& r = Reported();
  if (r.stateReports != statesMark_) {
    statesMark_ = r.stateReports;
    lastReport_ = now;
  }
  // Tested before the state, so a wrong price leads to a stop as soon as the nozzle report shows
  // it.
  if (PumpPriceWrong()) {
    Fail(SaleFailure::WrongPrice,
         "the pump fills at " + FigureText(record_.pumpPrice) + ", not at the price given " +
             FigureText(record_.request.prices.Of(record_.request.nozzle)) +
             ": it did not take the prices (has it more nozzles?)",
         now);
    return;
  }
  const std::uint8_t state = r.state;
  // Told once. States seen between polls count, and so does completed, so the observer hears of
  // Filling before Ended even for a filling too short to be caught.
  if (!fillingNotified_ &&
      (state == kStateFilling || state == kStateMaxReached || Seen(r.statesSeen, kStateFilling) ||
       Seen(r.statesSeen, kStateMaxReached) || state == kStateFillingCompleted)) {
    fillingNotified_ = true;
    if (!Notify(SaleStep::Filling)) {
      Fail(SaleFailure::JournalFailed, "the journal could not record the filling", now);
      return;
    }
  }
  switch (state) {
    case kStateAuthorized:
    case kStateFilling:
    case kStateSuspended:
      return;
    case kStateMaxReached:
      // The preset is reached; the filling closes when the nozzle is hung up,
      // or when a stop closes it for a customer who does not.
      if (maxReachedSince_ < Micros{0}) maxReachedSince_ = now;
      // Restarting the clock repeats the stop once per hangUpTimeout. The sale stays in this
      // phase: the pump's completed report ends it, not the stop.
      if (now - maxReachedSince_ >= settings_.hangUpTimeout) {
        maxReachedSince_ = now;
        try {
          driver_.StopPump(channel_, pump_, 0);
        } catch (const Exception& e) {
          lastError_ = Cp1251ToUtf8(e.what());
        }
      }
      return;
    case kStateFillingCompleted:
      record_.endedAt = Wall();
      // Set before the observer is told: if that fails, Fail then goes to the readout and not to a
      // stop.
      record_.pumpStopped = true;
      if (!Notify(SaleStep::Ended)) {
        Fail(SaleFailure::JournalFailed, "the journal could not record the end of the filling",
             now);
        return;
      }
      Enter(Phase::ReadFilling, now);
      return;
    default:
      Fail(SaleFailure::PumpLeftSale, "the pump reported " + State(state) + " during the sale",
           now);
      return;
  }
}

void SaleEngine::StepReadFilling(Micros now) {
  // The mark is taken anew on each attempt, so a filling report from an earlier one does not vouch
  // for this reading.
  const std::uint32_t mark = Reported().fillingReports;
  ++attempts_;
  double volume = 0, amount = 0;
  bool read = false;
  try {
    // A pump that could not be stopped keeps its allowed nozzles.
    if (record_.pumpStopped)
      driver_.ReadFillingAndUnlock(channel_, pump_, volume, amount);
    else
      volume = driver_.ReadFilling(channel_, pump_, amount);
    // The figures count only when the pump's own DC2 came with them.
    read = Reported().fillingReports != mark && RoundHalfEven(volume * 100) == Reported().volume;
  } catch (const Exception& e) {
    lastError_ = Cp1251ToUtf8(e.what());
  }
  // Kept in both forms: a volume of 12.34 is stored as read and as 1234 hundredths, which the
  // comparisons use.
  if (read) {
    record_.figuresRead = true;
    record_.volumeRead = volume;
    record_.amountRead = amount;
    record_.volume = RoundHalfEven(volume * 100);
    record_.amount = RoundHalfEven(amount * 100);
  } else if (attempts_ < settings_.readoutAttempts) {
    return;
  }
  readoutTried_ = true;
  if (!read) {
    const std::string why = "the filling could not be read" +
                            (lastError_.empty() ? std::string() : " (" + lastError_ + ")");
    if (ending_) {
      Note(why);
    } else {
      record_.outcome = SaleOutcome::Failed;
      record_.failure = SaleFailure::ReadoutFailed;
      Note(Where() + ": " + why);
      ending_ = true;
    }
  }
  AfterReadout(now);
}

// stopSince_ survives the round trips between Stop and CheckStopped, so stopTimeout bounds them
// all together. A call that throws is repeated on the next step until then.
void SaleEngine::StepStop(Micros now) {
  if (stopSince_ < Micros{0}) stopSince_ = now;
  try {
    driver_.StopPump(channel_, pump_, 0);
  } catch (const Exception& e) {
    lastError_ = Cp1251ToUtf8(e.what());
    if (now - stopSince_ >= settings_.stopTimeout) {
      Note("the pump could not be stopped (" + lastError_ + ")");
      ReadOutUnstopped(now);
    }
    return;
  }
  Enter(Phase::CheckStopped, now);
}

// Any state that is not live counts as stopped. When one round of asks times out, the stop is sent
// again: with statusTimeout 3 s and stopTimeout 10 s, rounds end near 3, 6, 9 and 12 s, and the
// last gives up.
void SaleEngine::StepCheckStopped(Micros now) {
  const Report report = FreshState(now, [](std::uint8_t s) { return !Live(s); });
  if (report == Report::Pending) return;
  if (report == Report::Accepted) {
    AfterStopped(now);
    return;
  }
  if (now - stopSince_ >= settings_.stopTimeout) {
    Note("the pump was not confirmed stopped: it reports " + State(Reported().state) +
         (lastError_.empty() ? "" : " (" + lastError_ + ")"));
    ReadOutUnstopped(now);
    return;
  }
  Enter(Phase::Stop, now);
}

// Compares the readout with the totalizer, the preset and the price, then settles the outcome. A
// sale in progress fails on any disagreement; one already ending only notes it; a recovery is
// settled by tie_, the stop, the readout and the totalizer.
void SaleEngine::CrossCheck() {
  const SaleRequest& r = record_.request;
  std::string problems;
  auto problem = [&](const std::string& p) { problems += (problems.empty() ? "" : "; ") + p; };
  std::optional<Hundredths> moved;
  bool totalizerDisagrees = false;
  if (record_.figuresRead && record_.totalBefore && record_.totalAfter) {
    // The remainder keeps the sign in C++, so the modulus is added back. From 9,999,999,900 to 250
    // the difference is -9,999,999,650, which becomes 350: 3.50 across the rollover.
    moved = ((*record_.totalAfter - *record_.totalBefore) % kTotalModulus + kTotalModulus) %
            kTotalModulus;
    if (recovering_ && tie_ == Tie::Totalizer && *moved == 0 && record_.volume != 0) {
      // The pump still shows an earlier customer's filling: this sale
      // dispensed nothing.
      record_.volume = record_.amount = 0;
      Note("the pump's last filling is an earlier one: nothing was dispensed");
    } else if (*moved != record_.volume) {
      totalizerDisagrees = true;
      problem("the volume totalizer moved by " + FigureText(*moved) + ", the filling reads " +
              FigureText(record_.volume));
    }
  }
  if (record_.figuresRead) {
    if (r.preset.kind == PresetKind::Volume && record_.volume > r.preset.value)
      problem("the volume " + FigureText(record_.volume) + " passes the preset " +
              FigureText(r.preset.value));
    if (r.preset.kind == PresetKind::Amount && record_.amount > r.preset.value)
      problem("the amount " + FigureText(record_.amount) + " passes the preset " +
              FigureText(r.preset.value));
    const Hundredths given = r.prices.Of(r.nozzle);
    if (given != 0 && record_.pumpPrice != 0 && record_.pumpPrice != given)
      problem("the pump filled at " + FigureText(record_.pumpPrice) + ", not " + FigureText(given));
    // The price the pump reported is preferred to the one given; when both are 0, the amount is
    // not checked.
    const Hundredths price = record_.pumpPrice != 0 ? record_.pumpPrice : given;
    if (price != 0) {
      // 12.34 at 1.45 gives 1234 * 145 = 178930; plus 50 and divided by 100 that is 1789. Amounts
      // from 17.88 to 17.90 pass.
      const Hundredths expected = (record_.volume * price + 50) / 100;
      if (record_.amount > expected + 1 || record_.amount < expected - 1)
        problem("the amount " + FigureText(record_.amount) + " is not " +
                FigureText(record_.volume) + " at " + FigureText(price) + " (" +
                FigureText(expected) + ")");
    }
  }
  const bool totalsHeld = !record_.totalBefore || record_.totalAfter;
  record_.figuresConfirmed = record_.figuresRead && totalsHeld && problems.empty();
  if (recovering_) {
    record_.figuresConfirmed = record_.figuresConfirmed && record_.totalAfter.has_value();
    // Comes first, because even figures that agree would be another sale's.
    if (tie_ == Tie::Nothing) {
      // Another's authorization or filling: none of it is this sale's.
      Unresolved(std::string(record_.pumpStopped ? "stopped" : "not confirmed stopped") +
                 "; what the pump dispensed is not this sale's");
      return;
    }
    if (!record_.pumpStopped || !record_.figuresRead) {
      record_.outcome = SaleOutcome::Failed;
      record_.failure = record_.pumpStopped ? SaleFailure::ReadoutFailed : SaleFailure::NoAnswer;
      return;
    }
    // A totalizer that disagrees puts in doubt whose filling it is. A disagreement over preset,
    // price or amount is noted below, and the sale still counts as recovered.
    if (totalizerDisagrees) {
      Unresolved("figures disagree: " + problems);
      return;
    }
    if (tie_ == Tie::Totalizer && !moved) {
      Unresolved(record_.totalBefore
                     ? "the totals could not be read after, and nothing else ties the pump's "
                       "filling to this sale"
                     : "no totals were stored before, and nothing else ties the pump's filling to "
                       "this sale");
      return;
    }
    record_.outcome = SaleOutcome::Recovered;
    if (!problems.empty()) Note("figures disagree: " + problems);
    if (!record_.totalBefore) Note("no totals stored to check the figures against");
    return;
  }
  if (problems.empty()) return;
  if (ending_) {
    Note("figures disagree: " + problems);
    return;
  }
  // The figures stay in the record; ending_ makes AfterReadout take its ending branch after the
  // return.
  record_.outcome = SaleOutcome::Failed;
  record_.failure = SaleFailure::FiguresDisagree;
  Note(Where() + ": the figures disagree: " + problems);
  ending_ = true;
}

// Clears figures the stored record may have held, so that a sale without an authorization shows
// zero, and closes without a readout.
void SaleEngine::NotStarted() {
  record_.outcome = SaleOutcome::NotStarted;
  record_.figuresRead = false;
  record_.volume = record_.amount = 0;
  record_.volumeRead = record_.amountRead = 0;
  record_.pumpStopped = true;
  if (record_.endedAt == WallTime{}) record_.endedAt = Wall();
  Note("the sale's authorization never went out and the pump reports " + State(Reported().state) +
       ": nothing was dispensed for it");
  Close();
}

void SaleEngine::Unresolved(const std::string& why) {
  // What the pump showed stays in the reason for the person who settles it.
  const std::string shown = record_.figuresRead
                                ? "; the pump's filling reads " + FigureText(record_.volume) +
                                      " for " + FigureText(record_.amount)
                                : std::string();
  record_.outcome = SaleOutcome::Failed;
  record_.failure = SaleFailure::Unresolved;
  // Cleared after the text above has quoted them, so the record does not offer figures of doubtful
  // origin.
  record_.figuresRead = record_.figuresConfirmed = false;
  record_.volume = record_.amount = 0;
  record_.volumeRead = record_.amountRead = 0;
  Note(Where() + ": " + why + shown + "; no figures given, for a person to settle");
}

}  // namespace dartline::sale
