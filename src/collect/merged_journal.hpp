// Head office's journal: every station's sales, price takes, refused price
// orders and health in one database (an SQLite file, or PostgreSQL shared by
// several collectors). A sale is kept once per (station, sale id), in its
// latest version (the highest sequence number: a station sends a sale again
// when its figures change after its outcome); any other message once per
// (station, sequence number). A message that arrives twice changes nothing
// the second time, also when two collectors store it at once: the first
// commit of (station, sequence number) in `received` wins, the other reads
// what it holds.
//
// A station whose journal was replaced or restored from a backup numbers its
// messages and sales again from where that file stood, so a number head
// office already holds can arrive with other content. Such a message is no
// repeat: it is kept aside, whole, in `conflicts` (and shown by the report),
// never dropped and never written over what is there.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collect/store.hpp"
#include "uplink/messages.hpp"

namespace dartline::collect {

class MergedJournal {
 public:
  // `where`: an SQLite file's path or a postgresql:// URI. Brings its schema
  // up to date. Throws StoreError (unreachable() when the server is away).
  explicit MergedJournal(const std::string& where);

  enum class Stored : std::uint8_t {
    Added,     // new, or a newer version of a sale
    Repeat,    // held already; nothing changed
    Conflict,  // a number held already, with other content: kept aside
  };
  // `payload` is the message as it came (its bytes tell a repeat from a
  // conflict). Committed when it returns; throws StoreError when it cannot
  // be (nothing of it is kept then). Thread: one caller at a time.
  Stored Store(const uplink::StationMessage& message, std::string_view payload);
  // Several in one transaction, in order: all committed, or none (it throws).
  struct Incoming {
    const uplink::StationMessage* message;
    std::string_view payload;
  };
  std::vector<Stored> StoreAll(const std::vector<Incoming>& messages);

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

  std::vector<uplink::SaleMessage> Sales();  // by station, then sale id
  std::int64_t CountSales();
  collect::Store& store() { return *store_; }

 private:
  Stored StoreIn(const uplink::StationMessage& message, std::string_view payload);
  Stored KeepAside(const std::string& station, std::int64_t seq, std::int64_t digest,
                   std::string_view payload, const std::string& why);

  std::unique_ptr<collect::Store> store_;
};

}  // namespace dartline::collect
