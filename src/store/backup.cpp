/*
 * Copies one open database over another with SQLite's backup calls, retrying while either is
 * locked.
 */
#include "backup.hpp"

#include <sqlite3.h>

namespace dartline::store {

void CopyInto(Connection& from, Connection& to) {
  constexpr int kAttempts = 100;  // 100 x 50 ms
  sqlite3_backup* b = sqlite3_backup_init(to.handle(), "main", from.handle(), "main");
  if (!b) throw to.Fault("copying " + from.path());
  int rc = SQLITE_OK;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    rc = sqlite3_backup_step(b, -1);
    if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
    sqlite3_sleep(50);
  }
  // Finishing releases the backup and leaves its error on the destination connection, which is
  // where Fault reads it.
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) throw to.Fault("copying " + from.path());
}

}  // namespace dartline::store
