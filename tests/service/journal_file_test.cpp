// A journal file that is damaged is refused at start, whole and untouched, by
// the journal and by `dartline serve`, and `dartline journal check` says what
// it found; a missing or empty file starts a new journal.
#include "service/journal_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "support/process.hpp"
#include "support/sale_printers.hpp"
#include "support/temp_dir.hpp"

namespace dartline::service {
namespace {

using support::ReadFile;
using support::RunDartline;
using support::TempDir;

constexpr std::size_t kPage = 4096;  // SQLite's default, which the journal keeps

// A journal of `sales` finished sales and one still open, closed (so all of it
// sits in the file itself, no WAL beside it).
void WriteJournal(const std::filesystem::path& path, int sales) {
  Journal j(path);
  for (int i = 0; i <= sales; ++i) {
    NewSale n;
    n.pump = 1 + i % 4;
    n.nozzle = 1;
    n.grade = "95";
    n.price = 165;
    n.nozzles = 1;
    n.prices = {165};
    bool repeated = false;
    SaleView v = j.CreateSale(n, Clock::now(), repeated);
    if (i == sales) break;  // left unfinished
    v.totalBefore = 1000 * i;
    for (SaleStep s : {SaleStep::Authorized, SaleStep::Filling, SaleStep::Ended}) {
      v.step = s;
      v.volume += 100;
      j.Record(v, {});
    }
    v.step = SaleStep::ReadOut;
    v.outcome = SaleOutcome::Completed;
    v.totalAfter = *v.totalBefore + v.volume;
    j.Record(v, {});
  }
}

void WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(JournalFile, ADamagedJournalIsRefusedUntouchedAndCheckSaysWhat) {
  TempDir dir;
  const std::filesystem::path sound = dir / "sound.db";
  WriteJournal(sound, 400);
  ASSERT_FALSE(std::filesystem::exists(dir / "sound.db-wal"));
  const std::string good = ReadFile(sound);
  ASSERT_GT(good.size(), 20 * kPage);
  ASSERT_EQ(good.size() % kPage, 0u);
  const std::size_t pages = good.size() / kPage;

  struct Damage {
    const char* what;
    std::function<void(std::string&)> apply;
    const char* says;  // in the refusal and in the check's report
  };
  const Damage damages[] = {
      {"its header overwritten", [](std::string& b) { b.replace(0, 16, "not a journal..."); },
       "not an SQLite file"},
      {"bytes flipped in a page of its tables",
       [&](std::string& b) {
         for (std::size_t i = 0; i < 8; ++i) b[(pages / 2) * kPage + i] ^= '\xA5';
       },
       ""},
      {"bytes flipped in the first page's schema",
       [](std::string& b) {
         for (std::size_t i = 100; i < 108; ++i) b[i] ^= '\xFF';
       },
       ""},
      {"cut at a page boundary", [&](std::string& b) { b.resize((pages / 2) * kPage); },
       "cut short"},
      {"cut within a page", [&](std::string& b) { b.resize((pages / 2) * kPage + 1000); },
       "cut short"},
      {"cut within its header", [](std::string& b) { b.resize(60); }, "not an SQLite file"},
      {"another kind of file", [](std::string& b) { b = "station = \"s1\"\n"; },
       "not an SQLite file"},
  };
  for (const auto& d : damages) {
    SCOPED_TRACE(d.what);
    const std::filesystem::path path = dir / "journal.db";
    std::filesystem::remove(path);
    std::string bytes = good;
    d.apply(bytes);
    WriteBytes(path, bytes);

    try {
      Journal j(path);
      ADD_FAILURE() << "opened";
    } catch (const JournalDamaged& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(path.string()), std::string::npos) << message;
      EXPECT_NE(message.find(d.says), std::string::npos) << message;
      EXPECT_NE(message.find("dartline journal check"), std::string::npos) << message;
      EXPECT_NE(message.find("backup"), std::string::npos) << message;
    }
    const auto state = CheckJournalFile(path, true);
    EXPECT_TRUE(state.verdict == JournalFileState::Verdict::Damaged ||
                state.verdict == JournalFileState::Verdict::NotSqlite);
    EXPECT_NE(state.detail.find(d.says), std::string::npos) << state.detail;

    const auto serve = RunDartline(
        dir.path(), {"serve", "--journal", path, "--listen", "127.0.0.1:0", "--virtual-time"});
    EXPECT_EQ(serve.status, 1) << serve.err;
    EXPECT_NE(serve.err.find("the journal " + path.string() + " is damaged"), std::string::npos)
        << serve.err;
    const auto check = RunDartline(dir.path(), {"journal", "check", path});
    EXPECT_EQ(check.status, 1) << check.out << check.err;
    EXPECT_NE(check.out.find("journal " + path.string() + ": damaged"), std::string::npos)
        << check.out;
    // Nothing was started over it: the file is as it was.
    EXPECT_EQ(ReadFile(path), bytes);
  }

  // The sound one: checked whole, and said so.
  const auto state = CheckJournalFile(sound, true);
  EXPECT_EQ(state.verdict, JournalFileState::Verdict::Sound) << state.detail;
  EXPECT_EQ(state.sales, 401);
  EXPECT_EQ(state.unfinished, 1);
  const auto check = RunDartline(dir.path(), {"journal", "check", sound});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out, "journal " + sound.string() + ": sound (401 sales, 1 unfinished)\n");
  EXPECT_EQ(Journal(sound).Sales(0, 1000).size(), 401u);
}

// A journal that is not there, or an empty file, holds nothing: the service
// starts a new journal in it and says so; check says there is none.
TEST(JournalFile, AMissingOrEmptyFileStartsANewJournal) {
  TempDir dir;
  const auto missing = RunDartline(dir.path(), {"journal", "check", dir / "none.db"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("no journal at " + dir / "none.db"), std::string::npos) << missing.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "none.db"));

  WriteBytes(dir / "empty.db", "");
  EXPECT_EQ(CheckJournalFile(dir / "empty.db", true).verdict, JournalFileState::Verdict::Empty);
  const auto empty = RunDartline(dir.path(), {"journal", "check", dir / "empty.db"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  for (const char* name : {"new.db", "empty.db"}) {
    SCOPED_TRACE(name);
    WriteJournal(dir / name, 2);
    const auto state = CheckJournalFile(dir / name, true);
    EXPECT_EQ(state.verdict, JournalFileState::Verdict::Sound) << state.detail;
    EXPECT_EQ(state.sales, 3);
  }
}

}  // namespace
}  // namespace dartline::service
