/*
 * Stores sales and their steps, grade prices, prices taken, pump closures and reservations as
 * SQLite rows, and turns the rows back into views. The constructor migrates the file and then
 * builds one set of statements, which the methods share under one mutex. A change to a sale takes
 * the next revision; creating a sale or recording a step also adds a step row and runs the hooks
 * before the commit. Sales are read through Row, which depends on the column order of
 * kSaleColumns. Unfinished adds to a sale what recovery needs about its commands.
 */
#include "journal.hpp"

#include "journal_file.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "store/schema.hpp"
#include "store/statement.hpp"
#include "store/transaction.hpp"

namespace dartline::service {
namespace {

// The last entry of kSteps carries this same number. A further migration step needs a higher one,
// and this constant raised with it.
constexpr int kSchemaVersion = 6;
// The first version that counts the service's runs (see journal_runs.cpp).
constexpr int kRunsCountedSince = 5;

// IF NOT EXISTS leaves a table of an older file as it is, so a column added here must also stand
// in kAddedColumns, or older files would lack it. idempotency_key may be null because UNIQUE in
// SQLite lets many nulls stand side by side, which is what sales without a key need. The partial
// index holds the rows with no outcome yet, so finding the unfinished sales does not slow down as
// ended ones pile up.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS sales (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  pump INTEGER NOT NULL,
  nozzle INTEGER NOT NULL,
  grade TEXT NOT NULL,
  price INTEGER NOT NULL,
  preset_kind INTEGER NOT NULL,
  preset INTEGER NOT NULL,
  step INTEGER NOT NULL,
  outcome TEXT NOT NULL DEFAULT '',
  reason TEXT NOT NULL DEFAULT '',
  volume INTEGER NOT NULL DEFAULT 0,
  amount INTEGER NOT NULL DEFAULT 0,
  total_before INTEGER,
  total_after INTEGER,
  requested_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  closed_at INTEGER,
  idempotency_key TEXT UNIQUE,
  line INTEGER NOT NULL DEFAULT 0,
  address INTEGER NOT NULL DEFAULT 0,
  nozzles INTEGER NOT NULL DEFAULT 0,
  prices TEXT NOT NULL DEFAULT '',
  command_sent INTEGER NOT NULL DEFAULT 0,
  authorize_sent INTEGER NOT NULL DEFAULT 0,
  sent_recorded_first INTEGER NOT NULL DEFAULT 0,
  locked_by TEXT NOT NULL DEFAULT '',
  closed_by TEXT NOT NULL DEFAULT '',
  payment_reference TEXT NOT NULL DEFAULT '',
  revision INTEGER NOT NULL DEFAULT 0,
  mode INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS sales_unfinished ON sales(outcome) WHERE outcome = '';
CREATE TABLE IF NOT EXISTS sale_steps (
  sale INTEGER NOT NULL REFERENCES sales(id),
  step INTEGER NOT NULL,
  volume INTEGER NOT NULL,
  amount INTEGER NOT NULL,
  total_before INTEGER,
  total_after INTEGER,
  reason TEXT NOT NULL,
  at INTEGER NOT NULL,
  command_sent INTEGER,
  authorize_sent INTEGER
);
CREATE INDEX IF NOT EXISTS sale_steps_sale ON sale_steps(sale);
CREATE TABLE IF NOT EXISTS grades (
  grade TEXT PRIMARY KEY,
  price INTEGER NOT NULL,
  pending_price INTEGER,
  pending_at INTEGER,
  reference TEXT NOT NULL DEFAULT '',
  pending_reference TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS prices_taken (
  pump INTEGER NOT NULL,
  nozzle INTEGER NOT NULL,
  grade TEXT NOT NULL,
  price INTEGER NOT NULL,
  at INTEGER NOT NULL,
  reference TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS runs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  started_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS price_changes (
  reference TEXT PRIMARY KEY,
  prices TEXT NOT NULL,
  effective_at INTEGER,
  recorded_at INTEGER NOT NULL,
  issued INTEGER
);
CREATE TABLE IF NOT EXISTS reservations (
  pump INTEGER PRIMARY KEY,
  till TEXT NOT NULL,
  until INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS pump_closures (
  pump INTEGER PRIMARY KEY,
  by_emergency INTEGER NOT NULL,
  at INTEGER NOT NULL
);
)sql";

// Columns added since the first version of the file: a journal written
// before them gains them, its rows kept, with the default for old rows.
// `then` runs once, when the column has just been added.
static_assert(kShownSteps[0].step == SaleStep::Requested &&
                  kShownSteps[1].step == SaleStep::Authorized,
              "the migration of sent_recorded_first names these steps by their stored numbers");
// Each entry here repeats a column of kSchema with the same type and default, so that new and
// migrated files agree. For sent_recorded_first the default of 0 marks old rows as doubtful, the
// update lifts the ones that can be relied on, and insertSale writes 1 for new sales. An
// unfinished sale at step 0 with one step row becomes 1; at step 0 with two rows, neither of them
// a step 1, it stays 0.
constexpr store::AddedColumn kAddedColumns[] = {
    {"grades", "reference", "TEXT NOT NULL DEFAULT ''"},
    {"grades", "pending_reference", "TEXT NOT NULL DEFAULT ''"},
    {"prices_taken", "reference", "TEXT NOT NULL DEFAULT ''"},
    {"price_changes", "issued", "INTEGER"},
    // A step stored by an earlier version says nothing of what had gone out.
    {"sale_steps", "command_sent", "INTEGER"},
    {"sale_steps", "authorize_sent", "INTEGER"},
    // Earlier versions stored command_sent and authorize_sent only after
    // sending. An unfinished sale of theirs still tells soundly what reached
    // the pump where it has only the step its request was stored with
    // (nothing had gone out), or where the pump reported authorized for it
    // (a step 1 row: the flags were stored true with it). Any other may have
    // sent anything.
    {"sales", "sent_recorded_first", "INTEGER NOT NULL DEFAULT 0",
     "UPDATE sales SET sent_recorded_first = 1 WHERE outcome = '' AND ("
     "(step = 0 AND (SELECT count(*) FROM sale_steps WHERE sale = sales.id) <= 1) OR "
     "EXISTS (SELECT 1 FROM sale_steps WHERE sale = sales.id AND step = 1))"},
    {"sales", "locked_by", "TEXT NOT NULL DEFAULT ''"},
    {"sales", "closed_by", "TEXT NOT NULL DEFAULT ''"},
    {"sales", "payment_reference", "TEXT NOT NULL DEFAULT ''"},
    // An earlier version's sales changed last in the order they were made.
    {"sales", "revision", "INTEGER NOT NULL DEFAULT 0", "UPDATE sales SET revision = id"},
    {"sales", "mode", "INTEGER NOT NULL DEFAULT 0"},
};

constexpr const char* kSaleColumns =
    "id, pump, nozzle, grade, price, preset_kind, preset, step, outcome, reason, volume, amount, "
    "total_before, total_after, requested_at, updated_at, closed_at, idempotency_key, line, "
    "address, nozzles, prices, command_sent, authorize_sent, sent_recorded_first, locked_by, "
    "closed_by, payment_reference, revision, mode";

// A sale's step as stored: its number among the steps a sale shows, so a
// failed, recovered or closed sale is told apart from its engine step.
int StoredStep(const SaleView& v) {
  // The number is a position in kShownSteps and is kept in files, so the entries there must not be
  // reordered.
  return static_cast<int>(ShownStepOf(v));
}
// The way back from StoredStep to the engine's step. Several shown steps may give the same engine
// step, so the two are not exact inverses.
SaleStep StepStored(std::int64_t stored) {
  // A number outside the table stops the read with an error instead of becoming some other step.
  if (stored < 0 || static_cast<std::size_t>(stored) >= kShownSteps.size())
    throw JournalError("journal: no sale step numbered " + std::to_string(stored));
  return kShownSteps.at(static_cast<std::size_t>(stored)).step;
}

// Prices as stored: "165,179,155".
std::string PricesText(const std::vector<std::int64_t>& prices) {
  std::string out;
  for (auto p : prices) {
    // The test for a separator can look at `out` itself, since each price adds at least one digit.
    // An empty list gives an empty text, which PricesOf turns back into an empty list.
    if (!out.empty()) out += ',';
    out += std::to_string(p);
  }
  return out;
}
std::vector<std::int64_t> PricesOf(const std::string& text) {
  std::vector<std::int64_t> out;
  std::size_t at = 0;
  while (at < text.size()) {
    // Without a further comma find gives npos, and min turns that into the end of the text. For
    // "165,179,155" the commas are at 3 and 7, so the pieces start at 0, 4 and 8; the last ends at
    // 11, `at` becomes 12 and the loop stops.
    const std::size_t comma = std::min(text.find(',', at), text.size());
    out.push_back(std::strtoll(text.substr(at, comma - at).c_str(), nullptr, 10));
    at = comma + 1;
  }
  return out;
}

// A file of a version that did not count its runs has had one at least,
// whose events were numbered from 1: one row stands for them all (at no
// known time), so that the next run's numbers lie above theirs.
void CountEarlierRuns(store::Connection& db, int from) {
  // Nothing is added when `from` is 0 or when the table already holds a run, so a second pass over
  // the same file would not count the earlier runs twice.
  if (from > 0 && store::ReadInteger(db, "SELECT count(*) FROM runs", "counting the runs") == 0)
    db.Exec("INSERT INTO runs (started_at) VALUES (0)", "counting an earlier run");
}

// The index names a column that older files gain through kAddedColumns. In kSchema it would meet a
// sales table that may not have that column yet, so it is a step of its own. It serves
// max(revision) when the journal opens and the ordered read of SalesChangedAfter.
void IndexRevisions(store::Connection& db, int) {
  db.Exec("CREATE INDEX IF NOT EXISTS sales_revision ON sales(revision)", "indexing revisions");
}

// Pairs each step with the schema version that brought it in, in rising order.
const store::Migration kSteps[] = {
    {kRunsCountedSince, CountEarlierRuns},
    {kSchemaVersion, IndexRevisions},
};

const store::Schema kJournalSchema{
    .tables = kSchema, .columns = kAddedColumns, .steps = kSteps, .version = kSchemaVersion};

// A change's prices as stored: "95=172,diesel=160".
std::string ChangeText(const std::vector<GradeView>& grades) {
  // Takes the pending price where there is one and the current price otherwise: 95 at 165 with 172
  // pending gives "95=172", diesel at 160 with nothing pending gives "diesel=160".
  std::string out;
  for (const auto& g : grades) {
    if (!out.empty()) out += ',';
    out += g.grade + "=" + std::to_string(g.pendingPrice.value_or(g.price));
  }
  return out;
}

}  // namespace

// The journal's SQL, built once for each connection. Every statement is a single shared object
// with its bindings and its place in the result, so it may be used only while mutex_ is held.
// Values are bound in the order of the question marks, and a change to the SQL needs the same
// change in the chain of calls that binds it. In updateSale a null bound inside coalesce keeps the
// stored value; in insertStep ?1 stands twice, so the sale's id is bound once and serves both
// places.
struct Journal::Statements {
  explicit Statements(store::Connection& db)
      : insertSale(
            db,
            "INSERT INTO sales (pump, nozzle, grade, price, preset_kind, preset, step, "
            "requested_at, updated_at, idempotency_key, line, address, nozzles, prices, "
            "sent_recorded_first, revision, mode) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,1,?,?)",
            "storing a new sale"),
        updateSale(db,
                   "UPDATE sales SET step=?, outcome=?, reason=?, volume=?, amount=?, "
                   "total_before=?, total_after=?, updated_at=?, closed_at=?, "
                   "prices=coalesce(?, prices), command_sent=coalesce(?, command_sent), "
                   "authorize_sent=coalesce(?, authorize_sent), closed_by=coalesce(?, closed_by), "
                   "payment_reference=coalesce(?, payment_reference), revision=? WHERE id=?",
                   "storing a sale's step"),
        // What had been sent is the sale row's, as this transaction left it.
        insertStep(db,
                   "INSERT INTO sale_steps (sale, step, volume, amount, total_before, "
                   "total_after, reason, at, command_sent, authorize_sent) "
                   "SELECT ?1,?2,?3,?4,?5,?6,?7,?8, command_sent, authorize_sent "
                   "FROM sales WHERE id=?1",
                   "storing a step's row"),
        saleById(db, std::string("SELECT ") + kSaleColumns + " FROM sales WHERE id=?",
                 "reading a sale"),
        saleByKey(db, std::string("SELECT ") + kSaleColumns + " FROM sales WHERE idempotency_key=?",
                  "reading a sale by its key"),
        salesAfter(
            db,
            std::string("SELECT ") + kSaleColumns + " FROM sales WHERE id>? ORDER BY id LIMIT ?",
            "reading sales"),
        unfinished(
            db, std::string("SELECT ") + kSaleColumns + " FROM sales WHERE outcome='' ORDER BY id",
            "reading the unfinished sales"),
        unpaid(db,
               std::string("SELECT ") + kSaleColumns +
                   " FROM sales WHERE outcome<>'' AND closed_at IS NULL AND volume>0 "
                   "ORDER BY id",
               "reading the unpaid sales"),
        steps(db, "SELECT step FROM sale_steps WHERE sale=? ORDER BY rowid",
              "reading a sale's steps"),
        lockSale(db, "UPDATE sales SET locked_by=?, revision=? WHERE id=?",
                 "storing a sale's lock"),
        lastRevision(db, "SELECT coalesce(max(revision), 0) FROM sales",
                     "reading the journal's revision"),
        changedAfter(db,
                     std::string("SELECT ") + kSaleColumns +
                         " FROM sales WHERE revision>? ORDER BY revision LIMIT ?",
                     "reading changed sales"),
        saveGrade(db,
                  "INSERT INTO grades (grade, price, pending_price, pending_at, reference, "
                  "pending_reference) VALUES (?,?,?,?,?,?) "
                  "ON CONFLICT(grade) DO UPDATE SET price=excluded.price, "
                  "pending_price=excluded.pending_price, pending_at=excluded.pending_at, "
                  "reference=excluded.reference, pending_reference=excluded.pending_reference",
                  "storing a grade's price"),
        grades(db,
               "SELECT grade, price, pending_price, pending_at, reference, pending_reference "
               "FROM grades ORDER BY grade",
               "reading the grades"),
        recordChange(db,
                     "INSERT INTO price_changes (reference, prices, effective_at, recorded_at, "
                     "issued) VALUES (?,?,?,?,?) ON CONFLICT(reference) DO NOTHING",
                     "storing a price change"),
        changeApplied(db, "SELECT 1 FROM price_changes WHERE reference=?",
                      "looking up a price change"),
        changeIssued(db, "SELECT issued FROM price_changes WHERE reference=?",
                     "reading a price change's issue time"),
        priceTaken(db,
                   "INSERT INTO prices_taken (pump, nozzle, grade, price, at, reference) "
                   "VALUES (?,?,?,?,?,?)",
                   "storing a price a pump took"),
        pricesTaken(db,
                    "SELECT pump, nozzle, grade, price, at, reference FROM prices_taken "
                    "WHERE pump=? ORDER BY rowid",
                    "reading the prices a pump took"),
        closePump(db,
                  "INSERT INTO pump_closures (pump, by_emergency, at) VALUES (?,?,?) "
                  "ON CONFLICT(pump) DO UPDATE SET by_emergency=excluded.by_emergency, "
                  "at=excluded.at",
                  "storing a pump's closure"),
        openPump(db, "DELETE FROM pump_closures WHERE pump=?", "forgetting a pump's closure"),
        closures(db, "SELECT pump, by_emergency, at FROM pump_closures ORDER BY pump",
                 "reading the closed pumps"),
        reserve(db,
                "INSERT INTO reservations (pump, till, until) VALUES (?,?,?) "
                "ON CONFLICT(pump) DO UPDATE SET till=excluded.till, until=excluded.until",
                "storing a reservation"),
        unreserve(db, "DELETE FROM reservations WHERE pump=?", "forgetting a reservation"),
        reservations(db, "SELECT pump, till, until FROM reservations ORDER BY pump",
                     "reading the reservations") {}
  using Stmt = store::Statement;
  // Members are initialised in the order declared here, whatever the constructor's list says, so
  // keep the two in step.
  Stmt insertSale, updateSale, insertStep, saleById, saleByKey, salesAfter, unfinished, unpaid,
      steps;
  Stmt lockSale, lastRevision, changedAfter;
  Stmt saveGrade, grades, recordChange, changeApplied, changeIssued, priceTaken, pricesTaken;
  Stmt closePump, openPump, closures, reserve, unreserve, reservations;
};

// Cuts off what is finer than a microsecond: 1.2345678 seconds after the epoch is stored as
// 1234567 and reads back as 1.234567 seconds. A time that must equal its stored form later has to
// make this round trip first, as CreateSale and Close do.
std::int64_t StoredTime(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}
Clock::time_point FromStoredTime(std::int64_t us) {
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(us)));
}

// Opens in a fixed order: the folder, the check of the file, the connection, the migration, the
// statements, and last the revision. The statements name columns that an older file has only after
// Migrate.
Journal::Journal(const std::filesystem::path& path, const char* vfs) {
  std::error_code ec;
  // The error code is not looked at here; if the folder could not be made, opening the file in it
  // fails below and reports the path.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  // Comes before the connection, so the check sees the file before SQLite opens it here.
  RefuseDamagedJournal(path);
  store::OpenOptions options;
  options.serialized = true;
  options.vfs = vfs;
  try {
    db_ = std::make_unique<store::Connection>(path.string(), options);
    // SQLite keeps this setting per connection and not in the file, so it is set at each opening.
    // Without it the reference from sale_steps to sales may go unenforced.
    db_->Exec("PRAGMA foreign_keys=ON", "turning on foreign keys");
    store::Migrate(*db_, kJournalSchema);
    st_ = std::make_unique<Statements>(*db_);
    // Numbering goes on from the highest revision in the file: with 41 stored, the next change
    // gets 42. A file without sales starts from 0. Starting lower would hide new changes from a
    // reader that already asked for those after 41.
    auto& last = st_->lastRevision.Use();
    if (last.Row()) revision_ = last.IntAt(0);
    last.Reset();
  } catch (const JournalError& e) {
    // The statements were built on the connection, so they go first. The new error keeps the code
    // of the old one, so a caller can still tell the causes apart.
    st_.reset();
    db_.reset();
    throw JournalError("cannot open the journal " + path.string() + ": " + e.what(), e.code());
  }
}

// Defined here, where Statements is complete, because the header only declares it and unique_ptr
// needs the full type to delete it. The members go in reverse order of declaration: the statements
// before the connection.
Journal::~Journal() = default;

// Takes the same mutex as the writes, so a hook is never added in the middle of a record. It gets
// the records written after this call, not those stored before.
void Journal::AddHook(Hook hook) {
  std::lock_guard lock(mutex_);
  hooks_.push_back(std::move(hook));
}

// Called with mutex_ held and a transaction open. The mutex is not recursive, so a hook must work
// through the connection it is given; a call back into the journal would lock up. Hooks run in the
// order they were added, and each sees the rows the earlier ones wrote.
void Journal::RunHooks(const JournalRecord& record) {
  for (auto& hook : hooks_) hook(*db_, record);
}

// Expects a row selected with kSaleColumns. Positions 18 to 24 are passed over because SaleView
// has no place for them; Unfinished reads them itself.
SaleView Journal::Row(const store::Statement& s) const {
  SaleView v;
  v.id = s.IntAt(0);
  v.pump = static_cast<int>(s.IntAt(1));
  v.nozzle = static_cast<int>(s.IntAt(2));
  v.grade = s.TextAt(3);
  v.price = s.IntAt(4);
  v.preset.kind = static_cast<PresetKind>(static_cast<int>(s.IntAt(5)));
  v.preset.value = s.IntAt(6);
  // Throws for a step number that is not in kShownSteps, so one such row fails the whole read it
  // is part of.
  v.step = StepStored(s.IntAt(7));
  v.outcome = OutcomeNamed(s.TextAt(8));
  v.reason = s.TextAt(9);
  v.volume = s.IntAt(10);
  v.amount = s.IntAt(11);
  v.totalBefore = s.OptAt(12);
  v.totalAfter = s.OptAt(13);
  v.requestedAt = FromStoredTime(s.IntAt(14));
  v.updatedAt = FromStoredTime(s.IntAt(15));
  // A null closed_at leaves closedAt without a value, which is how Close and Lock tell that a sale
  // is still open.
  if (auto c = s.OptAt(16)) v.closedAt = FromStoredTime(*c);
  v.idempotencyKey = s.TextAt(17);
  v.lockedBy = s.TextAt(25);
  v.closedBy = s.TextAt(26);
  v.paymentReference = s.TextAt(27);
  v.revision = s.IntAt(28);
  // Anything other than 1 reads as Postpay, which matches the column's default of 0 for sales
  // stored before it existed.
  v.mode = static_cast<int>(s.IntAt(29)) == 1 ? PaymentMode::Prepay : PaymentMode::Postpay;
  return v;
}

SaleView Journal::CreateSale(const NewSale& n, Clock::time_point at, bool& repeated) {
  std::lock_guard lock(mutex_);
  repeated = false;
  // The key is looked up under the same lock as the insert below, so two calls with one key cannot
  // both find it missing. A repeated request writes nothing, takes no revision and runs no hook.
  if (!n.idempotencyKey.empty()) {
    auto& q = st_->saleByKey.Use().Text(n.idempotencyKey);
    if (q.Row()) {
      SaleView existing = Row(q);
      // The row has been copied into `existing`, so the read can be ended before returning.
      q.Reset();
      repeated = true;
      return existing;
    }
  }
  // Ties the sale's row, its first step and the hooks' own writes together. A throw anywhere
  // before Commit leaves none of them, though the revision already taken is not given back and
  // leaves a gap in the numbers.
  store::Transaction tx(*db_);
  st_->insertSale.Use()
      .Int(n.pump)
      .Int(n.nozzle)
      .Text(n.grade)
      .Int(n.price)
      .Int(static_cast<int>(n.preset.kind))
      .Int(n.preset.value)
      .Int(StoredStep(SaleView{}))
      .Int(StoredTime(at))
      .Int(StoredTime(at))
      .TextOrNull(n.idempotencyKey)
      .Int(n.line)
      .Int(n.address)
      .Int(n.nozzles)
      .Text(PricesText(n.prices))
      .Int(++revision_)
      .Int(n.mode == PaymentMode::Prepay ? 1 : 0)
      .Run();
  SaleView v;
  // Must be read before the step is inserted, since that insert gives SQLite a newer last row id.
  v.id = db_->LastInsertId();
  v.pump = n.pump;
  v.nozzle = n.nozzle;
  v.grade = n.grade;
  v.price = n.price;
  v.preset = n.preset;
  v.step = SaleStep::Requested;
  // Goes through the stored form, so that the view returned here has the same times as one read
  // from the file later.
  v.requestedAt = v.updatedAt = FromStoredTime(StoredTime(at));
  v.idempotencyKey = n.idempotencyKey;
  v.revision = revision_;
  v.mode = n.mode;
  // Copies the two sent flags from the sale's row, so that row has to exist first. Both are 0 for
  // a new sale, as its insert leaves them at their default.
  st_->insertStep.Use()
      .Int(v.id)
      .Int(StoredStep(v))
      .Int(0)
      .Int(0)
      .Opt(std::nullopt)
      .Opt(std::nullopt)
      .Text("")
      .Int(StoredTime(at))
      .Run();
  RunHooks(v);
  tx.Commit();
  return v;
}

// Passes the progress and no closing, so the columns that tell who closed the sale keep what they
// hold.
std::int64_t Journal::Record(const SaleView& v, const SaleProgress& progress) {
  std::lock_guard lock(mutex_);
  return RecordLocked(v, &progress, nullptr);
}

// The shared write of Record and Close. The caller holds mutex_; a null `progress` or `closing`
// means that its columns stay as they are. The lock's holder is not among the columns written, so
// a step recorded from an older view cannot undo a lock taken since.
std::int64_t Journal::RecordLocked(const SaleView& v, const SaleProgress* progress,
                                   const SaleClosing* closing) {
  store::Transaction tx(*db_);
  st_->updateSale.Use()
      .Int(StoredStep(v))
      .Text(std::string(OutcomeName(v.outcome)))
      .Text(v.reason)
      .Int(v.volume)
      .Int(v.amount)
      .Opt(v.totalBefore)
      .Opt(v.totalAfter)
      .Int(StoredTime(v.updatedAt))
      .Opt(v.closedAt ? std::optional<std::int64_t>(StoredTime(*v.closedAt)) : std::nullopt);
  // Of the progress just the prices and the two flags are stored. Line, address and nozzles stay
  // as CreateSale wrote them. These binds continue the chain begun above, so each branch must fill
  // exactly three places.
  if (progress) {
    st_->updateSale.Text(PricesText(progress->prices))
        .Int(progress->commandSent)
        .Int(progress->authorizeSent);
  } else {
    // Three nulls, which coalesce replaces by the stored prices and flags.
    st_->updateSale.TextOrNull("").Opt(std::nullopt).Opt(std::nullopt);
  }
  if (closing)
    st_->updateSale.Text(closing->till).Text(closing->reference);
  else
    st_->updateSale.TextOrNull("").TextOrNull("");
  st_->updateSale.Int(++revision_).Int(v.id).Run();
  // Checked right after the update, because the next insert would change the count. For an id that
  // is not stored, the throw ends the transaction before a step row or a hook is reached.
  if (db_->Changes() != 1) throw JournalError("journal: no sale " + std::to_string(v.id));
  // Follows the update because it copies command_sent and authorize_sent from the sale's row: a
  // step that has just set a flag is then stored with the flag set.
  st_->insertStep.Use()
      .Int(v.id)
      .Int(StoredStep(v))
      .Int(v.volume)
      .Int(v.amount)
      .Opt(v.totalBefore)
      .Opt(v.totalAfter)
      .Text(v.reason)
      .Int(StoredTime(v.updatedAt))
      .Run();
  // The caller's view still has the old revision and no closing till, so the hooks get a copy that
  // agrees with the row just written.
  SaleView told = v;
  told.revision = revision_;
  if (closing) {
    told.closedBy = closing->till;
    told.paymentReference = closing->reference;
  }
  RunHooks(told);
  tx.Commit();
  return revision_;
}

// Reads, decides and writes under one lock, so two tills closing the same sale cannot both
// succeed. For an unknown id `sale` is left untouched; for a refusal it holds the sale as stored.
CloseOutcome Journal::Close(SaleId id, const SaleClosing& by, Clock::time_point at,
                            SaleView& sale) {
  std::lock_guard lock(mutex_);
  auto& q = st_->saleById.Use().Int(id);
  if (!q.Row()) return CloseOutcome::Unknown;
  SaleView v = Row(q);
  q.Reset();
  sale = v;
  // Comes before the other tests, so that a till repeating its own request hears Again. If till A
  // closed the sale, A gets Again and B gets ClosedByOther, and neither call writes anything.
  if (v.closedAt) return v.closedBy == by.till ? CloseOutcome::Again : CloseOutcome::ClosedByOther;
  if (v.outcome == SaleOutcome::Running) return CloseOutcome::Running;
  // A lock is not required for closing; it only keeps the other tills out.
  if (!v.lockedBy.empty() && v.lockedBy != by.till) return CloseOutcome::Locked;
  v.closedAt = v.updatedAt = FromStoredTime(StoredTime(at));
  v.step = SaleStep::Closed;
  // RecordLocked and not Record, which would try to take mutex_ a second time. The null progress
  // keeps the prices and sent flags as the engine last stored them.
  v.revision = RecordLocked(v, nullptr, &by);
  // RecordLocked filled these two in its own copy only, so they are set again for the caller's
  // view.
  v.closedBy = by.till;
  v.paymentReference = by.reference;
  sale = v;
  return CloseOutcome::Closed;
}

// Another till's lock refuses both locking and unlocking. A change here raises the revision, so
// SalesChangedAfter reports it, but it adds no step row, leaves updated_at alone and runs no hook.
LockOutcome Journal::Lock(SaleId id, const std::string& till, bool lock, SaleView& sale) {
  std::lock_guard guard(mutex_);
  auto& q = st_->saleById.Use().Int(id);
  if (!q.Row()) return LockOutcome::Unknown;
  SaleView v = Row(q);
  q.Reset();
  sale = v;
  if (!v.lockedBy.empty() && v.lockedBy != till) return LockOutcome::LockedByOther;
  // Only taking a lock is refused on a closed sale; the till that holds one can still release it
  // after closing.
  if (lock && v.closedAt) return LockOutcome::Closed;
  const std::string next = lock ? till : "";
  // Nothing to change: the till already holds the lock, or an unlocked sale is being unlocked.
  // Returning here keeps the revision still, so repeated requests do not show up as changes.
  if (next == v.lockedBy) return LockOutcome::Done;
  st_->lockSale.Use().Text(next).Int(++revision_).Int(id).Run();
  sale.lockedBy = next;
  sale.revision = revision_;
  return LockOutcome::Done;
}

// A sale has one revision, its latest, so it appears once however often it changed. If sales 1, 2
// and 3 have revisions 1, 2 and 3 and sale 1 is then locked, it moves to 4, and asking after 2
// gives sale 3 and then sale 1. To read on, pass the revision of the last sale received.
std::vector<SaleView> Journal::SalesChangedAfter(std::int64_t revision, std::size_t limit) const {
  std::lock_guard lock(mutex_);
  std::vector<SaleView> out;
  auto& q = st_->changedAfter.Use().Int(revision).Int(static_cast<std::int64_t>(limit));
  while (q.Row()) out.push_back(Row(q));
  return out;
}

std::optional<SaleView> Journal::Sale(SaleId id) const {
  std::lock_guard lock(mutex_);
  auto& q = st_->saleById.Use().Int(id);
  if (!q.Row()) return std::nullopt;
  SaleView v = Row(q);
  // Ends the read once the row is copied, so that no open result outlasts the call.
  q.Reset();
  return v;
}

// Pages by id: pass the last id received to get the next ones, or 0 to start at the first.
// AUTOINCREMENT does not hand out an id twice, so the pages do not shift.
std::vector<SaleView> Journal::Sales(SaleId after, std::size_t limit) const {
  std::lock_guard lock(mutex_);
  std::vector<SaleView> out;
  auto& q = st_->salesAfter.Use().Int(after).Int(static_cast<std::int64_t>(limit));
  while (q.Row()) out.push_back(Row(q));
  return out;
}

// A sale that ended with a volume of 0 is not listed, although it has no closing time either.
std::vector<SaleView> Journal::Unpaid() const {
  std::lock_guard lock(mutex_);
  std::vector<SaleView> out;
  auto& q = st_->unpaid.Use();
  while (q.Row()) out.push_back(Row(q));
  return out;
}

// Selects by the empty outcome, the same condition as the partial index in kSchema.
std::vector<UnfinishedSale> Journal::Unfinished() const {
  std::lock_guard lock(mutex_);
  std::vector<UnfinishedSale> out;
  auto& q = st_->unfinished.Use();
  while (q.Row()) {
    const auto& s = q;
    UnfinishedSale u{Row(s), {}};
    // Positions 18 to 24 of kSaleColumns, which Row leaves out.
    u.progress.line = static_cast<int>(s.IntAt(18));
    u.progress.address = static_cast<int>(s.IntAt(19));
    u.progress.nozzles = static_cast<int>(s.IntAt(20));
    u.progress.prices = PricesOf(s.TextAt(21));
    u.progress.commandSent = static_cast<int>(s.IntAt(22)) != 0;
    u.progress.authorizeSent = static_cast<int>(s.IntAt(23)) != 0;
    // Comes from sent_recorded_first: 1 for sales made by CreateSale, and for migrated ones
    // whatever the update in kAddedColumns decided.
    u.progress.sentKnown = static_cast<int>(s.IntAt(24)) != 0;
    out.push_back(std::move(u));
  }
  return out;
}

// A sale whose key is stored as null is not found by any text, since SQL's equality is not true of
// null.
std::optional<SaleView> Journal::SaleByKey(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto& q = st_->saleByKey.Use().Text(key);
  if (!q.Row()) return std::nullopt;
  SaleView v = Row(q);
  q.Reset();
  return v;
}

// Row ids grow with each insert, so this order is the order of recording. A step recorded twice is
// listed twice, and an unknown sale gives an empty list.
std::vector<SaleStep> Journal::Steps(SaleId id) const {
  std::lock_guard lock(mutex_);
  std::vector<SaleStep> out;
  auto& q = st_->steps.Use().Int(id);
  while (q.Row()) out.push_back(StepStored(q.IntAt(0)));
  return out;
}

// Takes the path of SaveGrades as a list of one, so the grade's row and the hooks share a
// transaction here too.
void Journal::SaveGrade(const GradeView& g) {
  SaveGrades({g}, "", Clock::now());
}

bool Journal::SaveGrades(const std::vector<GradeView>& grades, const std::string& reference,
                         Clock::time_point at, std::optional<Clock::time_point> issued) {
  // The lock and the transaction cover both the remembered change and its prices, so a reference
  // cannot be stored without the grades that belong to it.
  std::lock_guard lock(mutex_);
  store::Transaction tx(*db_);
  if (!reference.empty()) {
    auto& record = st_->recordChange.Use().Text(reference).Text(ChangeText(grades));
    const GradeView* first = grades.empty() ? nullptr : &grades.front();
    // The change is stored with one effective time, taken from the first grade, so the grades of a
    // change are expected to share it. An empty list, or a first grade with nothing pending,
    // stores null.
    if (first && first->pendingAt)
      record.Int(StoredTime(*first->pendingAt));
    else
      record.Opt(std::nullopt);
    record.Int(StoredTime(at))
        .Opt(issued ? std::optional<std::int64_t>(StoredTime(*issued)) : std::nullopt)
        .Run();
    // A known reference makes the insert do nothing and the count 0. The test stands before the
    // grades are saved, since their inserts would set a new count.
    if (db_->Changes() == 0) return false;  // applied before: rolled back, untouched
  }
  // The hooks run once for each grade, right after its row. If the hook for the third grade
  // throws, the first two and the remembered change are undone with it.
  for (const auto& g : grades) {
    st_->saveGrade.Use()
        .Text(g.grade)
        .Int(g.price)
        .Opt(g.pendingPrice)
        .Opt(g.pendingAt ? std::optional<std::int64_t>(StoredTime(*g.pendingAt)) : std::nullopt)
        .Text(g.reference)
        .Text(g.pendingReference)
        .Run();
    RunHooks(g);
  }
  tx.Commit();
  return true;
}

bool Journal::PriceChangeApplied(const std::string& reference) const {
  std::lock_guard lock(mutex_);
  auto& q = st_->changeApplied.Use().Text(reference);
  const bool found = q.Row();
  // Ends the read when a row was found; just its existence matters, not its content.
  if (found) q.Reset();
  return found;
}

// No value comes back both for an unknown reference and for a change stored without an issue time.
// PriceChangeApplied tells the two apart.
std::optional<Clock::time_point> Journal::IssuedOf(const std::string& reference) const {
  std::lock_guard lock(mutex_);
  auto& q = st_->changeIssued.Use().Text(reference);
  std::optional<Clock::time_point> issued;
  if (q.Row()) {
    if (!q.IsNull(0)) issued = FromStoredTime(q.IntAt(0));
    q.Reset();
  }
  return issued;
}

std::vector<GradeView> Journal::Grades() const {
  std::lock_guard lock(mutex_);
  std::vector<GradeView> out;
  auto& q = st_->grades.Use();
  while (q.Row()) {
    GradeView g;
    g.grade = q.TextAt(0);
    g.price = q.IntAt(1);
    g.pendingPrice = q.OptAt(2);
    // A null time leaves pendingAt without a value, as OptAt does for the pending price above.
    if (auto at = q.OptAt(3)) g.pendingAt = FromStoredTime(*at);
    g.reference = q.TextAt(4);
    g.pendingReference = q.TextAt(5);
    out.push_back(std::move(g));
  }
  return out;
}

// Adds a row each time instead of replacing one, so the table keeps the history of a nozzle's
// prices. The hooks run in the same transaction.
void Journal::RecordPriceTaken(const PumpPriceTaken& t) {
  std::lock_guard lock(mutex_);
  store::Transaction tx(*db_);
  st_->priceTaken.Use()
      .Int(t.pump)
      .Int(t.nozzle)
      .Text(t.grade)
      .Int(t.price)
      .Int(StoredTime(t.at))
      .Text(t.reference)
      .Run();
  RunHooks(t);
  tx.Commit();
}

// Oldest first, by order of storing and not by `at`. The latest price of a nozzle is therefore its
// last entry in the list.
std::vector<PumpPriceTaken> Journal::PricesTaken(int pump) const {
  std::lock_guard lock(mutex_);
  std::vector<PumpPriceTaken> out;
  auto& q = st_->pricesTaken.Use().Int(pump);
  while (q.Row()) {
    PumpPriceTaken t;
    t.pump = static_cast<int>(q.IntAt(0));
    t.nozzle = static_cast<int>(q.IntAt(1));
    t.grade = q.TextAt(2);
    t.price = q.IntAt(3);
    t.at = FromStoredTime(q.IntAt(4));
    t.reference = q.TextAt(5);
    out.push_back(std::move(t));
  }
  return out;
}

// One statement, which SQLite commits by itself, so no Transaction is opened; no hook runs for it.
// Opening uses the pump's number alone, and opening a pump that has no closure stored deletes
// nothing and is no error.
void Journal::SavePumpClosure(const PumpClosure& closure, bool closed) {
  std::lock_guard lock(mutex_);
  if (closed)
    st_->closePump.Use()
        .Int(closure.pump)
        .Int(closure.byEmergency ? 1 : 0)
        .Int(StoredTime(closure.at))
        .Run();
  else
    st_->openPump.Use().Int(closure.pump).Run();
}

// Works like SavePumpClosure. The pump is the table's key, so it has one reservation at most, and
// a release does not compare the till with the one stored.
void Journal::SaveReservation(const Reservation& reservation, bool reserved) {
  std::lock_guard lock(mutex_);
  if (reserved)
    st_->reserve.Use()
        .Int(reservation.pump)
        .Text(reservation.till)
        .Int(StoredTime(reservation.until))
        .Run();
  else
    st_->unreserve.Use().Int(reservation.pump).Run();
}

// Gives back what is stored, including reservations whose time has passed: the query does not look
// at `until`, so the caller compares it with the present time.
std::vector<Reservation> Journal::Reservations() const {
  std::lock_guard lock(mutex_);
  std::vector<Reservation> out;
  auto& q = st_->reservations.Use();
  while (q.Row())
    out.push_back({static_cast<int>(q.IntAt(0)), q.TextAt(1), FromStoredTime(q.IntAt(2))});
  return out;
}

// One entry for each closed pump, in order of pump number. A pump missing from the list has no
// closure stored.
std::vector<PumpClosure> Journal::PumpClosures() const {
  std::lock_guard lock(mutex_);
  std::vector<PumpClosure> out;
  auto& q = st_->closures.Use();
  while (q.Row())
    out.push_back({static_cast<int>(q.IntAt(0)), static_cast<int>(q.IntAt(1)) != 0,
                   FromStoredTime(q.IntAt(2))});
  return out;
}

}  // namespace dartline::service
