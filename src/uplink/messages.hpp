// The JSON of what a station sends to head office. Every message carries the
// station id and the station's outbox sequence number (one count for all of
// a station's queued messages, so a receiver sees a gap); a sale carries its
// sale id, so a receiver drops a repeat. Figures are integers in hundredths,
// times ISO 8601 in UTC ("2026-12-19T00:00:00.000Z").
// Decoding is strict about what it needs and ignores fields it does not
// know, so an older head office still reads a newer station.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "dartline/text/iso_time.hpp"

namespace dartline::uplink {

using text::Clock;

struct SaleMessage {
  std::string station;
  std::int64_t seq = 0;
  std::int64_t sale = 0;
  int pump = 0;
  int nozzle = 0;
  std::string grade;
  std::int64_t price = 0;
  std::int64_t volume = 0;
  std::int64_t amount = 0;
  std::optional<std::int64_t> totalBefore, totalAfter;
  // As the station's journal writes it ("completed", "failed", "stopped",
  // "recovered", "not_started", ...): text, so head office keeps a word that
  // a newer station sends.
  std::string outcome;
  std::string reason;
  Clock::time_point requestedAt{};
  Clock::time_point finishedAt{};  // when the sale got its outcome
  // What a prepaid sale that ended below what was paid owes back; none for
  // the others (and from stations before prepay).
  std::optional<std::int64_t> refund;
  bool operator==(const SaleMessage&) const = default;
};

struct PriceTakenMessage {  // a pump took a grade's price on one of its nozzles
  std::string station;
  std::int64_t seq = 0;
  int pump = 0;
  int nozzle = 0;
  std::string grade;
  std::int64_t price = 0;
  Clock::time_point takenAt{};
  std::string order;  // the price order it came from; "" for a price set at the station
  bool operator==(const PriceTakenMessage&) const = default;
};

struct PriceRefusedMessage {  // a price order this station did not apply, and why
  std::string station;
  std::int64_t seq = 0;
  std::string order;  // its id, "" when the message had none readable
  std::string reason;
  Clock::time_point at{};
  bool operator==(const PriceRefusedMessage&) const = default;
};

struct HealthMessage {  // a line or a pump went down or came up
  std::string station;
  std::int64_t seq = 0;
  std::string kind;  // "line" or "pump"
  int id = 0;
  bool up = false;
  std::string state;  // the pump's state text or the line's device
  Clock::time_point at{};
  bool operator==(const HealthMessage&) const = default;
};

// Live state of one pump, sent at a bounded rate and retained, outside the
// outbox (the next state replaces it; no sequence number).
struct PumpStateMessage {
  std::string station;
  int pump = 0;
  bool online = false;
  std::string state;  // "idle", "filling", "offline", ...
  int nozzle = 0;
  std::int64_t volume = 0, amount = 0;
  std::optional<std::int64_t> sale;
  Clock::time_point at{};
};
std::string Encode(const PumpStateMessage&);

using StationMessage =
    std::variant<SaleMessage, PriceTakenMessage, PriceRefusedMessage, HealthMessage>;

std::string Encode(const SaleMessage&);
std::string Encode(const PriceTakenMessage&);
std::string Encode(const PriceRefusedMessage&);
std::string Encode(const HealthMessage&);
std::string Encode(const StationMessage&);

// The message, or the reason it cannot be read.
struct Decoded {
  std::optional<StationMessage> message;
  std::string error;
};
Decoded DecodeStationMessage(std::string_view payload);

using text::FormatTime;
using text::ParseTime;

}  // namespace dartline::uplink
