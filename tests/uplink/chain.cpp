/*
 * Drives stations and head office as child processes and reads back what they stored. Starting a
 * station rewrites its config file and then launches it; starting a collector also waits until its
 * log reports the subscription. Each start takes a new run number for its output files, while the
 * journal path stays the same, so a restart carries on from the stored data. The query functions
 * open a read-only SQLite connection per call and can poll a journal while its owner is still
 * writing.
 */
#include "chain.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <fstream>

namespace dartline::uplink::testing {
namespace {

using support::Process;
using support::ReadFile;

// Read-only queries on another process's journal.
class Reader {
 public:
  explicit Reader(const std::string& path) {
    // SQLite usually hands back a handle even when opening fails, so it is closed here. The null
    // left behind makes Prepare return null, and closing null again in the destructor does
    // nothing.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db_);
      db_ = nullptr;
    } else {
      // Waits up to 10 seconds for a lock held by the writing process instead of failing at once
      // as busy.
      sqlite3_busy_timeout(db_, 10'000);
    }
  }
  ~Reader() { sqlite3_close(db_); }
  // Null when the file did not open or the SQL does not compile, for example because a table is
  // not there yet. The caller finalizes the statement before the Reader goes.
  sqlite3_stmt* Prepare(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (db_) sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr);
    return s;
  }

 private:
  sqlite3* db_ = nullptr;
};

std::optional<std::int64_t> Opt(sqlite3_stmt* s, int c) {
  // Reading NULL as an integer gives 0, so the type is checked first to keep a missing total apart
  // from a total of zero.
  if (sqlite3_column_type(s, c) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(s, c);
}

std::string Text(sqlite3_stmt* s, int c) {
  const auto* t = sqlite3_column_text(s, c);
  return t ? reinterpret_cast<const char*>(t) : "";
}

// An empty `station` means the query itself selects the station as its first column. A null
// statement gives no rows.
std::vector<SaleRow> Rows(const std::string& journal, const std::string& sql,
                          const std::string& station) {
  Reader r(journal);
  std::vector<SaleRow> rows;
  sqlite3_stmt* s = r.Prepare(sql);
  while (s && sqlite3_step(s) == SQLITE_ROW) {
    // With o = 1 the sale id is column 1 and the outcome column 10; with o = 0 they are columns 0
    // and 9.
    const int o = station.empty() ? 1 : 0;  // the collector's rows start with their station
    rows.emplace_back(station.empty() ? Text(s, 0) : station, sqlite3_column_int64(s, o),
                      sqlite3_column_int(s, o + 1), sqlite3_column_int(s, o + 2), Text(s, o + 3),
                      sqlite3_column_int64(s, o + 4), sqlite3_column_int64(s, o + 5),
                      sqlite3_column_int64(s, o + 6), Opt(s, o + 7), Opt(s, o + 8), Text(s, o + 9));
  }
  sqlite3_finalize(s);
  return rows;
}

}  // namespace

// Sales whose outcome is still empty are left out.
std::vector<SaleRow> StationSales(const std::string& journal, const std::string& station) {
  return Rows(journal,
              "SELECT id, pump, nozzle, grade, price, volume, amount, total_before, total_after,"
              " outcome FROM sales WHERE outcome <> '' ORDER BY id",
              station);
}

// Ordered by the first two tuple fields, so the result compares directly with a sorted vector of
// the stations' own rows.
std::vector<SaleRow> CollectedSales(const std::string& journal) {
  return Rows(journal,
              "SELECT station, sale, pump, nozzle, grade, price, volume, amount, total_before,"
              " total_after, outcome FROM sales ORDER BY station, sale",
              "");
}

std::int64_t Count(const std::string& journal, const std::string& sql) {
  Reader r(journal);
  sqlite3_stmt* s = r.Prepare(sql);
  std::int64_t n = 0;
  if (s && sqlite3_step(s) == SQLITE_ROW) n = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  return n;
}

StationChild::StationChild(const std::string& dir, StationSetup setup)
    : dir_(dir), setup_(std::move(setup)) {}

void StationChild::WriteConfig(bool customers) const {
  // Truncates the previous config; the stream closes on return, so the file is complete before the
  // process is launched.
  std::ofstream c(dir_ + "/" + setup_.id + ".toml");
  c << "journal = \"" << journal() << "\"\n"
    << "authorize_on_lift = true\n"
    << "[[grade]]\nname = \"95\"\nprice = 1.65\n"
    << "[[grade]]\nname = \"diesel\"\nprice = 1.55\n"
    << "[[line]]\nnumber = 1\nsimulated = true\ncustomers = " << (customers ? "true" : "false")
    << "\n";
  // The pump number doubles as its address on the line: two pumps get ids and addresses 1 and 2.
  for (int p = 1; p <= setup_.pumps; ++p)
    c << "[[pump]]\nid = " << p << "\nline = 1\naddress = " << p
      << "\nnozzles = [\"95\", \"diesel\"]\n";
  c << "[uplink]\nbroker = \"" << setup_.broker << "\"\nstation = \"" << setup_.id << "\"\n"
    << "pump_state_ms = 500\nreceipt_timeout_ms = " << setup_.receiptTimeoutMs << "\n";
  if (!setup_.caFile.empty()) c << "ca_file = \"" << setup_.caFile << "\"\n";
  if (!setup_.username.empty()) c << "username = \"" << setup_.username << "\"\n";
  if (!setup_.passwordFile.empty()) c << "password_file = \"" << setup_.passwordFile << "\"\n";
}

void StationChild::Start(bool customers) {
  WriteConfig(customers);
  // The first run of s1 writes s1.1.out and s1.1.err, the second s1.2.out and s1.2.err.
  const std::string base = dir_ + "/" + setup_.id + "." + std::to_string(++runs_);
  // Port 0 lets the system pick a free port, so several stations can listen on one machine.
  process_ = std::make_unique<Process>(
      std::vector<std::string>{DARTLINE_CLI_PATH, "serve", "--config",
                               dir_ + "/" + setup_.id + ".toml", "--virtual-time", "--listen",
                               "127.0.0.1:0"},
      base + ".out", base + ".err");
}

void StationChild::Stop() {
  if (!process_) return;
  process_->Signal(SIGTERM);
  process_->Wait(std::chrono::seconds(30));
}

void StationChild::Kill() {
  if (!process_) return;
  process_->Signal(SIGKILL);
  process_->Wait(std::chrono::seconds(10));
}

// Joins the error output of all runs, oldest first, so a search also finds lines from before a
// restart.
std::string StationChild::Log() const {
  std::string all;
  for (int r = 1; r <= runs_; ++r)
    all += ReadFile(dir_ + "/" + setup_.id + "." + std::to_string(r) + ".err");
  return all;
}

CollectorChild::CollectorChild(const std::string& dir, std::string broker,
                               std::vector<std::string> extra, std::string db, std::string name)
    : dir_(dir),
      broker_(std::move(broker)),
      db_(db.empty() ? dir + "/office.db" : std::move(db)),
      name_(std::move(name)),
      extra_(std::move(extra)) {}

void CollectorChild::Start() {
  const std::string base = dir_ + "/" + name_ + "." + std::to_string(++runs_);
  std::vector<std::string> argv{DARTLINE_CLI_PATH, "collect",   "--broker",
                                broker_,           "--journal", journal()};
  argv.insert(argv.end(), extra_.begin(), extra_.end());
  process_ = std::make_unique<Process>(argv, base + ".out", base + ".err");
  // A station's messages sent before head office's first subscription are for nobody.
  EXPECT_TRUE(support::WaitFor(
      [&] {
        // Reads this run's file, not Log(), where an earlier run's line would end the wait at
        // once.
        return ReadFile(base + ".err").find("subscribed to every station") != std::string::npos;
      },
      std::chrono::seconds(30)))
      << Log();
}

void CollectorChild::Stop() {
  if (!process_) return;
  process_->Signal(SIGTERM);
  process_->Wait(std::chrono::seconds(30));
}

void CollectorChild::Kill() {
  if (!process_) return;
  process_->Signal(SIGKILL);
  process_->Wait(std::chrono::seconds(10));
}

std::string CollectorChild::Log() const {
  std::string all;
  for (int r = 1; r <= runs_; ++r)
    all += ReadFile(dir_ + "/" + name_ + "." + std::to_string(r) + ".err");
  return all;
}

std::vector<std::unique_ptr<StationChild>> StartStations(const std::string& dir,
                                                         const std::string& broker,
                                                         std::vector<std::string> ids) {
  std::vector<std::unique_ptr<StationChild>> stations;
  for (auto& id : ids) {
    StationSetup setup;
    setup.id = std::move(id);
    setup.broker = broker;
    stations.push_back(std::make_unique<StationChild>(dir, setup));
    // Returns without waiting for a connection; stations keep the order of `ids`.
    stations.back()->Start();
  }
  return stations;
}

}  // namespace dartline::uplink::testing
