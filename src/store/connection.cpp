#include "connection.hpp"

#include <sqlite3.h>

#include <thread>

namespace dartline::store {
namespace {

constexpr auto kRetryPause = std::chrono::milliseconds(50);

std::string Message(std::string_view purpose, const std::string& path, const char* words) {
  std::string out(purpose);
  if (!path.empty()) out += " (" + path + ")";
  return out + ": " + words;
}

bool Busy(int code) {
  // Extended codes keep the primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
  // 0xFF gives 5, SQLITE_BUSY.
  const int primary = code & 0xFF;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

}  // namespace

bool Error::busy() const {
  return Busy(code_);
}

bool Error::notDatabase() const {
  return (code_ & 0xFF) == SQLITE_NOTADB;
}

Connection::Connection(const std::string& path, const OpenOptions& options)
    : path_(path), busyWait_(options.busyWait) {
  int flags = options.readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (options.create && !options.readOnly) flags |= SQLITE_OPEN_CREATE;
  if (options.serialized) flags |= SQLITE_OPEN_FULLMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db_, flags, options.vfs) != SQLITE_OK) {
    // Built before the close, since the message belongs to the handle. SQLite usually hands one
    // back even when opening fails, and it must still be closed.
    const Error e = db_ ? Error(Message("cannot open", path, sqlite3_errmsg(db_)),
                                sqlite3_extended_errcode(db_))
                        : Error("cannot open " + path + ": out of memory", SQLITE_NOMEM);
    sqlite3_close(db_);
    throw e;
  }
  sqlite3_busy_timeout(db_, static_cast<int>(options.busyWait.count()));
  if (!options.durableWal || options.readOnly) return;
  try {
    Exec("PRAGMA journal_mode=WAL", "switching to WAL");
    Exec("PRAGMA synchronous=FULL", "asking for synchronous commits");
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the handle is closed here.
    sqlite3_close(db_);
    throw;
  }
}

Connection::~Connection() {
  sqlite3_close(db_);
}

void Connection::Exec(std::string_view sql, std::string_view purpose) {
  // One statement at a time, so that a busy one is tried again alone and
  // those before it do not run twice.
  const char* next = sql.data();
  const char* const end = sql.data() + sql.size();
  while (next < end) {
    sqlite3_stmt* s = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_, next, static_cast<int>(end - next), &s, &tail) != SQLITE_OK)
      throw Fault(purpose);
    next = tail;
    if (!s) continue;  // white space or a comment
    // The deadline is set anew for each statement. A step may also wait out SQLite's own busy
    // timeout, so one statement can take longer than busyWait_.
    const auto until = std::chrono::steady_clock::now() + busyWait_;
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW ||
           (Busy(rc) && std::chrono::steady_clock::now() < until)) {
      // Rows are discarded, such as the one journal_mode returns.
      if (rc == SQLITE_ROW) continue;
      sqlite3_reset(s);
      std::this_thread::sleep_for(kRetryPause);
    }
    if (rc != SQLITE_DONE) {
      const Error e = Fault(purpose);
      sqlite3_finalize(s);
      throw e;
    }
    sqlite3_finalize(s);
  }
}

std::int64_t Connection::Changes() const {
  // Counts only inserts, updates and deletes; other statements leave the earlier number standing.
  return sqlite3_changes64(db_);
}

std::int64_t Connection::LastInsertId() const {
  return sqlite3_last_insert_rowid(db_);
}

bool Connection::InTransaction() const {
  // SQLite turns autocommit off at BEGIN and on again at the end, including after a rollback it
  // makes by itself.
  return sqlite3_get_autocommit(db_) == 0;
}

Error Connection::Fault(std::string_view purpose) const {
  return Error(Message(purpose, path_, sqlite3_errmsg(db_)), sqlite3_extended_errcode(db_));
}

}  // namespace dartline::store
