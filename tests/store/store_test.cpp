// The SQLite store on real files: schema steps by the file's version, a
// failed step leaving the file as it was, waiting on another connection's
// lock, and errors that say which statement failed on which file.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <thread>
#include <vector>

#include "store/connection.hpp"
#include "store/schema.hpp"
#include "store/statement.hpp"
#include "store/transaction.hpp"
#include "support/temp_dir.hpp"

namespace dartline::store {
namespace {

using namespace std::chrono_literals;

// Each step leaves its number in `applied`, with the version it came from.
void Applied(Connection& db, int version, int from) {
  Statement s(db, "INSERT INTO applied (version, since) VALUES (?, ?)", "noting a step");
  s.Use().Int(version).Int(from).Run();
}

const AddedColumn kColumns[] = {
    {"applied", "note", "TEXT NOT NULL DEFAULT ''", "UPDATE applied SET note = 'before'"},
};
const Migration kSteps[] = {
    {2, [](Connection& db, int from) { Applied(db, 2, from); }},
    {3, [](Connection& db, int from) { Applied(db, 3, from); }},
};
const Schema kSchema{
    .tables = "CREATE TABLE IF NOT EXISTS applied (version INTEGER, since INTEGER);",
    .columns = kColumns,
    .steps = kSteps,
    .version = 3};

// The file as a build of `version` left it: the steps up to it applied,
// before the note column was added.
void WriteVersion(const std::string& path, int version) {
  Connection db(path);
  db.Exec("CREATE TABLE applied (version INTEGER, since INTEGER)", "writing an old file");
  for (int v = 2; v <= std::min(version, 3); ++v) Applied(db, v, v - 1);
  db.Exec("PRAGMA user_version=" + std::to_string(version), "writing an old file");
}

struct Applications {
  int version = 0;
  std::vector<std::string> rows;  // its columns (version, since, note) in order
  bool operator==(const Applications&) const = default;
};

Applications Read(Connection& db) {
  Applications a;
  a.version = static_cast<int>(ReadInteger(db, "PRAGMA user_version", "reading the version"));
  Statement s(db, "SELECT * FROM applied ORDER BY rowid", "reading steps");
  for (auto& q = s.Use(); q.Row();) {
    std::string row = q.TextAt(0);
    for (int c = 1; c < q.Columns(); ++c) row.append(" ").append(q.TextAt(c));
    a.rows.push_back(row);
  }
  return a;
}

TEST(Store, EachVersionOfAFileGainsTheStepsItLacksOnce) {
  struct Case {
    int from;  // -1: no file
    Applications after;
  };
  const Case cases[] = {
      {-1, {3, {"2 0 ", "3 0 "}}},
      {1, {3, {"2 1 ", "3 1 "}}},
      {2, {3, {"2 1 before", "3 2 "}}},
      {3, {3, {"2 1 before", "3 2 before"}}},
      // A newer build's file: nothing of this one's steps, its version kept.
      {4, {4, {"2 1 before", "3 2 before"}}},
  };
  for (const auto& c : cases) {
    support::TempDir dir;
    const std::string path = dir / "f.db";
    if (c.from >= 0) WriteVersion(path, c.from);
    for (int open = 0; open < 2; ++open) {  // the second time there is nothing to do
      Connection db(path);
      EXPECT_EQ(Migrate(db, kSchema), open == 0 ? std::max(c.from, 0) : c.after.version)
          << "from " << c.from;
      EXPECT_EQ(Read(db), c.after) << "from " << c.from << ", open " << open;
    }
  }
}

TEST(Store, AFailedStepLeavesTheFileAsItWas) {
  support::TempDir dir;
  const std::string path = dir / "f.db";
  WriteVersion(path, 2);
  const Migration failing[] = {
      kSteps[1],
      {4, [](Connection& db, int) { db.Exec("INSERT INTO missing VALUES (1)", "filling"); }},
  };
  Schema schema = kSchema;
  schema.steps = failing;
  schema.version = 4;
  const auto tables = [&](Connection& db) {
    std::vector<std::string> out;
    Statement s(db, "SELECT sql FROM sqlite_master ORDER BY name", "reading the tables");
    for (auto& q = s.Use(); q.Row();) out.push_back(q.TextAt(0));
    return out;
  };
  Connection db(path);
  const auto before = Read(db);
  const auto tablesBefore = tables(db);
  try {
    Migrate(db, schema);
    ADD_FAILURE() << "the step did not fail";
  } catch (const Error& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("filling (" + path + "): no such table: missing"), std::string::npos)
        << what;
  }
  EXPECT_FALSE(db.InTransaction());
  Connection again(path);
  EXPECT_EQ(tables(again), tablesBefore);  // no note column
  EXPECT_EQ(Read(again), before);
}

// Another connection holds the file; this one waits for it, up to its wait.
TEST(Store, AConnectionWaitsForAnotherThatHoldsTheFile) {
  struct Case {
    const char* what;
    const char* held;  // the other connection's, on a file that is not WAL yet
    bool walFile;
    // What this one then does: opens the file as a WAL file (and writes).
    std::chrono::milliseconds wait;
    bool released;  // the other lets go meanwhile
  };
  const Case cases[] = {
      {"a writer's lock", "BEGIN IMMEDIATE", true, 10s, true},
      // Switching a file to WAL needs it alone.
      {"a reader of a file that is not WAL", "BEGIN; SELECT count(*) FROM t", false, 10s, true},
      {"a writer that holds on past the wait", "BEGIN IMMEDIATE", true, 300ms, false},
  };
  for (const auto& c : cases) {
    support::TempDir dir;
    const std::string path = dir / "f.db";
    OpenOptions plain;
    plain.durableWal = c.walFile;
    Connection other(path, plain);
    other.Exec("CREATE TABLE t (v INTEGER)", "making the table");
    other.Exec(c.held, "holding the file");
    std::atomic<bool> let{false};
    std::thread releaser;
    if (c.released)
      releaser = std::thread([&] {
        std::this_thread::sleep_for(200ms);
        let = true;
        other.Exec("COMMIT", "letting go");
      });
    OpenOptions options;
    options.busyWait = c.wait;
    try {
      Connection db(path, options);
      db.Exec("INSERT INTO t VALUES (1)", "writing a row");
      EXPECT_TRUE(c.released) << c.what;
      EXPECT_TRUE(let) << c.what << ": it went ahead while the other held the file";
      EXPECT_EQ(ReadInteger(db, "SELECT count(*) FROM t", "counting"), 1) << c.what;
    } catch (const Error& e) {
      EXPECT_FALSE(c.released) << c.what << ": " << e.what();
      EXPECT_TRUE(e.busy()) << c.what << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find("(" + path + "): database is locked"), std::string::npos)
          << e.what();
    }
    if (releaser.joinable()) releaser.join();
  }
}

TEST(Store, AnErrorSaysWhatTheStatementWasForAndOnWhichFile) {
  support::TempDir dir;
  const std::string path = dir / "f.db";
  Connection db(path);
  db.Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL)", "making the table");
  Statement insert(db, "INSERT INTO t VALUES (?, ?)", "storing a name");
  insert.Use().Int(1).Text("a").Run();
  struct Case {
    const char* what;
    std::function<void()> run;
    std::string says;
    int code;
  };
  const Case cases[] = {
      {"a statement that cannot be prepared",
       [&] { Statement(db, "SELECT name FROM nowhere", "reading what is not there"); },
       "preparing reading what is not there (" + path + "): no such table: nowhere", SQLITE_ERROR},
      {"a row that breaks a constraint", [&] { insert.Use().Int(1).Text("b").Run(); },
       "storing a name (" + path + "): UNIQUE constraint failed: t.id", SQLITE_CONSTRAINT},
      {"a NULL where none may be", [&] { insert.Use().Int(2).Null().Run(); },
       "storing a name (" + path + "): NOT NULL constraint failed: t.name", SQLITE_CONSTRAINT},
      {"statements without values",
       [&] { db.Exec("UPDATE t SET id = 1; DROP TABLE u", "tidying"); },
       "tidying (" + path + "): no such table: u", SQLITE_ERROR},
      {"a value bound past the statement's", [&] { insert.Use().Int(3).Text("c").Int(4); },
       "binding a value of storing a name (" + path + "): column index out of range", SQLITE_RANGE},
  };
  for (const auto& c : cases) {
    try {
      c.run();
      ADD_FAILURE() << c.what << ": no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.says) << c.what;
      EXPECT_EQ(e.code() & 0xFF, c.code) << c.what;
    }
  }
  // The statement is usable again after its error.
  insert.Use().Int(5).Text("e").Run();
  EXPECT_EQ(ReadInteger(db, "SELECT count(*) FROM t", "counting"), 2);
}

}  // namespace
}  // namespace dartline::store
