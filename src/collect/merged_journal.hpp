// Head office's journal: every station's sales, price takes, refused price
// orders and health in one SQLite file. A sale is kept once per (station,
// sale id), in its latest version (the highest sequence number: a station
// sends a sale again when its figures change after its outcome); any other
// message once per (station, sequence number). A message that arrives twice
// changes nothing the second time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "messages.hpp"
#include "sqlite.hpp"

namespace dartline::collect {

class MergedJournal {
 public:
  explicit MergedJournal(const std::string& path);

  // True when the message was new (or a newer version). Thread: one caller at a time.
  bool Store(const uplink::StationMessage& message);

  std::vector<uplink::SaleRecord> Sales();  // by station, then sale id
  std::int64_t CountSales();
  sqlite3* db() const { return db_.get(); }

 private:
  bool Insert(uplink::Statement& statement);

  uplink::Database db_;
  uplink::Statement seen_;
  uplink::Statement sale_;
  uplink::Statement price_;
  uplink::Statement refusal_;
  uplink::Statement health_;
  uplink::Statement count_;
};

}  // namespace dartline::collect
