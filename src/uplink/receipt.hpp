// A receipt from head office, on dartline/<station>/receipts: the sequence
// numbers of the station's messages that head office has committed to its
// journal (new ones and repeats alike), as ranges:
//   {"station":"s1","seqs":[[1,40],[42,42]],"at":"2026-12-19T00:00:00.000Z"}
// The broker's acknowledgement only says the broker has a message; a
// receipt says head office stored it, so a station removes an outbox row
// only on a receipt that covers it.
// Reading is strict: 1 to kMaxReceiptRanges ranges, each two positive whole
// numbers, ascending and apart; fields it does not know are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "uplink/messages.hpp"

namespace dartline::uplink {

struct SeqRange {
  std::int64_t first = 0, last = 0;  // both included
  bool operator==(const SeqRange&) const = default;
};

struct Receipt {
  std::string station;
  std::vector<SeqRange> seqs;
  Clock::time_point at{};
  bool operator==(const Receipt&) const = default;
};

inline constexpr std::size_t kMaxReceiptRanges = 256;

std::string Encode(const Receipt& receipt);

struct ReceiptCheck {
  std::optional<Receipt> receipt;
  std::string error;
};
ReceiptCheck DecodeReceipt(std::string_view payload);

// A receipt for `station`: on its own receipts topic and naming it, else why not.
ReceiptCheck ReadReceipt(std::string_view topic, std::string_view payload,
                         std::string_view station);

// The receipts that cover `seqs`, as few ranges as they make, at most
// kMaxReceiptRanges to a receipt.
std::vector<Receipt> MakeReceipts(const std::string& station, const std::set<std::int64_t>& seqs,
                                  Clock::time_point at);

}  // namespace dartline::uplink
