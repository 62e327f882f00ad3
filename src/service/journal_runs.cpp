// The service's runs, counted in the journal: a number that every start of
// the service on this file takes anew, which no earlier start had.
#include "journal.hpp"

#include "store/statement.hpp"

namespace dartline::service {

std::int64_t Journal::BeginRun(Clock::time_point at) {
  std::lock_guard lock(mutex_);
  store::Statement insert(*db_, "INSERT INTO runs (started_at) VALUES (?)",
                          "counting the service's start");
  insert.Use().Int(StoredTime(at)).Run();
  return db_->LastInsertId();
}

}  // namespace dartline::service
