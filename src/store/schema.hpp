// A file's schema brought up to date when it is opened: its tables created
// where missing, columns added since the first version where missing, and
// numbered steps by the file's user_version, each applied once, in order.
// All of it in one BEGIN IMMEDIATE transaction: a step that fails leaves the
// file as it was, and a second process opening it at the same moment finds
// the schema done or does it itself, never twice.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "store/connection.hpp"

namespace dartline::store {

// Added to `table` where it lacks it; `then` (SQL, or nullptr) runs once,
// right after, for the rows that were there before.
struct AddedColumn {
  const char* table;
  const char* column;
  const char* declaration;
  const char* then = nullptr;
};

struct Migration {
  int version;  // the user_version of a file that has it
  // `from`: the user_version the file had when it was opened (0: new).
  std::function<void(Connection&, int from)> apply;
};

struct Schema {
  std::string_view tables;  // CREATE ... IF NOT EXISTS
  // Checked on every open: a file's version does not always tell which of
  // these it has.
  std::span<const AddedColumn> columns;
  std::span<const Migration> steps;  // in order of version
  int version = 0;                   // this build's; a file's user_version is never lowered
};

// Returns the user_version the file had. Throws Error, the file unchanged.
int Migrate(Connection& db, const Schema& schema);

bool HasColumn(Connection& db, std::string_view table, std::string_view column);
// Each column `db` lacks, with its `then`.
void AddMissingColumns(Connection& db, std::span<const AddedColumn> columns);

// The first column of the first row of `sql`; 0 when it has none.
std::int64_t ReadInteger(Connection& db, std::string_view sql, std::string_view purpose);

}  // namespace dartline::store
