/*
 * Brings head office's database up to the newest numbered schema. Migrate opens a transaction,
 * takes the schema lock, reads the highest version recorded in schema_version, then runs the
 * entries of kMigrations above it and records each one. An entry's place in that array, counted
 * from 1, is its version, so the array's length is the newest version known. Steps and records
 * commit together: a failure part-way leaves the database at the version it held.
 */
#include "schema.hpp"

#include <array>
#include <functional>

#include "uplink/messages.hpp"

namespace dartline::collect {
namespace {

// Numbers are BIGINT (SQLite reads it as INTEGER); times are ISO 8601 UTC text.
const char* kTables =
    "CREATE TABLE IF NOT EXISTS received ("
    " station TEXT NOT NULL, seq BIGINT NOT NULL, received_at TEXT NOT NULL, digest BIGINT,"
    " PRIMARY KEY (station, seq));"
    "CREATE TABLE IF NOT EXISTS sales ("
    " station TEXT NOT NULL, sale BIGINT NOT NULL, seq BIGINT NOT NULL,"
    " pump BIGINT NOT NULL, nozzle BIGINT NOT NULL, grade TEXT NOT NULL,"
    " price BIGINT NOT NULL, volume BIGINT NOT NULL, amount BIGINT NOT NULL,"
    " total_before BIGINT, total_after BIGINT, outcome TEXT NOT NULL, reason TEXT NOT NULL,"
    " requested_at TEXT NOT NULL, finished_at TEXT NOT NULL,"
    " PRIMARY KEY (station, sale));"
    "CREATE TABLE IF NOT EXISTS price_takes ("
    " station TEXT NOT NULL, seq BIGINT NOT NULL, pump BIGINT NOT NULL, nozzle BIGINT NOT NULL,"
    " grade TEXT NOT NULL, price BIGINT NOT NULL, taken_at TEXT NOT NULL,"
    " order_id TEXT NOT NULL DEFAULT '', PRIMARY KEY (station, seq));"
    "CREATE TABLE IF NOT EXISTS price_refusals ("
    " station TEXT NOT NULL, seq BIGINT NOT NULL, order_id TEXT NOT NULL, reason TEXT NOT NULL,"
    " at TEXT NOT NULL, PRIMARY KEY (station, seq));"
    "CREATE TABLE IF NOT EXISTS health ("
    " station TEXT NOT NULL, seq BIGINT NOT NULL, kind TEXT NOT NULL, id BIGINT NOT NULL,"
    " up BIGINT NOT NULL, state TEXT NOT NULL, at TEXT NOT NULL, PRIMARY KEY (station, seq));"
    "CREATE TABLE IF NOT EXISTS conflicts ("
    " station TEXT NOT NULL, seq BIGINT NOT NULL, digest BIGINT NOT NULL,"
    " received_at TEXT NOT NULL, why TEXT NOT NULL, payload TEXT NOT NULL,"
    " PRIMARY KEY (station, seq, digest));"
    "CREATE TABLE IF NOT EXISTS orders_sent ("
    " order_id TEXT PRIMARY KEY, station TEXT NOT NULL, sent_at TEXT NOT NULL,"
    " payload TEXT NOT NULL);";

constexpr store::AddedColumn kAddedColumns[] = {
    {"price_takes", "order_id", "TEXT NOT NULL DEFAULT ''"},
    {"received", "digest", "INTEGER"},
};

// Version 1: the tables as they were before versions were kept. An SQLite
// journal of that time may lack columns added since; it gains them, its
// rows kept (rows from before digests were kept read as repeats, as then).
void Tables(Store& store) {
  store.Exec(kTables);
  // CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so an older one gets its later
  // columns only here.
  store.AddMissingColumns(kAddedColumns);
}

// Version 2: what the office's queries look up by time.
void TimeIndexes(Store& store) {
  store.Exec(
      "CREATE INDEX IF NOT EXISTS received_by_time ON received (station, received_at);"
      "CREATE INDEX IF NOT EXISTS sales_by_time ON sales (finished_at);");
}

// Index 0 is version 1. New entries go at the end: inserting or reordering would change the
// meaning of numbers that databases have already recorded.
const std::array<std::function<void(Store&)>, 2> kMigrations{Tables, TimeIndexes};

}  // namespace

int SchemaVersion() {
  return static_cast<int>(kMigrations.size());
}

void Migrate(Store& store) {
  StoreTransaction t(store);
  // Locked before the version is read, so that two collectors cannot both read the same version
  // and apply the same step.
  store.LockSchema();
  store.Exec(
      "CREATE TABLE IF NOT EXISTS schema_version ("
      " version BIGINT PRIMARY KEY, applied_at TEXT NOT NULL)");
  // max() over an empty table gives one row holding NULL, which Int reads as 0: a new database
  // runs the migrations from version 1.
  const auto rows = store.Query("SELECT max(version) FROM schema_version");
  const auto held = rows.empty() ? 0 : rows.front().Int(0);
  if (held > SchemaVersion())
    throw StoreError(store.Describe() + " holds head office's schema version " +
                         std::to_string(held) + "; this dartline knows up to " +
                         std::to_string(SchemaVersion()) + ": use a newer one",
                     false, false);
  // With 1 held and 2 known, only v = 2 runs, from index 1; with 2 held, nothing runs.
  for (auto v = held + 1; v <= SchemaVersion(); ++v) {
    kMigrations.at(static_cast<std::size_t>(v - 1))(store);
    store.Run("INSERT INTO schema_version (version, applied_at) VALUES ($1, $2)",
              {v, uplink::FormatTime(uplink::Clock::now())});
  }
  t.Commit();
}

}  // namespace dartline::collect
