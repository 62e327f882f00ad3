// One connection to an SQLite file, for every part that keeps one: the
// station's journal, its outbox and head office's journal. Errors say what
// the statement was for and which file it ran on, in SQLite's words.
//
// Threads: a connection opened `serialized` may be used from several threads
// (SQLite serialises them); any other belongs to one thread at a time.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;

namespace dartline::store {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& what, int code = 0) : std::runtime_error(what), code_(code) {}
  // SQLite's primary result code; 0 when the fault was not SQLite's.
  int code() const { return code_; }
  // Another connection held the file for longer than this one waits: the
  // same work may succeed later.
  bool busy() const;
  // The file is not an SQLite database (or is encrypted).
  bool notDatabase() const;

 private:
  int code_;
};

struct OpenOptions {
  bool create = true;         // false: the file must exist
  bool readOnly = false;      // implies !create
  bool serialized = false;    // calls from several threads
  const char* vfs = nullptr;  // SQLite's file system by name; nullptr the default
  // How long a statement waits on another connection's lock.
  std::chrono::milliseconds busyWait{5000};
  // WAL with synchronous=FULL: a commit is on disk when it returns, and
  // readers on other connections go on while it writes.
  bool durableWal = true;
};

class Connection {
 public:
  // Throws Error naming the path.
  explicit Connection(const std::string& path, const OpenOptions& options = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs statements without values (a schema, a pragma); `purpose` goes into
  // the error. A statement refused because the file is busy is tried again
  // for up to the busy wait: some (switching to WAL) do not wait on their own.
  void Exec(std::string_view sql, std::string_view purpose);

  // Rows changed by the last statement; the row id the last insert gave.
  std::int64_t Changes() const;
  std::int64_t LastInsertId() const;
  // Inside a transaction (BEGIN ... not yet committed or rolled back).
  bool InTransaction() const;
  const std::string& path() const { return path_; }
  std::chrono::milliseconds busyWait() const { return busyWait_; }

  // An Error for `purpose` with SQLite's latest words on this connection.
  [[nodiscard]] Error Fault(std::string_view purpose) const;

  // For SQLite calls this wrapper does not make (a test's commit hook).
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  std::string path_;
  std::chrono::milliseconds busyWait_;
};

}  // namespace dartline::store
