/*
 * Wraps one SQLite statement for repeated use, with binds that chain and typed reads of the
 * current row. Use() sets the parameter counter back to 1; each bind writes at the counter and
 * moves it on, so the order of the calls must match the order of the parameters. Column reads are
 * meant for the time after Row() has returned true and before the next step or reset. SQLite
 * failures in preparing, binding or stepping are thrown as errors that carry the purpose text.
 */
#include "statement.hpp"

#include <sqlite3.h>

namespace dartline::store {

Statement::Statement(Connection& db, std::string_view sql, std::string purpose)
    : db_(db), purpose_(std::move(purpose)) {
  if (sqlite3_prepare_v3(db.handle(), sql.data(), static_cast<int>(sql.size()),
                         SQLITE_PREPARE_PERSISTENT, &s_, nullptr) != SQLITE_OK)
    throw db.Fault("preparing " + purpose_);
}

Statement::~Statement() {
  sqlite3_finalize(s_);
}

Statement& Statement::Use() {
  // The reset comes before the binds, as SQLite refuses to bind to a statement in mid-run. Its
  // result only repeats an earlier step's error, so it is ignored.
  sqlite3_reset(s_);
  // A reset keeps old bindings; without this, a parameter left unbound would reuse the last value.
  sqlite3_clear_bindings(s_);
  next_ = 1;
  return *this;
}

void Statement::Check(int rc) {
  if (rc != SQLITE_OK) throw db_.Fault("binding a value of " + purpose_);
}

Statement& Statement::Int(std::int64_t value) {
  Check(sqlite3_bind_int64(s_, next_++, value));
  return *this;
}

Statement& Statement::Opt(const std::optional<std::int64_t>& value) {
  return value ? Int(*value) : Null();
}

Statement& Statement::Text(std::string_view value) {
  // SQLITE_TRANSIENT has SQLite copy the text, so the caller's view may end before Row().
  Check(sqlite3_bind_text(s_, next_++, value.data(), static_cast<int>(value.size()),
                          SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::TextOrNull(std::string_view value) {
  return value.empty() ? Null() : Text(value);
}

Statement& Statement::Null() {
  Check(sqlite3_bind_null(s_, next_++));
  return *this;
}

bool Statement::Row() {
  const int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    sqlite3_reset(s_);
    return false;
  }
  // The words before the reset: it may put others in their place.
  const Error e = db_.Fault(purpose_);
  sqlite3_reset(s_);
  throw e;
}

void Statement::Run() {
  while (Row()) {
  }
}

void Statement::Reset() {
  sqlite3_reset(s_);
}

int Statement::Columns() const {
  return sqlite3_column_count(s_);
}

bool Statement::IsNull(int column) const {
  return sqlite3_column_type(s_, column) == SQLITE_NULL;
}

std::int64_t Statement::IntAt(int column) const {
  return sqlite3_column_int64(s_, column);
}

std::optional<std::int64_t> Statement::OptAt(int column) const {
  if (IsNull(column)) return std::nullopt;
  return IntAt(column);
}

std::string Statement::TextAt(int column) const {
  // Text before bytes: the call converts the value to UTF-8, and the byte count is then of that
  // form.
  const auto* text = sqlite3_column_text(s_, column);
  return text ? std::string(reinterpret_cast<const char*>(text),
                            static_cast<std::size_t>(sqlite3_column_bytes(s_, column)))
              : std::string();
}

}  // namespace dartline::store
