/*
 * Brings a database up to a given Schema inside one transaction. Migrate reads the old version
 * first, then creates tables before adding columns, because ALTER TABLE needs its table to exist.
 * The numbered steps follow, and can therefore count on both.
 */
#include "schema.hpp"

#include <string>

#include "store/statement.hpp"
#include "store/transaction.hpp"

namespace dartline::store {

std::int64_t ReadInteger(Connection& db, std::string_view sql, std::string_view purpose) {
  Statement s(db, sql, std::string(purpose));
  const std::int64_t value = s.Use().Row() ? s.IntAt(0) : 0;
  s.Reset();
  return value;
}

bool HasColumn(Connection& db, std::string_view table, std::string_view column) {
  Statement s(db, "SELECT 1 FROM pragma_table_info(?) WHERE name = ?",
              "reading the columns of " + std::string(table));
  const bool found = s.Use().Text(table).Text(column).Row();
  s.Reset();
  return found;
}

void AddMissingColumns(Connection& db, std::span<const AddedColumn> columns) {
  for (const auto& c : columns) {
    if (HasColumn(db, c.table, c.column)) continue;
    const std::string what = std::string("adding ") + c.table + "." + c.column;
    // Names are spliced into the text because SQL cannot bind identifiers as values.
    db.Exec(std::string("ALTER TABLE ") + c.table + " ADD COLUMN " + c.column + " " + c.declaration,
            what);
    if (c.then) db.Exec(c.then, what);
  }
}

int Migrate(Connection& db, const Schema& schema) {
  Transaction t(db);
  const int from = static_cast<int>(ReadInteger(db, "PRAGMA user_version", "reading the version"));
  if (!schema.tables.empty()) db.Exec(schema.tables, "creating the tables");
  AddMissingColumns(db, schema.columns);
  for (const auto& step : schema.steps)
    if (step.version > from) step.apply(db, from);
  if (schema.version > from)
    db.Exec("PRAGMA user_version=" + std::to_string(schema.version), "setting the version");
  t.Commit();
  return from;
}

}  // namespace dartline::store
