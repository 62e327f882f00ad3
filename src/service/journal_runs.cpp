// The service's runs, counted in the journal: a number that every start of
// the service on this file takes anew, which no earlier start had.
#include "journal.hpp"

namespace dartline::service {

std::int64_t Journal::BeginRun(Clock::time_point at) {
  std::lock_guard lock(mutex_);
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_, "INSERT INTO runs (started_at) VALUES (?)", -1, &s, nullptr) !=
      SQLITE_OK)
    throw JournalError(std::string("counting the service's start: ") + sqlite3_errmsg(db_));
  sqlite3_bind_int64(s, 1, StoredTime(at));
  const int rc = sqlite3_step(s);
  sqlite3_finalize(s);
  if (rc != SQLITE_DONE)
    throw JournalError(std::string("counting the service's start: ") + sqlite3_errmsg(db_));
  return sqlite3_last_insert_rowid(db_);
}

}  // namespace dartline::service
