// The forecourt service as its interfaces (POS, uplink) see it: plain data and a few calls.
//
// Every call is thread-safe. Commands are requests queued to the pump's line thread, the only
// code that changes that pump; Authorize waits for the line to take its request (a pump's
// turn, never a pump's pause) and for the sale to be stored. Views come from the snapshot each
// line publishes, or from the journal. Figures are in hundredths.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "dartline/sale/sale_record.hpp"

namespace dartline::service {

using SaleId = std::int64_t;  // journal rowid, increasing
using Clock = std::chrono::system_clock;

// A sale's preset, steps and outcome are the sale engine's.
using sale::Preset;
using sale::PresetKind;
using sale::SaleOutcome;
using sale::SaleStep;

// The fuel point as a till sees it: a small fixed set, mapped from the pump's
// own DART state and the service's view of it (service/fuel_point.hpp).
enum class FuelPoint : std::uint8_t {
  Inoperative,  // silent, line down, not programmed, switched off, or not reported yet
  Closed,       // closed to sales by the station
  Idle,         // ready, no nozzle out
  Calling,      // a nozzle out, and nobody authorized the pump
  Authorized,   // authorized (or being authorized for a sale), nothing flows yet
  Fuelling,     // fuel flows
  Suspended,    // a filling held, to be resumed
  Completed     // the filling ended, the service still holds its sale
};

// How a fuel point state is named to the POS.
inline const char* FuelPointName(FuelPoint state) {
  switch (state) {
    case FuelPoint::Inoperative:
      return "inoperative";
    case FuelPoint::Closed:
      return "closed";
    case FuelPoint::Idle:
      return "idle";
    case FuelPoint::Calling:
      return "calling";
    case FuelPoint::Authorized:
      return "authorized";
    case FuelPoint::Fuelling:
      return "fuelling";
    case FuelPoint::Suspended:
      return "suspended";
    case FuelPoint::Completed:
      return "completed";
  }
  return "inoperative";
}

// Live state of one pump.
struct PumpView {
  int id = 0;  // forecourt-wide pump id (configuration), 1..
  int line = 0;
  int address = 0;  // DART pump address 1..32
  bool online = false;
  std::uint8_t hostCode = 0;      // the driver's host status code (0xC0 idle, ...)
  std::uint8_t pumpState = 0xFF;  // the pump's own DC1 state; 0xFF: not reported yet
  std::string stateText;  // "idle", "authorized", "filling", "not programmed", "offline", ...
  FuelPoint fuelPoint = FuelPoint::Inoperative;  // from the fields above and the sale
  int nozzle = 0;                                // 0 = none lifted
  int nozzles = 0;                               // how many the pump has
  std::int64_t volume = 0;                       // flowing figures
  std::int64_t amount = 0;
  std::optional<SaleId> sale;  // current sale
  // Its ended sales that dispensed and are not closed yet, oldest first (a
  // station that authorizes on lift, with no till to close them, keeps none).
  std::vector<SaleId> unpaid;
  // The till the pump is reserved for ("" none), and until when.
  std::string reservedBy;
  std::optional<Clock::time_point> reservedUntil;
  bool closed = false;              // closed to sales by the station
  bool closedByEmergency = false;   // ... by an emergency stop, which its release undoes
  std::vector<std::string> grades;  // grade of each nozzle, nozzle 1 first
  // The link to this pump since the service started: exchanges, frames sent
  // again, NAKs, damaged replies, exchanges without an answer.
  std::uint64_t exchanges = 0, retries = 0, naks = 0, crcErrors = 0, noAnswers = 0;
};

// Paid before the filling (the preset is what was paid) or after it.
enum class PaymentMode : std::uint8_t { Postpay, Prepay };

struct SaleView {
  SaleId id = 0;
  int pump = 0;
  int nozzle = 0;
  std::string grade;
  std::int64_t price = 0;  // hundredths per unit
  Preset preset;
  // The engine's latest step; Closed once a till closed the sale, or once it
  // failed or was recovered (a completed or stopped sale keeps its readout).
  SaleStep step = SaleStep::Requested;
  // Running until the sale's figures are final; Expired: stopped because
  // nobody took up its authorization in time.
  SaleOutcome outcome = SaleOutcome::Running;
  std::string reason;  // why it failed, UTF-8
  std::int64_t volume = 0;
  std::int64_t amount = 0;
  std::optional<std::int64_t> totalBefore, totalAfter;  // volume totalizer of the nozzle
  Clock::time_point requestedAt, updatedAt;
  std::optional<Clock::time_point> closedAt;
  std::string idempotencyKey;
  PaymentMode mode = PaymentMode::Postpay;
  std::string lockedBy;          // the till taking its payment; "" none
  std::string closedBy;          // the till that closed it; "" unsaid
  std::string paymentReference;  // what the closing till gave; "" none
  std::int64_t revision = 0;     // the journal's revision of its last change
  // What a prepaid sale that ended below its amount preset owes back.
  std::optional<std::int64_t> Refund() const {
    if (mode != PaymentMode::Prepay || outcome == SaleOutcome::Running ||
        preset.kind != PresetKind::Amount || amount >= preset.value)
      return std::nullopt;
    return preset.value - amount;
  }
};

// A sale's outcome as the POS, the uplink and the journal write it.
inline constexpr std::array<std::pair<SaleOutcome, std::string_view>, 8> kOutcomeNames{{
    {SaleOutcome::Running, ""},
    {SaleOutcome::Completed, "completed"},
    {SaleOutcome::Failed, "failed"},
    {SaleOutcome::Stopped, "stopped"},
    {SaleOutcome::Refused, "refused"},      // nothing was sent
    {SaleOutcome::Recovered, "recovered"},  // finished at a restart from the pump's own record
    // Found unfinished at a restart, its authorization never sent: 0.00.
    {SaleOutcome::NotStarted, "not_started"},
    {SaleOutcome::Expired, "expired"},
}};
inline std::string_view OutcomeName(SaleOutcome outcome) {
  for (const auto& [o, name] : kOutcomeNames)
    if (o == outcome) return name;
  return "failed";
}
// A word no build wrote ends the sale as failed, so that it is not recovered.
inline SaleOutcome OutcomeNamed(std::string_view name) {
  for (const auto& [o, n] : kOutcomeNames)
    if (n == name) return o;
  return SaleOutcome::Failed;
}

// The steps a sale shows the POS, numbered as the journal stores them: the
// engine's steps up to the readout, then what closed the sale where that is
// more than its figures (a completed or stopped sale shows its readout).
struct ShownStep {
  std::string_view name;
  SaleStep step;  // the engine's step it stands for
};
inline constexpr std::size_t kShownClosed = 5, kShownFailed = 6, kShownRecovered = 7;
inline constexpr std::array<ShownStep, 8> kShownSteps{{
    {"requested", SaleStep::Requested},
    {"authorized", SaleStep::Authorized},
    {"filling", SaleStep::Filling},
    {"ended", SaleStep::Ended},
    {"read out", SaleStep::ReadOut},
    {"closed", SaleStep::Closed},     // kShownClosed: by a till
    {"failed", SaleStep::Closed},     // kShownFailed: or refused
    {"recovered", SaleStep::Closed},  // kShownRecovered: or found not started
}};
// The sale's number in kShownSteps.
inline std::size_t ShownStepOf(const SaleView& sale) {
  if (sale.step != SaleStep::Closed) {
    for (std::size_t i = 0; i < kShownClosed; ++i)
      if (kShownSteps.at(i).step == sale.step) return i;
    return 0;  // no step yet: requested
  }
  if (sale.closedAt) return kShownClosed;
  if (sale.outcome == SaleOutcome::Failed || sale.outcome == SaleOutcome::Refused)
    return kShownFailed;
  if (sale.outcome == SaleOutcome::Recovered || sale.outcome == SaleOutcome::NotStarted)
    return kShownRecovered;
  return kShownClosed;
}
// How the sale's step is named in logs and to the POS.
inline std::string_view StepName(const SaleView& sale) {
  return kShownSteps.at(ShownStepOf(sale)).name;
}

// Who closes a sale, and the payment's reference.
struct SaleClosing {
  std::string till;  // "" unsaid
  std::string reference;
};

struct GradeView {
  std::string grade;
  std::int64_t price = 0;
  std::optional<std::int64_t> pendingPrice;
  std::optional<Clock::time_point> pendingAt;
  // The reference of the change that set the price, and of the pending one
  // ("" for a price set at the POS or from the configuration).
  std::string reference, pendingReference;
};

struct LineView {
  int line = 0;
  std::string device;
  bool up = false;
  std::uint64_t exchanges = 0, retries = 0, naks = 0, crcErrors = 0, noAnswers = 0;
  // Times the line's device failed or could not be opened (each try counts).
  std::uint64_t deviceFailures = 0;
  double pollCycleMs = 0;
  // Why the line's device cannot be used, in the system's words; "" when it can.
  std::string problem;
};

enum class Refusal : std::uint8_t {
  None,
  UnknownPump,
  PumpBusy,
  LineDown,
  BadNozzle,
  BadPreset,
  UnknownSale,
  UnknownGrade,
  BadPrice,
  Conflict,
  JournalUnavailable,  // the journal could not store it; nothing was done
  PumpClosed,          // the station closed the pump to sales
  NotFilling,          // nothing to suspend: the pump is not authorized or filling
  NotSuspended,        // nothing to resume
  NotTaken,            // the pump answered, and its own state says it did not take it
  Reserved,            // the pump is reserved for another till
  Locked,              // the sale is locked by another till
  AlreadyClosed,       // the sale was closed by another till
  UnpaidSales          // the pump holds as many unclosed sales as it may
};

struct AuthorizeRequest {
  AuthorizeRequest() = default;
  // What every request says; the rest is the POS's to add.
  AuthorizeRequest(int nozzle, Preset preset, std::string idempotencyKey)
      : nozzle(nozzle), preset(preset), idempotencyKey(std::move(idempotencyKey)) {}
  int nozzle = 0;  // 1..nozzles
  Preset preset;
  std::string idempotencyKey;
  std::string till;  // who asks ("" unsaid): a pump reserved for another till refuses it
  PaymentMode mode = PaymentMode::Postpay;
};
struct AuthorizeResult {
  Refusal refusal = Refusal::None;
  std::string message;
  SaleId sale = 0;
  bool repeated = false;  // the key was seen before; `sale` is the sale it made
};
struct Result {
  Refusal refusal = Refusal::None;
  std::string message;
};

struct GradePrice {
  std::string grade;
  std::int64_t price = 0;  // hundredths per unit, 1..999999
};
// New prices for one or more grades, taken whole or not at all.
struct PriceChange {
  std::vector<GradePrice> prices;
  std::optional<Clock::time_point> at;  // empty: now
  // Who asked for it, such as head office's order id; "" none. A reference is
  // used once: a change whose reference was applied before changes nothing.
  std::string reference;
  // When its sender issued it, if it says: a change issued before the one
  // that last set any of its grades is refused whole, so an old order that
  // comes late (or again) never brings an old price back.
  std::optional<Clock::time_point> issued = std::nullopt;
};
struct PriceChangeResult {
  Refusal refusal = Refusal::None;
  std::string message;
  bool repeated = false;  // the reference was applied before; nothing changed
};

// A nozzle's totalizers as its pump reports them (hundredths); none from a
// pump that does not answer that counter.
struct NozzleTotals {
  int nozzle = 0;
  std::string grade;
  std::optional<std::int64_t> volume, amount;
};
struct TotalsResult {
  Refusal refusal = Refusal::None;
  std::string message;
  std::vector<NozzleTotals> nozzles;
  Clock::time_point at;  // when they were read
};

// What an emergency stop found of one pump.
enum class StopConfirmation : std::uint8_t {
  Stopped,     // the pump reports a state in which it cannot dispense
  NotStopped,  // it answers, and still reports a live state
  Unreachable  // it did not answer
};
struct PumpStopped {
  int pump = 0;
  StopConfirmation confirmation = StopConfirmation::Unreachable;
  std::uint8_t pumpState = 0xFF;  // the pump's own state it reported last; 0xFF none
};

// Events for subscribers; seq increases by one per event, forecourt-wide, and
// goes on rising across restarts (see event_ring.hpp).
// Sale: a sale changed (a step, its outcome, its closing); Price: a grade's price.
enum class EventKind : std::uint8_t { PumpState, Flow, Sale, Price, LineHealth };
struct Event {
  std::uint64_t seq = 0;
  EventKind kind = EventKind::PumpState;
  Clock::time_point at;
  std::variant<PumpView, SaleView, GradeView, LineView> body;
};

class Forecourt {
 public:
  virtual ~Forecourt() = default;
  virtual std::vector<PumpView> Pumps() const = 0;
  virtual std::optional<PumpView> Pump(int id) const = 0;
  // Starts a sale through the pump's sale engine; answered once the request is on disk.
  virtual AuthorizeResult Authorize(int pump, const AuthorizeRequest&) = 0;
  // Asks the pump's line to stop the pump, and its sale if one runs.
  virtual Result StopPump(int pump) = 0;
  // Closes a pump to new sales (a filling under way goes on), or opens it;
  // kept in the journal. Again the same: no change.
  virtual Result ClosePump(int pump, bool close) = 0;
  // Every pump of every line is sent its stop before anything else on its
  // line, closed, and asked for its state; the answer holds each pump, by id.
  virtual std::vector<PumpStopped> EmergencyStop() = 0;
  // Opens the pumps an emergency stop closed (not those closed by hand).
  virtual Result ReleaseEmergencyStop() = 0;
  // Holds the pump's filling (suspend) or lets it go on (resume), confirmed
  // by the pump's own state; again the same: no change.
  virtual Result HoldFilling(int pump, bool suspend) = 0;
  // Keeps the pump for one till's sales for a while (the same till again
  // renews it), or gives it up; kept in the journal, and given up by itself
  // once its time is over.
  virtual Result Reserve(int pump, const std::string& till, std::chrono::seconds duration) = 0;
  virtual Result ReleaseReservation(int pump, const std::string& till) = 0;
  // Reads every nozzle's volume and amount totalizers from the pump.
  virtual TotalsResult Totals(int pump) = 0;
  virtual std::vector<SaleView> Sales(SaleId after, std::size_t limit) const = 0;  // journal order
  virtual std::optional<SaleView> Sale(SaleId id) const = 0;
  // Idempotent for the till that closed it; see Journal::Close.
  virtual Result CloseSale(SaleId id, const SaleClosing& by) = 0;
  Result CloseSale(SaleId id) { return CloseSale(id, {}); }
  // Locks a sale for the till taking its payment (only it may close it), or
  // unlocks it.
  virtual Result LockSale(SaleId id, const std::string& till, bool lock) = 0;
  // Sales changed after a revision of the journal, in the order of change.
  virtual std::vector<SaleView> SalesChangedAfter(std::int64_t revision,
                                                  std::size_t limit) const = 0;
  virtual std::vector<GradeView> Grades() const = 0;
  // Every grade and price is checked first; then all of them are stored in one
  // go, with the reference, or, on any refusal, none. Each pump takes the new
  // prices when it is idle.
  virtual PriceChangeResult ChangePrices(const PriceChange& change) = 0;
  // One grade, without a reference (the POS). `at` empty: now.
  Result SetGradePrice(const std::string& grade, std::int64_t price,
                       std::optional<Clock::time_point> at) {
    const auto r = ChangePrices({{{grade, price}}, at, ""});
    return {r.refusal, r.message};
  }
  virtual std::vector<LineView> Lines() const = 0;
  // The listener gets every event after `afterSeq` still held in the bounded ring, then each new
  // one (a snapshot first is up to the caller: Pumps(), Sales()). It runs on a service thread and
  // must not block: queue and return.
  using Listener = std::function<void(const Event&)>;
  virtual std::uint64_t Subscribe(Listener, std::uint64_t afterSeq) = 0;  // returns a token
  virtual void Unsubscribe(std::uint64_t token) = 0;
  virtual std::uint64_t LastSeq() const = 0;
};

}  // namespace dartline::service
