#include "journal_file.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>

namespace dartline::service {
namespace {

constexpr char kMagic[] = "SQLite format 3";  // and its terminating zero: 16 bytes
constexpr std::size_t kHeader = 100;

std::uint32_t BigEndian(const unsigned char* p, int bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// What the first page's header says about the file, before SQLite reads it:
// SQLite reads a file cut short as if the missing pages were zeros, so a
// journal that lost its end could pass for a smaller one.
std::string HeaderFault(const std::filesystem::path& path, std::uintmax_t size) {
  std::array<unsigned char, kHeader> h{};
  std::ifstream in(path, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(h.data()), h.size()))
    return size < kHeader ? "not an SQLite file (" + std::to_string(size) + " bytes)"
                          : "its first page cannot be read";
  if (std::memcmp(h.data(), kMagic, sizeof kMagic) != 0) return "not an SQLite file";
  std::uint32_t page = BigEndian(&h[16], 2);
  if (page == 1) page = 65536;
  if (page < 512 || (page & (page - 1)) != 0) return "its header names no page size";
  if (size % page != 0)
    return "cut short: " + std::to_string(size) + " bytes is no whole number of " +
           std::to_string(page) + "-byte pages";
  // The header's page count holds when it was written with the change counter.
  const std::uint32_t pages = BigEndian(&h[28], 4);
  if (BigEndian(&h[92], 4) == BigEndian(&h[24], 4) && std::uintmax_t{pages} * page > size)
    return "cut short: it holds " + std::to_string(size / page) + " of its " +
           std::to_string(pages) + " pages";
  return "";
}

struct Connection {
  sqlite3* db = nullptr;
  ~Connection() { sqlite3_close(db); }
  std::string Error() const { return db ? sqlite3_errmsg(db) : "out of memory"; }
};

// Opens an existing file, read-write where it may (a WAL journal's readers
// share its -shm), else read-only.
bool OpenExisting(const std::filesystem::path& path, Connection& c) {
  for (int flags : {SQLITE_OPEN_READWRITE, SQLITE_OPEN_READONLY}) {
    sqlite3_close(c.db);
    c.db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &c.db, flags, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(c.db, 5000);
      return true;
    }
  }
  return false;
}

// The check's own lines ("ok" when there is nothing to say); false when
// SQLite could not even run it, `out` then saying why.
bool RunCheck(sqlite3* db, bool thorough, std::string& out) {
  sqlite3_stmt* s = nullptr;
  const char* sql = thorough ? "PRAGMA integrity_check(20)" : "PRAGMA quick_check(20)";
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
    out = sqlite3_errmsg(db);
    return false;
  }
  out.clear();
  int rc = 0;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    if (!out.empty()) out += "; ";
    const auto* t = sqlite3_column_text(s, 0);
    out += t ? reinterpret_cast<const char*>(t) : "";
  }
  const bool ran = rc == SQLITE_DONE;
  if (!ran) out = sqlite3_errmsg(db);
  sqlite3_finalize(s);
  return ran;
}

// Sales and unfinished sales; a file without a sales table (not written by
// the service yet) has none.
void CountSales(sqlite3* db, JournalFileState& state) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT count(*), coalesce(sum(outcome = ''), 0) FROM sales", -1, &s,
                         nullptr) != SQLITE_OK)
    return;
  if (sqlite3_step(s) == SQLITE_ROW) {
    state.sales = sqlite3_column_int64(s, 0);
    state.unfinished = sqlite3_column_int64(s, 1);
  }
  sqlite3_finalize(s);
}

void Exec(sqlite3* db, const char* sql, const std::string& what) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string text = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    throw JournalError(what + ": " + text);
  }
}

// The copy's new name on disk, so a power cut after the backup keeps it.
void SyncFolder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

JournalFileState CheckJournalFile(const std::filesystem::path& path, bool thorough) {
  JournalFileState state;
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (!std::filesystem::exists(status)) return state;
  if (!std::filesystem::is_regular_file(status)) {
    state.verdict = JournalFileState::Verdict::NotSqlite;
    state.detail = "not a file";
    return state;
  }
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) {
    state.verdict = JournalFileState::Verdict::Damaged;
    state.detail = ec.message();
    return state;
  }
  // With a WAL beside it, the file itself may lag (its pages of a checkpoint
  // torn by a power cut, to be written again from the WAL): SQLite judges.
  auto wal = path;
  wal += "-wal";
  const auto walSize = std::filesystem::file_size(wal, ec);
  if (size > 0 && (ec || walSize == 0)) {
    state.detail = HeaderFault(path, size);
    if (!state.detail.empty()) {
      state.verdict = state.detail.rfind("not an SQLite", 0) == 0
                          ? JournalFileState::Verdict::NotSqlite
                          : JournalFileState::Verdict::Damaged;
      return state;
    }
  }
  Connection c;
  if (!OpenExisting(path, c)) {
    state.verdict = JournalFileState::Verdict::Damaged;
    state.detail = c.Error();
    return state;
  }
  std::string lines;
  const bool ran = RunCheck(c.db, thorough, lines);
  if (!ran || lines != "ok") {
    state.verdict = ran || sqlite3_errcode(c.db) != SQLITE_NOTADB
                        ? JournalFileState::Verdict::Damaged
                        : JournalFileState::Verdict::NotSqlite;
    state.detail = lines;
    return state;
  }
  CountSales(c.db, state);
  // An empty file with nothing in a WAL beside it has never held a record.
  state.verdict = size == 0 && state.sales == 0 ? JournalFileState::Verdict::Empty
                                                : JournalFileState::Verdict::Sound;
  return state;
}

void RefuseDamagedJournal(const std::filesystem::path& path) {
  const auto state = CheckJournalFile(path, false);
  using V = JournalFileState::Verdict;
  if (state.verdict != V::NotSqlite && state.verdict != V::Damaged) return;
  const std::string p = path.string();
  throw JournalDamaged(
      "the journal " + p + " is damaged (" + state.detail +
      "), and no new journal is started over it: keep the file as it is, see what "
      "'dartline journal check " +
      p +
      "' reports, then restore the latest backup to that path (made by 'dartline journal "
      "backup'), or move the file aside to start with an empty journal");
}

void BackupJournal(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  if (std::filesystem::exists(to, ec))
    throw JournalError("backup: " + to.string() + " exists already; give a new name");
  const auto state = CheckJournalFile(from, false);
  using V = JournalFileState::Verdict;
  if (state.verdict == V::Missing) throw JournalError("backup: no journal at " + from.string());
  if (state.verdict != V::Sound && state.verdict != V::Empty)
    throw JournalError("backup: the journal " + from.string() + " is damaged (" + state.detail +
                       ")");
  Connection source;
  if (!OpenExisting(from, source))
    throw JournalError("backup: cannot open " + from.string() + ": " + source.Error());

  // Made under another name, so a copy cut short never passes for a backup.
  auto part = to;
  part += ".part";
  std::filesystem::remove(part, ec);
  {
    Connection copy;
    if (sqlite3_open_v2(part.c_str(), &copy.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK)
      throw JournalError("backup: cannot create " + part.string() + ": " + copy.Error());
    sqlite3_backup* b = sqlite3_backup_init(copy.db, "main", source.db, "main");
    if (!b) throw JournalError("backup: " + copy.Error());
    // Every page in one step: one read transaction, one commit of the source.
    int rc = SQLITE_OK;
    for (int attempt = 0; attempt < 100; ++attempt) {
      rc = sqlite3_backup_step(b, -1);
      if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
      sqlite3_sleep(50);
    }
    sqlite3_backup_finish(b);
    if (rc != SQLITE_DONE) {
      const std::string why = copy.Error();
      sqlite3_close(copy.db);
      copy.db = nullptr;
      std::filesystem::remove(part, ec);
      throw JournalError("backup of " + from.string() + " failed: " + why);
    }
    Exec(copy.db, "PRAGMA journal_mode=DELETE", "backup: " + part.string());
    std::string lines;
    if (!RunCheck(copy.db, true, lines) || lines != "ok") {
      sqlite3_close(copy.db);
      copy.db = nullptr;
      std::filesystem::remove(part, ec);
      throw JournalError("backup: the copy does not check: " + lines);
    }
  }
  std::filesystem::rename(part, to, ec);
  if (ec) throw JournalError("backup: cannot name the copy " + to.string() + ": " + ec.message());
  SyncFolder(to.parent_path());
}

}  // namespace dartline::service
