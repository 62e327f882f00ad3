#include "service/journal.hpp"
#include "support/sale_printers.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>

namespace dartline::service {
namespace {

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = support::FreshTestDir("journal");
    path_ = dir_ / "sub" / "journal.db";  // the folder is made on open
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A journal file as an older version wrote it.
  void WriteOldJournal(const char* sql) {
    // sqlite3_open creates a missing file but not a missing folder, and here no Journal has run
    // yet to make it.
    std::filesystem::create_directories(path_.parent_path());
    sqlite3* db = nullptr;
    // A failed ASSERT returns from this helper alone; the test that called it goes on.
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }

  // What a query of the file gives for one sale (its id bound to `?`), as text.
  using Rows = std::vector<std::vector<std::string>>;
  Rows FileRows(const char* sql, SaleId sale) const {
    Rows rows;
    sqlite3* db = nullptr;
    sqlite3_stmt* q = nullptr;
    if (sqlite3_open(path_.c_str(), &db) != SQLITE_OK ||
        sqlite3_prepare_v2(db, sql, -1, &q, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(db);
    } else {
      sqlite3_bind_int64(q, 1, sale);
      while (sqlite3_step(q) == SQLITE_ROW) {
        auto& row = rows.emplace_back();
        for (int c = 0; c < sqlite3_column_count(q); ++c) {
          const unsigned char* text = sqlite3_column_text(q, c);
          row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
        }
      }
    }
    sqlite3_finalize(q);
    sqlite3_close(db);
    return rows;
  }

  // A valid request on pump 3 with a preset of 1000 by volume. The default empty key means a sale
  // without a key, so repeated calls make separate sales.
  static NewSale ASale(std::string key = {}) {
    NewSale n;
    n.pump = 3;
    n.nozzle = 2;
    n.grade = "95";
    n.price = 165;
    n.preset = {PresetKind::Volume, 1000};
    n.idempotencyKey = std::move(key);
    n.line = 2;
    n.address = 5;
    n.nozzles = 3;
    n.prices = {165, 179, 155};
    return n;
  }

  std::filesystem::path dir_, path_;
};

GradeView Grade(std::string name, std::int64_t price, std::string reference = "") {
  GradeView g;
  g.grade = std::move(name);
  g.price = price;
  g.reference = std::move(reference);
  return g;
}
// Takes the grade by value and hands back the copy with its pending fields set, so it can wrap a
// Grade(...) call. The current price and reference stay as they were.
GradeView Pending(GradeView g, std::int64_t price, Clock::time_point at,
                  std::string reference = "") {
  g.pendingPrice = price;
  g.pendingAt = at;
  g.pendingReference = std::move(reference);
  return g;
}

TEST_F(JournalTest, StepsSurviveReopeningInOrder) {
  SaleId id = 0;
  {
    Journal j(path_);
    bool repeated = true;
    SaleView v = j.CreateSale(ASale(), Clock::now(), repeated);
    EXPECT_FALSE(repeated);
    id = v.id;
    v.totalBefore = 123456;
    for (SaleStep s : {SaleStep::Authorized, SaleStep::Filling, SaleStep::Ended}) {
      v.step = s;
      v.volume += 250;
      v.amount = v.volume * 165 / 100;
      v.updatedAt = Clock::now();
      j.Record(v, {});
    }
    v.step = SaleStep::ReadOut;
    v.outcome = SaleOutcome::Completed;
    v.totalAfter = 124206;
    j.Record(v, {});
  }
  Journal j(path_);
  const auto v = j.Sale(id);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->outcome, SaleOutcome::Completed);
  EXPECT_EQ(v->volume, 750);
  EXPECT_EQ(v->amount, 1237);
  EXPECT_EQ(v->totalBefore, 123456);
  EXPECT_EQ(v->totalAfter, 124206);
  EXPECT_EQ(v->preset.kind, PresetKind::Volume);
  EXPECT_EQ(v->grade, "95");
  EXPECT_EQ(j.Steps(id),
            (std::vector<SaleStep>{SaleStep::Requested, SaleStep::Authorized, SaleStep::Filling,
                                   SaleStep::Ended, SaleStep::ReadOut}));
  EXPECT_TRUE(j.Unfinished().empty());
}

// A process killed between steps leaves every step it was told was stored.
TEST_F(JournalTest, AKilledWriterLosesNoCommittedStep) {
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe[0]);
    Journal j(path_);
    bool repeated = false;
    SaleView v = j.CreateSale(ASale(), Clock::now(), repeated);
    SaleProgress progress{{2, 5, 3, {165, 179, 155}}, true, true};
    for (int i = 1;; ++i) {
      v.step = SaleStep::Filling;
      v.volume = i;
      j.Record(v, progress);
      const char done = 1;
      if (::write(pipe[1], &done, 1) != 1) ::_exit(1);
    }
  }
  ::close(pipe[1]);
  int told = 0;
  char c;
  while (told < 40 && ::read(pipe[0], &c, 1) == 1) ++told;
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(pipe[0]);
  ASSERT_EQ(told, 40);

  Journal j(path_);
  const auto unfinished = j.Unfinished();
  ASSERT_EQ(unfinished.size(), 1u);
  const SaleView& sale = unfinished[0].sale;
  EXPECT_GE(sale.volume, told);
  const auto steps = j.Steps(sale.id);
  EXPECT_EQ(static_cast<std::int64_t>(steps.size()), 1 + sale.volume);
  // What recovery needs to find the pump again.
  const SaleProgress& p = unfinished[0].progress;
  EXPECT_EQ(p.line, 2);
  EXPECT_EQ(p.address, 5);
  EXPECT_EQ(p.nozzles, 3);
  EXPECT_EQ(p.prices, (std::vector<std::int64_t>{165, 179, 155}));
  EXPECT_TRUE(p.commandSent);
  EXPECT_TRUE(p.authorizeSent);
}

TEST_F(JournalTest, AKeyGivesTheSameSaleAgainAndIsStoredAsGiven) {
  Journal j(path_);
  // The quote and the SQL text would break a statement built by joining strings; the key must come
  // back character for character.
  const std::string key = "pos-1'); DROP TABLE sales; --";
  bool repeated = false;
  const SaleView a = j.CreateSale(ASale(key), Clock::now(), repeated);
  EXPECT_FALSE(repeated);
  NewSale other = ASale(key);
  other.pump = 9;  // a repeated request: the stored sale wins
  const SaleView b = j.CreateSale(other, Clock::now(), repeated);
  EXPECT_TRUE(repeated);
  EXPECT_EQ(b.id, a.id);
  EXPECT_EQ(b.pump, 3);
  EXPECT_EQ(b.idempotencyKey, key);
  EXPECT_EQ(j.SaleByKey(key)->id, a.id);
  EXPECT_FALSE(j.SaleByKey("pos-3"));
  const SaleView c = j.CreateSale(ASale("pos-2"), Clock::now(), repeated);
  EXPECT_FALSE(repeated);
  EXPECT_GT(c.id, a.id);
  // Sales without a key never collide with one another.
  const SaleView d = j.CreateSale(ASale(), Clock::now(), repeated);
  const SaleView e = j.CreateSale(ASale(), Clock::now(), repeated);
  EXPECT_NE(d.id, e.id);
  // Four, not five: a, c, d and e, as b is a again.
  EXPECT_EQ(j.Sales(0, 100).size(), 4u);
  // The first argument is an exclusive lower bound and ids ascend, so listing after a starts with
  // c.
  EXPECT_EQ(j.Sales(a.id, 2).front().id, c.id);
}

TEST_F(JournalTest, AHookWritesInTheSameTransactionOrUndoesIt) {
  Journal j(path_);
  int calls = 0;
  bool fail = false;
  j.AddHook([&](store::Connection& db, const JournalRecord& r) {
    ++calls;
    ASSERT_TRUE(db.InTransaction());  // inside the record's transaction
    if (fail && std::holds_alternative<SaleView>(r)) throw std::runtime_error("outbox full");
  });
  bool repeated = false;
  SaleView v = j.CreateSale(ASale(), Clock::now(), repeated);
  fail = true;
  v.step = SaleStep::Authorized;
  EXPECT_THROW(j.Record(v, {}), std::runtime_error);
  EXPECT_EQ(j.Sale(v.id)->step, SaleStep::Requested);
  EXPECT_EQ(j.Steps(v.id).size(), 1u);
  fail = false;
  j.Record(v, {});  // the journal still works after a rollback
  EXPECT_EQ(j.Sale(v.id)->step, SaleStep::Authorized);
  EXPECT_EQ(calls, 3);
}

// A finished sale closes once; a till's lock keeps the other tills from
// closing it; a close by another till after it was closed is refused with
// who closed it, the same till's changes nothing. Every change to a sale
// raises the journal's revision.
TEST_F(JournalTest, OnlyAFinishedSaleClosesAndOnlyForTheTillThatLockedIt) {
  Journal j(path_);
  bool repeated = false;
  SaleView v = j.CreateSale(ASale(), Clock::now(), repeated);
  const SaleView w = j.CreateSale(ASale(), Clock::now(), repeated);
  EXPECT_GT(w.revision, v.revision);
  SaleView seen;
  EXPECT_EQ(j.Close(v.id, {}, Clock::now(), seen), CloseOutcome::Running);
  EXPECT_EQ(j.Close(v.id + 100, {}, Clock::now(), seen), CloseOutcome::Unknown);
  EXPECT_EQ(j.Lock(v.id + 100, "t1", true, seen), LockOutcome::Unknown);
  v.step = SaleStep::ReadOut;
  v.outcome = SaleOutcome::Completed;
  EXPECT_GT(j.Record(v, {}), w.revision);

  EXPECT_EQ(j.Lock(v.id, "t1", true, seen), LockOutcome::Done);
  EXPECT_EQ(seen.lockedBy, "t1");
  EXPECT_EQ(j.Lock(v.id, "t2", true, seen), LockOutcome::LockedByOther);
  EXPECT_EQ(j.Lock(v.id, "t2", false, seen), LockOutcome::LockedByOther);
  EXPECT_EQ(j.Close(v.id, {"t2", ""}, Clock::now(), seen), CloseOutcome::Locked);
  EXPECT_EQ(j.Close(v.id, {}, Clock::now(), seen), CloseOutcome::Locked);
  ASSERT_EQ(j.Close(v.id, {"t1", "card-77"}, Clock::now(), seen), CloseOutcome::Closed);
  ASSERT_TRUE(seen.closedAt);
  const auto first = *seen.closedAt;
  const auto revision = seen.revision;
  EXPECT_EQ(j.Close(v.id, {"t1", ""}, first + std::chrono::seconds(5), seen), CloseOutcome::Again);
  EXPECT_EQ(seen.closedAt, first);
  EXPECT_EQ(j.Close(v.id, {"t2", ""}, Clock::now(), seen), CloseOutcome::ClosedByOther);
  EXPECT_EQ(seen.closedBy, "t1");
  EXPECT_EQ(j.Lock(v.id, "t1", true, seen), LockOutcome::Closed);

  const SaleView stored = *j.Sale(v.id);
  EXPECT_EQ(stored.closedBy, "t1");
  EXPECT_EQ(stored.paymentReference, "card-77");
  EXPECT_EQ(stored.revision, revision);
  EXPECT_EQ(j.Steps(v.id).back(), SaleStep::Closed);
  EXPECT_EQ(j.Steps(v.id).size(), 3u);
  // The sale changed last comes last; nothing changed after it.
  const auto changed = j.SalesChangedAfter(0, 10);
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[0].id, w.id);
  EXPECT_EQ(changed[1].id, v.id);
  ASSERT_EQ(j.SalesChangedAfter(w.revision, 10).size(), 1u);
  EXPECT_TRUE(j.SalesChangedAfter(revision, 10).empty());
  EXPECT_EQ(Journal(path_).SalesChangedAfter(w.revision, 10).size(), 1u);  // reopened
}

TEST_F(JournalTest, GradesAndPricesTakenWithTheirReferences) {
  {
    Journal j(path_);
    const auto at = Clock::now() + std::chrono::hours(1);
    j.SaveGrade(Pending(Grade("95", 165), 171, at));
    // Replaces the whole row: the pending 171 saved just before must vanish, as this view carries
    // none.
    j.SaveGrade(Grade("95", 165, "o-1"));
    j.SaveGrade(Pending(Grade("diesel", 155), 160, at, "o-2"));
    j.RecordPriceTaken({4, 2, "diesel", 155, Clock::now(), "o-0"});
    j.RecordPriceTaken({4, 1, "95", 165, Clock::now(), ""});
  }
  Journal j(path_);
  const auto grades = j.Grades();
  ASSERT_EQ(grades.size(), 2u);
  EXPECT_EQ(grades[0].grade, "95");
  EXPECT_FALSE(grades[0].pendingPrice);
  EXPECT_EQ(grades[0].reference, "o-1");
  EXPECT_EQ(grades[1].pendingPrice, 160);
  ASSERT_TRUE(grades[1].pendingAt);
  EXPECT_EQ(grades[1].reference, "");
  EXPECT_EQ(grades[1].pendingReference, "o-2");
  const auto taken = j.PricesTaken(4);
  ASSERT_EQ(taken.size(), 2u);
  // Nozzle 2 comes first because it was recorded first; the list is not sorted by nozzle.
  EXPECT_EQ(taken[0].nozzle, 2);
  EXPECT_EQ(taken[0].reference, "o-0");
  EXPECT_EQ(taken[1].reference, "");
  EXPECT_TRUE(j.PricesTaken(5).empty());
}

// Several grades go in one transaction with the record of their change: a
// hook failing on the second grade leaves the first as it was and the
// reference unused; a reference stored once is refused after, untouched.
TEST_F(JournalTest, GradesOfOneChangeAreSavedTogetherOrNotAtAllAndAReferenceOnce) {
  const auto now = Clock::now();
  bool fail = false;
  {
    Journal j(path_);
    j.SaveGrade(Grade("95", 165));
    j.SaveGrade(Grade("diesel", 155));
    j.AddHook([&](store::Connection&, const JournalRecord& r) {
      const auto* g = std::get_if<GradeView>(&r);
      if (fail && g && g->grade == "diesel") throw std::runtime_error("disk full");
    });
    const std::vector<GradeView> change{Grade("95", 170, "o-1"), Grade("diesel", 160, "o-1")};
    fail = true;
    EXPECT_THROW(j.SaveGrades(change, "o-1", now), std::runtime_error);
    EXPECT_FALSE(j.PriceChangeApplied("o-1"));
    fail = false;
    EXPECT_TRUE(j.SaveGrades(change, "o-1", now));
    EXPECT_FALSE(j.SaveGrades({Grade("95", 999, "o-1")}, "o-1", now));
  }
  Journal j(path_);
  const auto grades = j.Grades();
  ASSERT_EQ(grades.size(), 2u);
  EXPECT_EQ(grades[0].price, 170);
  EXPECT_EQ(grades[0].reference, "o-1");
  EXPECT_EQ(grades[1].price, 160);
  EXPECT_TRUE(j.PriceChangeApplied("o-1"));
  EXPECT_FALSE(j.PriceChangeApplied("o-2"));
}

// A journal written before grades and prices taken had references: it opens,
// keeps its rows (with no reference), and takes the new ones.
TEST_F(JournalTest, AJournalOfTheFirstVersionOpensWithItsRows) {
  WriteOldJournal(
      "CREATE TABLE grades (grade TEXT PRIMARY KEY, price INTEGER NOT NULL,"
      " pending_price INTEGER, pending_at INTEGER);"
      "CREATE TABLE prices_taken (pump INTEGER NOT NULL, nozzle INTEGER NOT"
      " NULL, grade TEXT NOT NULL, price INTEGER NOT NULL, at INTEGER NOT"
      " NULL);"
      "INSERT INTO grades VALUES ('95', 165, 171, 1800000000000000);"
      "INSERT INTO prices_taken VALUES (4, 1, '95', 165, 1700000000000000);"
      "PRAGMA user_version=1;");
  {
    Journal j(path_);
    const auto grades = j.Grades();
    ASSERT_EQ(grades.size(), 1u);
    EXPECT_EQ(grades[0].price, 165);
    EXPECT_EQ(grades[0].pendingPrice, 171);
    // The old table has no column for this, and it reads as an empty string.
    EXPECT_EQ(grades[0].pendingReference, "");
    ASSERT_EQ(j.PricesTaken(4).size(), 1u);
    EXPECT_EQ(j.PricesTaken(4)[0].price, 165);
    EXPECT_TRUE(j.SaveGrades({Grade("95", 175, "o-9")}, "o-9", Clock::now()));
    j.RecordPriceTaken({4, 1, "95", 175, Clock::now(), "o-9"});
  }
  Journal j(path_);  // opened again: already migrated
  EXPECT_EQ(j.Grades()[0].reference, "o-9");
  ASSERT_EQ(j.PricesTaken(4).size(), 2u);
  EXPECT_EQ(j.PricesTaken(4)[1].reference, "o-9");
  EXPECT_TRUE(j.PriceChangeApplied("o-9"));
}

// A journal from before changes carried their issue time keeps its changes;
// they read as issued at no known time.
TEST_F(JournalTest, AJournalOfTheSecondVersionKeepsItsChangesAndGainsIssueTimes) {
  WriteOldJournal(
      "CREATE TABLE price_changes (reference TEXT PRIMARY KEY, prices TEXT"
      " NOT NULL, effective_at INTEGER, recorded_at INTEGER NOT NULL);"
      "INSERT INTO price_changes VALUES ('o-1', '95=170', NULL,"
      " 1700000000000000);"
      "PRAGMA user_version=2;");
  // Passed through the stored form and back, so any precision that form drops cannot spoil the
  // comparison after reopening.
  const auto issued = FromStoredTime(StoredTime(Clock::now()));
  {
    Journal j(path_);
    EXPECT_TRUE(j.PriceChangeApplied("o-1"));
    EXPECT_EQ(j.IssuedOf("o-1"), std::nullopt);
    EXPECT_TRUE(j.SaveGrades({Grade("95", 175, "o-2")}, "o-2", Clock::now(), issued));
  }
  Journal j(path_);
  EXPECT_EQ(j.IssuedOf("o-2"), issued);
  // An unknown reference gives the same empty answer as a known one without an issue time;
  // PriceChangeApplied tells them apart.
  EXPECT_EQ(j.IssuedOf("o-3"), std::nullopt);
}

// Each step row says what had been sent to the pump when it was stored, as
// the sale's row does; recovery reads them from Unfinished().
TEST_F(JournalTest, EveryStepSaysWhatHadBeenSentBeforeIt) {
  Journal j(path_);
  bool repeated = false;
  SaleView v = j.CreateSale(ASale(), Clock::now(), repeated);
  SaleProgress p;
  p.commandSent = true;
  j.Record(v, p);
  p.authorizeSent = true;
  j.Record(v, p);
  v.step = SaleStep::Authorized;
  j.Record(v, p);
  const auto unfinished = j.Unfinished();
  ASSERT_EQ(unfinished.size(), 1u);
  EXPECT_TRUE(unfinished[0].progress.commandSent);
  EXPECT_TRUE(unfinished[0].progress.authorizeSent);
  EXPECT_TRUE(unfinished[0].progress.sentKnown);

  EXPECT_EQ(FileRows("SELECT step, command_sent, authorize_sent FROM sale_steps "
                     "WHERE sale = ? ORDER BY rowid",
                     v.id),
            (Rows{{"0", "0", "0"}, {"0", "1", "0"}, {"0", "1", "1"}, {"1", "1", "1"}}));
}

// A sale's step and outcome are stored as the numbers and words every
// earlier version wrote (its rows open the same), and come back as they were.
TEST_F(JournalTest, StepsAndOutcomesAreStoredAsEarlierVersionsWroteThem) {
  struct Case {
    SaleStep step;
    SaleOutcome outcome;
    bool closedByTill;
    int stored;        // sales.step and the last sale_steps.step
    const char* word;  // sales.outcome
  };
  const Case cases[] = {
      {SaleStep::Requested, SaleOutcome::Stopped, false, 0, "stopped"},
      {SaleStep::Authorized, SaleOutcome::Expired, false, 1, "expired"},
      {SaleStep::Filling, SaleOutcome::Running, false, 2, ""},
      {SaleStep::Ended, SaleOutcome::Running, false, 3, ""},
      {SaleStep::ReadOut, SaleOutcome::Completed, false, 4, "completed"},
      {SaleStep::ReadOut, SaleOutcome::Completed, true, 5, "completed"},
      {SaleStep::Closed, SaleOutcome::Failed, true, 5, "failed"},
      {SaleStep::Closed, SaleOutcome::Failed, false, 6, "failed"},
      {SaleStep::Closed, SaleOutcome::Refused, false, 6, "refused"},
      {SaleStep::Closed, SaleOutcome::Recovered, false, 7, "recovered"},
      {SaleStep::Closed, SaleOutcome::NotStarted, false, 7, "not_started"},
  };
  std::vector<SaleId> ids;
  {
    Journal j(path_);
    for (const Case& c : cases) {
      bool repeated = false;
      SaleView v = j.CreateSale(ASale(), Clock::now(), repeated);
      v.step = c.step;
      v.outcome = c.outcome;
      j.Record(v, {});
      SaleView closed;
      if (c.closedByTill) {
        ASSERT_EQ(j.Close(v.id, {}, Clock::now(), closed), CloseOutcome::Closed);
      }
      ids.push_back(v.id);
    }
  }
  Journal j(path_);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::to_string(c.stored) + " " + c.word);
    const std::string stored = std::to_string(c.stored);
    EXPECT_EQ(FileRows("SELECT step, outcome, (SELECT step FROM sale_steps WHERE sale = sales.id"
                       " ORDER BY rowid DESC LIMIT 1) FROM sales WHERE id = ?",
                       ids[i]),
              (Rows{{stored, c.word, stored}}));
    const auto v = j.Sale(ids[i]);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->outcome, c.outcome);
    EXPECT_EQ(v->step, c.closedByTill ? SaleStep::Closed : c.step);
    EXPECT_EQ(v->closedAt.has_value(), c.closedByTill);
  }
}

// Earlier versions stored what had been sent only after sending it. Their
// unfinished sales say soundly whether anything went out where only their
// request was stored (nothing had), or where the pump reported authorized
// (the flags came with that step); any other may have sent anything.
TEST_F(JournalTest, AnEarlierJournalsUnfinishedSalesSayWhetherWhatWasSentIsKnown) {
  WriteOldJournal(
      "CREATE TABLE sales (id INTEGER PRIMARY KEY AUTOINCREMENT, pump INTEGER NOT NULL,"
      " nozzle INTEGER NOT NULL, grade TEXT NOT NULL, price INTEGER NOT NULL,"
      " preset_kind INTEGER NOT NULL, preset INTEGER NOT NULL, step INTEGER NOT NULL,"
      " outcome TEXT NOT NULL DEFAULT '', reason TEXT NOT NULL DEFAULT '',"
      " volume INTEGER NOT NULL DEFAULT 0, amount INTEGER NOT NULL DEFAULT 0,"
      " total_before INTEGER, total_after INTEGER, requested_at INTEGER NOT NULL,"
      " updated_at INTEGER NOT NULL, closed_at INTEGER, idempotency_key TEXT UNIQUE,"
      " line INTEGER NOT NULL DEFAULT 0, address INTEGER NOT NULL DEFAULT 0,"
      " nozzles INTEGER NOT NULL DEFAULT 0, prices TEXT NOT NULL DEFAULT '',"
      " command_sent INTEGER NOT NULL DEFAULT 0, authorize_sent INTEGER NOT NULL DEFAULT 0);"
      "CREATE TABLE sale_steps (sale INTEGER NOT NULL REFERENCES sales(id),"
      " step INTEGER NOT NULL, volume INTEGER NOT NULL, amount INTEGER NOT NULL,"
      " total_before INTEGER, total_after INTEGER, reason TEXT NOT NULL, at INTEGER NOT NULL);"
      // 1: its request alone. 2: the engine's request too, with the total.
      // 3: authorized and filling. 4: ended by a recovery that never saw it
      // authorized. 5: completed.
      "INSERT INTO sales (pump, nozzle, grade, price, preset_kind, preset, step, total_before,"
      " requested_at, updated_at, line, address, nozzles, command_sent, authorize_sent,"
      " outcome) VALUES"
      " (1, 1, '95', 165, 1, 300, 0, NULL, 1, 1, 1, 1, 1, 0, 0, ''),"
      " (1, 1, '95', 165, 1, 300, 0, 50, 1, 1, 1, 1, 1, 0, 0, ''),"
      " (1, 1, '95', 165, 1, 300, 2, 50, 1, 1, 1, 1, 1, 1, 1, ''),"
      " (1, 1, '95', 165, 1, 300, 3, 50, 1, 1, 1, 1, 1, 1, 1, ''),"
      " (1, 1, '95', 165, 1, 300, 4, 50, 1, 1, 1, 1, 1, 1, 1, 'completed');"
      "INSERT INTO sale_steps VALUES (1, 0, 0, 0, NULL, NULL, '', 1),"
      " (2, 0, 0, 0, NULL, NULL, '', 1), (2, 0, 0, 0, 50, NULL, '', 1),"
      " (3, 0, 0, 0, NULL, NULL, '', 1), (3, 0, 0, 0, 50, NULL, '', 1),"
      " (3, 1, 0, 0, 50, NULL, '', 1), (3, 2, 0, 0, 50, NULL, '', 1),"
      " (4, 0, 0, 0, NULL, NULL, '', 1), (4, 0, 0, 0, 50, NULL, '', 1),"
      " (4, 3, 0, 0, 50, NULL, '', 1);"
      "PRAGMA user_version=3;");
  for (int open = 0; open < 2; ++open) {  // the second time: already migrated
    Journal j(path_);
    const auto unfinished = j.Unfinished();
    ASSERT_EQ(unfinished.size(), 4u);
    std::vector<std::array<bool, 3>> progress;
    for (const auto& u : unfinished)
      progress.push_back({u.progress.sentKnown, u.progress.commandSent, u.progress.authorizeSent});
    EXPECT_EQ(
        progress,
        (std::vector<std::array<bool, 3>>{
            {true, false, false}, {false, false, false}, {true, true, true}, {false, true, true}}));
    EXPECT_EQ(unfinished[1].sale.totalBefore, 50);
    // Their revisions follow the order they were made in.
    const auto changed = j.SalesChangedAfter(0, 10);
    ASSERT_EQ(changed.size(), 5u);
    for (std::size_t i = 0; i < changed.size(); ++i) EXPECT_EQ(changed[i].revision, changed[i].id);
  }
  // A sale the new version begins says it soundly.
  Journal j(path_);
  bool repeated = false;
  const SaleView v = j.CreateSale(ASale(), Clock::now(), repeated);
  EXPECT_TRUE(j.Unfinished().back().progress.sentKnown);
  EXPECT_EQ(j.Unfinished().back().sale.id, v.id);
}

// A journal from before pumps could be closed opens with every pump open;
// closures then last across a restart, the last word for a pump counting.
TEST_F(JournalTest, AJournalOfAnEarlierVersionGainsPumpClosures) {
  WriteOldJournal(
      "CREATE TABLE grades (grade TEXT PRIMARY KEY, price INTEGER NOT NULL,"
      " pending_price INTEGER, pending_at INTEGER, reference TEXT NOT NULL"
      " DEFAULT '', pending_reference TEXT NOT NULL DEFAULT '');"
      "INSERT INTO grades VALUES ('95', 165, NULL, NULL, 'o-1', '');"
      "PRAGMA user_version=3;");
  const auto at = FromStoredTime(StoredTime(Clock::now()));
  {
    Journal j(path_);
    EXPECT_TRUE(j.PumpClosures().empty());
    j.SavePumpClosure({11, false, at}, true);
    j.SavePumpClosure({12, false, at}, true);
    j.SavePumpClosure({12, true, at}, true);
    j.SavePumpClosure({13, true, at}, true);
    j.SavePumpClosure({13, true, at}, false);
  }
  Journal j(path_);
  const auto closed = j.PumpClosures();
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_EQ(closed[0].pump, 11);
  EXPECT_FALSE(closed[0].byEmergency);
  EXPECT_EQ(closed[0].at, at);
  EXPECT_EQ(closed[1].pump, 12);
  EXPECT_TRUE(closed[1].byEmergency);
  EXPECT_EQ(j.Grades().at(0).price, 165);
}

// Every start of the service takes a run number no earlier start had, also
// on a file of a version that did not count runs (it had one run at least).
TEST_F(JournalTest, EachStartTakesARunNumberAboveEveryEarlierOne) {
  struct Case {
    const char* what;
    const char* before;  // the file as it was; nullptr: none
    std::int64_t first;
  };
  const Case cases[] = {
      {"a new file", nullptr, 1},
      {"a file of the version before runs were counted",
       "CREATE TABLE grades (grade TEXT PRIMARY KEY, price INTEGER NOT NULL,"
       " pending_price INTEGER, pending_at INTEGER, reference TEXT NOT NULL DEFAULT '',"
       " pending_reference TEXT NOT NULL DEFAULT '');"
       "INSERT INTO grades (grade, price) VALUES ('95', 165);"
       "PRAGMA user_version=4;",
       2},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(path_.parent_path());
    if (c.before) WriteOldJournal(c.before);
    {
      Journal j(path_);
      EXPECT_EQ(j.BeginRun(Clock::now()), c.first) << c.what;
      if (c.before) {
        EXPECT_EQ(j.Grades().at(0).price, 165) << c.what;
      }
    }
    for (std::int64_t again = c.first + 1; again < c.first + 3; ++again) {
      Journal j(path_);  // opened again: migrated once only
      EXPECT_EQ(j.BeginRun(Clock::now()), again) << c.what;
    }
  }
}

TEST_F(JournalTest, AFolderThatCannotBeMadeIsAnError) {
  // The kernel does not let folders be made under /proc, not even by root, so the failure does not
  // depend on who runs the test.
  EXPECT_THROW(Journal("/proc/dartline/journal.db"), JournalError);
}

}  // namespace
}  // namespace dartline::service

namespace dartline::service {
namespace {

// Two processes opening a new journal at the same moment (the service
// starting while a tool reads it) both get it.
TEST_F(JournalTest, TwoProcessesOpenANewJournalAtOnce) {
  // The race is over creating the file, so each round uses a new name, and many rounds give the
  // overlap more chances to occur.
  for (int round = 0; round < 20; ++round) {
    const auto path = dir_ / (std::to_string(round) + "j.db");
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      char c;
      // Holds the child until the parent writes its byte, so both reach the open at about the same
      // time. The exit codes tell failures apart: 2 for the pipe, 1 for a JournalError. Leaving by
      // _exit keeps the child from running on into the rest of the suite.
      if (::read(go[0], &c, 1) != 1) ::_exit(2);
      try {
        Journal j(path);
        bool repeated = false;
        j.CreateSale(ASale(), Clock::now(), repeated);
      } catch (const JournalError&) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    ASSERT_EQ(::write(go[1], "x", 1), 1);
    bool ok = true;
    try {
      Journal j(path);
      bool repeated = false;
      j.CreateSale(ASale(), Clock::now(), repeated);
    } catch (const JournalError& e) {
      // Noted here and checked later, so that the child is still waited for and the pipe closed
      // when the parent's open fails.
      ok = false;
      ADD_FAILURE() << e.what();
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(go[0]);
    ::close(go[1]);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    // One sale from each process; neither has a key, so both must be stored.
    EXPECT_EQ(Journal(path).Sales(0, 10).size(), 2u);
  }
}

}  // namespace
}  // namespace dartline::service
