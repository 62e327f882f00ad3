// Head office's journal: every station's sales, price takes, refused price
// orders and health in one SQLite file. A sale is kept once per (station,
// sale id), in its latest version (the highest sequence number: a station
// sends a sale again when its figures change after its outcome); any other
// message once per (station, sequence number). A message that arrives twice
// changes nothing the second time.
//
// A station whose journal was replaced or restored from a backup numbers its
// messages and sales again from where that file stood, so a number head
// office already holds can arrive with other content. Such a message is no
// repeat: it is kept aside, whole, in `conflicts` (and shown by the report),
// never dropped and never written over what is there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "messages.hpp"
#include "sqlite.hpp"

namespace dartline::collect {

class MergedJournal {
 public:
  explicit MergedJournal(const std::string& path);

  enum class Stored : std::uint8_t {
    Added,     // new, or a newer version of a sale
    Repeat,    // held already; nothing changed
    Conflict,  // a number held already, with other content: kept aside
  };
  // `payload` is the message as it came (its bytes tell a repeat from a
  // conflict). Thread: one caller at a time.
  Stored Store(const uplink::StationMessage& message, std::string_view payload);

  // Head office sent price order `order` (to `station`, "" the chain); kept
  // before it goes out, so the report can name the stations that have
  // neither taken nor refused it. A second record of one id changes nothing.
  // False when an order of that id was recorded before.
  bool RecordOrderSent(const std::string& order, const std::string& station,
                       std::string_view payload);
  struct SentOrder {
    std::string station;  // "" the chain
    std::string payload;  // as it went out
  };
  std::optional<SentOrder> OrderSent(const std::string& order);

  std::vector<uplink::SaleRecord> Sales();  // by station, then sale id
  std::int64_t CountSales();
  sqlite3* db() const { return db_.get(); }

 private:
  bool Insert(uplink::Statement& statement);
  Stored KeepAside(const std::string& station, std::int64_t seq, std::int64_t digest,
                   std::string_view payload, const std::string& why);

  uplink::Database db_;
  uplink::Statement digestOf_;
  uplink::Statement seen_;
  uplink::Statement saleOf_;
  uplink::Statement conflict_;
  uplink::Statement sale_;
  uplink::Statement price_;
  uplink::Statement refusal_;
  uplink::Statement health_;
  uplink::Statement count_;
  uplink::Statement orderSent_;
  uplink::Statement orderOf_;
};

}  // namespace dartline::collect
