// A chain on this machine for the tests: stations as `dartline serve`
// processes on simulated lines in virtual time, head office as `dartline
// collect`, each with its own files, and what their journals hold.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "support/process.hpp"

namespace dartline::uplink::testing {

struct StationSetup {
  std::string id;
  std::string broker;  // 127.0.0.1:port
  std::string caFile, username, passwordFile;
  int pumps = 2;
  int receiptTimeoutMs = 500;  // short: the tests lose messages on purpose
};

class StationChild {
 public:
  StationChild(const std::string& dir, StationSetup setup);
  // Without customers its pumps stay idle: it makes no more sales, and what
  // its outbox holds goes out again.
  void Start(bool customers = true);
  void Stop();  // SIGTERM: the service stops and drains its outbox
  void Kill();  // SIGKILL
  std::string journal() const { return dir_ + "/" + setup_.id + ".db"; }
  std::string Log() const;
  const std::string& id() const { return setup_.id; }

 private:
  std::string dir_;
  void WriteConfig(bool customers) const;

  StationSetup setup_;
  int runs_ = 0;
  std::unique_ptr<support::Process> process_;
};

class CollectorChild {
 public:
  // `db`: its database (default an SQLite file in `dir`); `name` tells its
  // logs from another collector's in the same folder.
  CollectorChild(const std::string& dir, std::string broker, std::vector<std::string> extra = {},
                 std::string db = "", std::string name = "collect");
  void Start();  // returns once subscribed to every station
  void Stop();
  void Kill();  // SIGKILL
  std::string journal() const { return db_; }
  std::string Log() const;

 private:
  std::string dir_, broker_, db_, name_;
  std::vector<std::string> extra_;
  int runs_ = 0;
  std::unique_ptr<support::Process> process_;
};

// Stations of these ids on `broker` with the default setup, each started.
std::vector<std::unique_ptr<StationChild>> StartStations(const std::string& dir,
                                                         const std::string& broker,
                                                         std::vector<std::string> ids);

// One finished sale as a journal keeps it.
using SaleRow =
    std::tuple<std::string, std::int64_t, int, int, std::string, std::int64_t, std::int64_t,
               std::int64_t, std::optional<std::int64_t>, std::optional<std::int64_t>, std::string>;

// A station's finished sales, as (station, sale id, pump, nozzle, grade, price, volume, amount,
// totals before and after, outcome).
std::vector<SaleRow> StationSales(const std::string& journal, const std::string& station);
std::vector<SaleRow> CollectedSales(const std::string& journal);
// Runs one query that gives one whole number (0 when the file or table is not there yet).
std::int64_t Count(const std::string& journal, const std::string& sql);

}  // namespace dartline::uplink::testing
