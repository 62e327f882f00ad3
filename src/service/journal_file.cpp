#include "journal_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <memory>

#include "store/backup.hpp"
#include "store/statement.hpp"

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

// Opens an existing file, read-write where it may (a WAL journal's readers
// share its -shm), else read-only; as it is, its journal mode untouched.
std::unique_ptr<store::Connection> OpenExisting(const std::filesystem::path& path,
                                                std::string& why) {
  store::OpenOptions options;
  options.create = false;
  options.durableWal = false;
  for (bool readOnly : {false, true}) {
    options.readOnly = readOnly;
    try {
      return std::make_unique<store::Connection>(path.string(), options);
    } catch (const store::Error& e) {
      why = e.what();
    }
  }
  return nullptr;
}

// The check's own lines ("ok" when there is nothing to say); false when
// SQLite could not even run it, `out` then saying why.
bool RunCheck(store::Connection& db, bool thorough, std::string& out, bool& notSqlite) {
  try {
    store::Statement check(db, thorough ? "PRAGMA integrity_check(20)" : "PRAGMA quick_check(20)",
                           "checking the journal");
    out.clear();
    for (auto& q = check.Use(); q.Row();) {
      if (!out.empty()) out += "; ";
      out += q.TextAt(0);
    }
    return true;
  } catch (const store::Error& e) {
    out = e.what();
    notSqlite = e.notDatabase();
    return false;
  }
}

// Sales and unfinished sales; a file without a sales table (not written by
// the service yet) has none.
void CountSales(store::Connection& db, JournalFileState& state) {
  try {
    store::Statement count(db, "SELECT count(*), coalesce(sum(outcome = ''), 0) FROM sales",
                           "counting the sales");
    if (count.Use().Row()) {
      state.sales = count.IntAt(0);
      state.unfinished = count.IntAt(1);
    }
    count.Reset();
  } catch (const store::Error&) {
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
  std::string why;
  const auto c = OpenExisting(path, why);
  if (!c) {
    state.verdict = JournalFileState::Verdict::Damaged;
    state.detail = why;
    return state;
  }
  std::string lines;
  bool notSqlite = false;
  const bool ran = RunCheck(*c, thorough, lines, notSqlite);
  if (!ran || lines != "ok") {
    state.verdict =
        notSqlite ? JournalFileState::Verdict::NotSqlite : JournalFileState::Verdict::Damaged;
    state.detail = lines;
    return state;
  }
  CountSales(*c, state);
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
  std::string why;
  const auto source = OpenExisting(from, why);
  if (!source) throw JournalError("backup: cannot open " + from.string() + ": " + why);

  // Made under another name, so a copy cut short never passes for a backup.
  auto part = to;
  part += ".part";
  std::filesystem::remove(part, ec);
  std::string fault;
  {
    store::OpenOptions options;
    options.durableWal = false;
    std::unique_ptr<store::Connection> copy;
    try {
      copy = std::make_unique<store::Connection>(part.string(), options);
    } catch (const store::Error& e) {
      throw JournalError("backup: cannot create " + part.string() + ": " + e.what());
    }
    try {
      store::CopyInto(*source, *copy);
      // A single file: the copy took the source's WAL mode with its pages.
      copy->Exec("PRAGMA journal_mode=DELETE", "backup: " + part.string());
      std::string lines;
      bool notSqlite = false;
      if (!RunCheck(*copy, true, lines, notSqlite) || lines != "ok")
        fault = "backup: the copy does not check: " + lines;
    } catch (const store::Error& e) {
      fault = "backup of " + from.string() + " failed: " + e.what();
    }
  }  // closed before it is removed or named
  if (!fault.empty()) {
    std::filesystem::remove(part, ec);
    throw JournalError(fault);
  }
  std::filesystem::rename(part, to, ec);
  if (ec) throw JournalError("backup: cannot name the copy " + to.string() + ": " + ec.message());
  SyncFolder(to.parent_path());
}

}  // namespace dartline::service
