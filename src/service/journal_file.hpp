// The journal as a file: looked at before the service opens it, checked whole
// on request, and copied while the service writes to it.
//
// A journal that is there but damaged (bytes changed, cut short, not SQLite)
// is refused, never started afresh over: what it still holds is the only
// record of the sales in it. A missing or empty file holds nothing and opens
// as a new journal.
//
// Threads: any; each call opens its own connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "service/journal.hpp"

namespace dartline::service {

// The journal at the path is damaged; the message names it and says what to do.
class JournalDamaged : public JournalError {
 public:
  using JournalError::JournalError;
};

struct JournalFileState {
  enum class Verdict : std::uint8_t { Missing, Empty, Sound, NotSqlite, Damaged };
  Verdict verdict = Verdict::Missing;
  std::string detail;                      // what is wrong, in SQLite's words where it has them
  std::int64_t sales = 0, unfinished = 0;  // a sound journal's
};

// `thorough`: SQLite's integrity check (every index against its table);
// otherwise its quick check (pages and records only), fast enough for a start.
JournalFileState CheckJournalFile(const std::filesystem::path& path, bool thorough);

// Throws JournalDamaged unless the file is missing, empty or sound.
void RefuseDamagedJournal(const std::filesystem::path& path);

// Copies the journal at `from` to `to` through SQLite's online backup, in one
// read transaction, so the copy is the journal as it stood at one commit,
// while the service goes on writing (WAL lets it). The copy is a single file
// (no -wal beside it), checked whole before it takes its name. Refuses a `to`
// that exists. Throws JournalError.
void BackupJournal(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace dartline::service
