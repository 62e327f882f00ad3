// What a sale is asked to do and what became of it, as plain values a host
// can store, send or print.
//
// Figures are integers in hundredths (volume units, money units, money per
// volume unit), so nothing is lost to floating point; the driver's own
// doubles stand beside them where the driver gave them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace dartline::sale {

using Hundredths = std::int64_t;
using WallTime = std::chrono::system_clock::time_point;

// The driver's price table holds six nozzles per pump.
inline constexpr int kMaxNozzles = 6;
// Six digits on the wire: 9,999.99.
inline constexpr Hundredths kMaxPrice = 999'999;
// Eight digits on the wire: 999,999.99.
inline constexpr Hundredths kMaxFigure = 99'999'999;
// The driver reads a filling only below 1,000.00 (volume units).
inline constexpr Hundredths kMaxReadableVolume = 99'999;

// The prices of all nozzles of a pump, nozzle 1 first.
struct NozzlePrices {
  std::array<Hundredths, kMaxNozzles> value{};
  std::uint8_t count = 0;  // 0: none given

  Hundredths Of(int nozzle) const noexcept {
    return nozzle >= 1 && nozzle <= count ? value[static_cast<std::size_t>(nozzle - 1)] : 0;
  }
};

enum class PresetKind : std::uint8_t { None, Volume, Amount };

// None: the sale is limited to what the readout can read (999.99 volume
// units), sent to the pump as a volume preset.
struct Preset {
  PresetKind kind = PresetKind::None;
  Hundredths value = 0;
};

struct SaleRequest {
  std::uint8_t nozzle = 1;   // 1..nozzles
  std::uint8_t nozzles = 1;  // how many the pump has, 1..6
  // The price of every nozzle, sent before the sale; count 0: the pump keeps
  // the prices it has (set between sales with SetPumpPrices).
  NozzlePrices prices;
  Preset preset;
};

// The steps of a sale, in order. A host's journal records each one as the
// engine reports it (SaleObserver) before anything further is sent.
enum class SaleStep : std::uint8_t {
  None,        // no sale yet
  Requested,   // the pump reported idle; nothing that changes it has been sent yet
  Authorized,  // the pump itself reports authorized
  Filling,     // the pump reports fuel flowing
  Ended,       // the filling is over by the pump's report (or the pump was stopped)
  ReadOut,     // volume, amount and totals read
  Closed,      // the outcome is final
};

enum class SaleOutcome : std::uint8_t {
  Running,
  Completed,  // figures read and confirmed
  Failed,     // see failure and reason
  Stopped,    // a stop was asked for (RequestStop); figures as read
  Refused,    // nothing that changes the pump was sent
  Recovered,  // an unfinished sale finished from the pump's own state
  // An unfinished sale whose authorization never went out, found with the
  // pump idle: nothing was dispensed for it (volume and amount 0.00).
  NotStarted,
  // Stopped by its host because nobody took up the authorization in time;
  // the engine itself says Stopped, the host that withdrew it says why.
  Expired,
};

enum class SaleFailure : std::uint8_t {
  None,
  BadRequest,     // the request breaks a rule; nothing sent
  EngineBusy,     // a sale is already running on this engine
  NoAnswer,       // the pump did not report its status
  PumpBusy,       // authorized, filling, preset reached or suspended
  NotProgrammed,  // the pump lacks prices for some of its nozzles
  SwitchedOff,
  PriceRefused,          // the price update was not acknowledged
  PresetRefused,         // reset, allowed nozzles or preset not acknowledged
  ResetNotTaken,         // acknowledged, yet the pump did not report reset
  AuthorizationRefused,  // not acknowledged
  NotEngaged,            // acknowledged, yet the pump did not report authorized
  WrongPrice,            // the pump reports another price for the nozzle
  PumpLeftSale,          // the pump reported a state a sale does not pass through
  Timeout,
  LineLost,
  Interrupted,      // RequestStop
  ReadoutFailed,    // no filling figures could be read
  TotalsFailed,     // the totals read before could not be read after
  FiguresDisagree,  // totals, preset and filling do not fit together
  JournalFailed,    // the observer could not record a step
  // Recovery: nothing the pump shows ties a filling to the sale, or what it
  // shows contradicts the record; a person must settle it (no figures given).
  Unresolved,
};

struct SaleRecord {
  // Where and what.
  std::uint8_t channel = 0;
  std::uint8_t pump = 0;
  SaleRequest request;

  // Progress.
  SaleStep step = SaleStep::None;
  SaleOutcome outcome = SaleOutcome::Running;
  SaleFailure failure = SaleFailure::None;
  std::string reason;  // UTF-8; "" while nothing went wrong
  // A command that changes the pump may have gone out (prices, reset,
  // preset): from here on every end of the sale stops the pump first. Set,
  // and told to the observer (OnSending), before the first such command.
  bool commandSent = false;
  // The authorization may have gone out, after the pump reported the reset
  // that cleared the last filling: whatever filling the pump shows from here
  // on is this sale's. Told to the observer before it goes.
  bool authorizeSent = false;
  // A stored record from a host that set commandSent and authorizeSent only
  // after sending: false tells recovery that either may be behind.
  bool sentKnown = true;
  // The pump reported a state that dispenses nothing (reset, filling
  // completed, not programmed, switched off) after the sale's last command.
  bool pumpStopped = false;
  // The pump's own last state (kStateNone when unknown), and the host code
  // the driver last gave for it.
  std::uint8_t pumpState = 0xFF;
  std::uint8_t hostStatus = 0;

  // Figures in hundredths.
  Hundredths pumpPrice = 0;  // the unit price the pump reported for the nozzle; 0 unknown
  bool figuresRead = false;  // volume and amount come from a readout
  Hundredths volume = 0;
  Hundredths amount = 0;
  double volumeRead = 0;  // the driver's doubles for the same figures
  double amountRead = 0;
  // The volume totalizer of the nozzle, where the pump answers totals.
  std::optional<Hundredths> totalBefore;
  std::optional<Hundredths> totalAfter;
  // Every check that could be made held: the filling's volume is the
  // totalizer's difference (when both were read), no preset was passed, the
  // pump filled at the price given.
  bool figuresConfirmed = false;

  // Wall-clock times of the steps (zero until reached).
  WallTime requestedAt{};
  WallTime authorizedAt{};
  WallTime endedAt{};
  WallTime closedAt{};
  WallTime updatedAt{};
};

// A figure in hundredths as text: 1234 -> "12.34".
std::string FigureText(Hundredths hundredths);

// Words for logs and messages: "requested", "completed", "line lost", ...
const char* StepText(SaleStep step) noexcept;
const char* OutcomeText(SaleOutcome outcome) noexcept;
const char* FailureText(SaleFailure failure) noexcept;

// The rules a request must meet before anything is sent: nozzle and nozzle
// count, one price per nozzle when prices are given, each above 0.00 and at
// most 9,999.99; a volume preset above 0.00 and below 1,000.00; an amount
// preset above 0.00, within eight digits, and buying less than 1,000.00 at
// the nozzle's price. `nozzlePrice`: the price the pump has for the nozzle
// when the request carries none (0: unknown, which refuses an amount
// preset). Returns "" when the request is sound, else the reason.
std::string CheckRequest(const SaleRequest& request, Hundredths nozzlePrice = 0);

// The same for prices alone (SetPumpPrices): "" or the reason.
std::string CheckPrices(const NozzlePrices& prices, std::uint8_t nozzles);

}  // namespace dartline::sale
