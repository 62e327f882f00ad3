// Small RAII helpers over SQLite: a database opened for a journal (WAL,
// synchronous=FULL, a busy timeout for the second connection) and prepared
// statements with bound parameters, the only way values reach SQL here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace dartline::uplink {

class Database {
 public:
  explicit Database(const std::string& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  sqlite3* get() const { return db_; }
  void Exec(const char* sql);

 private:
  sqlite3* db_ = nullptr;
};

// Runs `sql` (no parameters); throws with SQLite's message on failure.
void Exec(sqlite3* db, const char* sql);

class Statement {
 public:
  Statement(sqlite3* db, const char* sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Bind(int index, std::int64_t value);
  Statement& Bind(int index, std::string_view value);
  Statement& Bind(int index, const std::optional<std::int64_t>& value);
  // True while a row is there; false when done. Throws on error.
  bool Step();
  void Reset();  // ready for the next binding
  std::int64_t Int(int column) const;
  std::optional<std::int64_t> MaybeInt(int column) const;
  std::string Text(int column) const;
  int Columns() const;
  bool Null(int column) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN IMMEDIATE ... COMMIT, rolled back when left by an exception.
class Transaction {
 public:
  explicit Transaction(sqlite3* db);
  ~Transaction();
  void Commit();

 private:
  sqlite3* db_;
  bool done_ = false;
};

}  // namespace dartline::uplink
