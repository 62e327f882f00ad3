// SimulatedPump: one DART pump, byte for byte, for tests and demonstrations.
//
// The pump answers frames the way a dispenser on the line does: its own TX#
// and the retransmission of an unacknowledged DATA frame, ACK and NAK of the
// master's DATA frames, the pump state machine, nozzles, fuel that flows while
// an authorized, allowed nozzle is out, presets, prices and total counters, and
// the replies DC1, DC2, DC3 and DC101. It knows nothing of the driver: it sees
// frames only.
//
// Figures are integers in hundredths (volume units, money units, money per
// volume unit). The amount of a filling is always
//     amount = (volume x price + 50) / 100      (integer division)
// that is volume x price rounded to the nearest hundredth, halves up, so the
// figures a test reads here are exactly those the pump sends.
//
// Time is given from outside (SimulatedLine's virtual clock): the pump moves
// only when Advance or HandleFrame is called with a later time.
//
// Where pumps differ or the protocol is silent, this pump:
//   - allows every nozzle until the first CD2, and none after an empty CD2;
//   - takes presets (CD3, CD4) and prices (CD5) only while no filling is
//     under way (from the start limit until the filling ends); a preset of 0
//     means none, and a preset holds for one filling (cleared at its end and
//     by RESET);
//   - stops a preset-by-amount filling at the largest volume whose rounded
//     amount does not pass the preset, so it may end a hundredth short;
//   - ends a filling at 8 digits of volume or amount as if a preset ended it;
//   - books a filling into its nozzle's totals when it ends (hang-up, STOP,
//     RESET from state 6, SWITCH OFF); totals roll over at 10 digits;
//   - lets one nozzle out at a time; DC3 reports the nozzle of the present or
//     last filling, with its price;
//   - ignores CD1 2 (parameters) and 3 (identity), a DC101 request for a
//     nozzle it does not have, and a field with a nibble above 9.
//
// Errors: nothing here throws on input from the line; a malformed frame is
// ignored or NAKed as a pump would. The constructor and the customer calls
// throw std::invalid_argument for a pump or nozzle number out of range.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>

#include "dartline/frame.hpp"
#include "dartline/indexed.hpp"
#include "dartline/line/transport.hpp"
#include "dartline/transactions.hpp"

namespace dartline::sim {

using line::Micros;  // the line's clock

inline constexpr int kMaxNozzles = 15;
inline constexpr std::int64_t kMaxFigure = 99'999'999;         // 8 BCD digits, 999,999.99
inline constexpr std::int64_t kMaxPrice = 999'999;             // 6 BCD digits, 9,999.99
inline constexpr std::int64_t kTotalModulus = 10'000'000'000;  // 10 BCD digits roll over

using dart::PumpState;
namespace command = dart::command;

// Every behaviour the pump side leaves open, with the default real pumps show.
struct PumpSettings {
  std::uint8_t nozzles = 1;  // 1..15
  // Time from the end of the master's frame to the first byte of the answer.
  Micros responseDelay{3000};
  // A DATA frame whose TX# repeats the last one accepted is acknowledged again
  // but not acted on twice.
  bool ignoreRepeatedTx = true;
  // RESET is taken in states 5 and 6, and with this also in 1 and 7.
  bool resetInResetAndOff = true;
  // EOT carries TX# 0 (false) or the TX# of the last DATA frame sent (true).
  bool eotCarriesTxSeq = false;
  // DC101 in full (LNG 16: counter, total, second figure, third figure) or
  // short (LNG 6: counter and total only).
  bool fullTotals = true;
  // Volume (hundredths) that must flow before the pump reports state 4.
  std::int64_t startLimit = 1;
  // Fuel flow while dispensing, hundredths per second (0.5 units/s).
  std::int64_t flowRate = 50;
  // Time from authorized-and-lifted until fuel starts to flow (motor start).
  Micros flowStartDelay{0};
  // At power-up the pump reports its state (DC1, DC3) unasked.
  bool reportAtPowerUp = true;
  // A pump addressed by nothing for this long resets its link (TX# counters
  // to 0). Zero: never.
  Micros linkTimeout{std::chrono::seconds(10)};

  // A confused pump, for testing hosts (bit n stands for CD1 command n):
  // commands it acknowledges on the link and then does nothing with,
  // commands whose whole frame it answers with NAK as if damaged, and what
  // its volume totalizer books for a filling beyond the filling's own volume
  // (hundredths; a meter that disagrees with the display).
  std::uint16_t ignoredCommands = 0;
  std::uint16_t refusedCommands = 0;
  std::int64_t totalizerError = 0;
};

// The bit of a CD1 command in ignoredCommands and refusedCommands.
constexpr std::uint16_t CommandBit(std::uint8_t cd1Command) noexcept {
  return cd1Command < 16 ? static_cast<std::uint16_t>(1u << cd1Command) : 0;
}

// A nozzle's totalizers, as the pump reports them when asked for its
// counters, and how many fillings it has counted.
struct TotalizerCounts {
  std::int64_t volume = 0;  // hundredths, modulo 10^10
  std::int64_t amount = 0;  // hundredths, modulo 10^10
  std::int64_t fillings = 0;
};

struct PumpLinkCounters {
  std::uint64_t framesHeard = 0;      // frames addressed to this pump
  std::uint64_t acksSent = 0;         // ACKs of master DATA frames
  std::uint64_t naksSent = 0;         // NAKs (bad CRC or damaged frame)
  std::uint64_t repeatsIgnored = 0;   // DATA frames with a repeated TX#, acknowledged only
  std::uint64_t dataFramesSent = 0;   // new DATA frames
  std::uint64_t retransmissions = 0;  // the same DATA frame again, unacknowledged
  std::uint64_t eotsSent = 0;
  std::uint64_t linkResets = 0;
};

class SimulatedPump {
 public:
  // pump 1..32: DART address 0x4F + pump; powered up at `poweredAt`.
  explicit SimulatedPump(std::uint8_t pump, PumpSettings settings = {},
                         Micros poweredAt = Micros{0});

  std::uint8_t Number() const noexcept { return number_; }
  std::uint8_t Address() const noexcept {
    return static_cast<std::uint8_t>(kAddressBase + number_);
  }
  const PumpSettings& Settings() const noexcept { return settings_; }

  // ---- the line side ------------------------------------------------------
  // One frame from the master, as it came off the wire (stuffed, ADR .. SF),
  // heard at `now`. Writes the pump's answer into `reply` and returns its
  // length; 0 when the pump says nothing (another address, an ACK, ...).
  std::size_t HandleFrame(std::span<const std::uint8_t> frame, Micros now, FrameBuffer& reply);
  // The same frame heard damaged (parity or framing error): the pump NAKs a
  // frame addressed to it and ignores its content. Returns the reply length.
  std::size_t HandleDamagedFrame(std::span<const std::uint8_t> frame, Micros now,
                                 FrameBuffer& reply);
  // A status frame (DC1, DC3, DC2) under `address`, built from the present
  // state without touching the link: what a misaddressed pump would send.
  std::size_t StatusFrame(std::uint8_t address, FrameBuffer& reply) const;
  // Lets time run to `now`: fuel flow, start limit, presets, link timeout.
  void Advance(Micros now);

  // ---- the forecourt side -------------------------------------------------
  // Lifts a nozzle (1..nozzles). Returns false, changing nothing, while another
  // nozzle is out.
  bool LiftNozzle(std::uint8_t nozzle);
  // Hangs up whatever nozzle is out.
  void HangUp();
  void SetFlowRate(std::int64_t hundredthsPerSecond);
  // Power cycle: link counters, state 0, figures and presets cleared; prices
  // and totals survive in the pump's memory, but it waits for new prices.
  void PowerUp();

  // ---- ground truth ---------------------------------------------------------
  PumpState State() const noexcept { return state_; }
  std::int64_t Volume() const noexcept { return volume_; }  // the present filling
  std::int64_t Amount() const noexcept { return amount_; }
  std::uint8_t NozzleOut() const noexcept { return nozzleOut_; }  // 0: all in
  // The nozzle of the present or last filling (what DC3 reports), 1 at start.
  std::uint8_t CurrentNozzle() const noexcept { return currentNozzle_; }
  std::int64_t Price(std::uint8_t nozzle) const;
  bool HasPrices() const noexcept { return programmed_; }
  bool Allowed(std::uint8_t nozzle) const;
  std::int64_t PresetVolume() const noexcept { return presetVolume_; }  // 0: none
  std::int64_t PresetAmount() const noexcept { return presetAmount_; }
  std::uint8_t FillingType() const noexcept { return fillingType_; }
  const TotalizerCounts& Totals(std::uint8_t nozzle) const;
  // What DC101 reports for a counter number; false for a number the pump
  // does not know. `second` is the second figure (primary meter for volume
  // counters, number of fillings for amount counters).
  bool Counter(std::uint8_t counter, std::int64_t& total, std::int64_t& second) const;
  std::uint8_t NextTxSeq() const noexcept { return nextTx_; }
  bool AwaitingAck() const noexcept { return pendingLength_ != 0; }
  // CD1 commands taken (the state allowed them) and heard (taken or not).
  std::uint32_t CommandsActedOn(std::uint8_t cd1Command) const;
  std::uint32_t CommandsHeard(std::uint8_t cd1Command) const;
  // A filling has started and not ended: its figures may still move.
  bool FillingUnderWay() const noexcept { return fillingOpen_; }
  const PumpLinkCounters& Link() const noexcept { return link_; }

 private:
  struct Nozzle {
    std::int64_t price = 0;
    bool allowed = true;
    TotalizerCounts totals;
  };

  // Link (pump_link.cpp).
  std::size_t AnswerPoll(FrameBuffer& reply);
  void TakeAck(std::uint8_t tx) noexcept;
  void Heard(Micros now);
  void ResetLink() noexcept;
  // Transactions from the master (pump_commands.cpp).
  void ApplyTransactions(std::span<const std::uint8_t> transactions);
  bool Refuses(std::span<const std::uint8_t> transactions) const noexcept;
  void ApplyCommand(std::uint8_t code);
  void ApplyAllowedNozzles(const dart::Cd2AllowedNozzles& allowed);
  void ApplyPrices(const dart::Cd5Prices& update);
  void ApplyPreset(const dart::PackedBcd<4>& field, std::int64_t& preset);
  void QueueTotals(std::uint8_t counter);
  // Replies (pump_replies.cpp).
  // Writes DC1, DC3, DC2 (those asked for) and DC101 for `counter` (0: none),
  // in that order; returns the length.
  std::size_t WriteReport(std::span<std::uint8_t> out, bool dc1, bool dc3, bool dc2,
                          std::uint8_t counter) const;
  // The report of what changed or was asked for; clears those marks.
  std::size_t TakeReport(std::span<std::uint8_t> out);
  // State and physics (pump_physics.cpp).
  void SetState(PumpState state) noexcept;
  bool Dispensing() const noexcept;
  std::int64_t Limit() const noexcept;
  std::int64_t AmountOf(std::int64_t volume) const noexcept;
  void SetVolume(std::int64_t volume) noexcept;
  void EndFilling() noexcept;
  void ClearFilling() noexcept;
  void SettleNozzle() noexcept;

  std::uint8_t number_;
  PumpSettings settings_;

  // Link.
  std::uint8_t nextTx_ = 0;
  std::uint8_t lastTxSent_ = 0;
  int lastAcceptedTx_ = -1;  // -1: none since the link reset
  FrameBuffer pending_{};
  std::size_t pendingLength_ = 0;
  std::array<std::uint8_t, 128> pendingTransactions_{};
  std::size_t pendingTransactionsLength_ = 0;
  Micros clock_{0};
  Micros lastHeard_{0};
  bool linkIdle_ = false;
  PumpLinkCounters link_;
  std::array<std::uint32_t, 256> commands_{};
  std::array<std::uint32_t, 256> heard_{};

  // What the next DATA frame reports.
  bool reportStatus_ = false;   // DC1
  bool reportNozzle_ = false;   // DC3
  bool reportFilling_ = false;  // DC2
  std::array<std::uint8_t, 4> totalsQueue_{};
  std::size_t totalsQueued_ = 0;

  // Pump.
  PumpState state_ = PumpState::NotProgrammed;
  PumpState suspendedFrom_ = PumpState::Authorized;
  bool programmed_ = false;
  Indexed<Nozzle, 1, kMaxNozzles> nozzle_{};
  std::uint8_t nozzleOut_ = 0;
  std::uint8_t currentNozzle_ = 1;
  std::uint8_t fillingType_ = 0;
  dart::Cd9PumpParameters parameters_{};
  std::int64_t presetVolume_ = 0;
  std::int64_t presetAmount_ = 0;
  std::int64_t volume_ = 0;
  std::int64_t amount_ = 0;
  bool fillingOpen_ = false;
  Micros waited_{0};         // authorized and lifted, before the flow starts
  std::int64_t flowed_ = 0;  // flow so far in millionths of a hundredth
};

}  // namespace dartline::sim
