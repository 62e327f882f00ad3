/*
 * Files each station message in SQLite within one transaction and tells whether it was new, a
 * repeat or a conflict. The row in `received` for a station and sequence number, with a digest of
 * the payload, decides first whether a message goes on to its own table. Sales get a second check
 * on the sale id, since several messages may carry versions of one sale. The member statements are
 * prepared once and reused, so each has to be reset after use and calls must not overlap.
 */
#include "merged_journal.hpp"

#include <sqlite3.h>

#include <string_view>

namespace dartline::collect {
namespace {

using namespace uplink;

// `received` is created without its digest column, which WithSchema() adds for new and old files
// alike. The inserts into `sales`, `price_refusals`, `health`, `conflicts` and `orders_sent` bind
// by position, so the column order here must match them.
const char* kSchema =
    "CREATE TABLE IF NOT EXISTS received ("
    " station TEXT NOT NULL, seq INTEGER NOT NULL, received_at TEXT NOT NULL,"
    " PRIMARY KEY (station, seq));"
    "CREATE TABLE IF NOT EXISTS sales ("
    " station TEXT NOT NULL, sale INTEGER NOT NULL, seq INTEGER NOT NULL,"
    " pump INTEGER NOT NULL, nozzle INTEGER NOT NULL, grade TEXT NOT NULL,"
    " price INTEGER NOT NULL, volume INTEGER NOT NULL, amount INTEGER NOT NULL,"
    " total_before INTEGER, total_after INTEGER, outcome TEXT NOT NULL, reason TEXT NOT NULL,"
    " requested_at TEXT NOT NULL, finished_at TEXT NOT NULL,"
    " PRIMARY KEY (station, sale));"
    "CREATE TABLE IF NOT EXISTS price_takes ("
    " station TEXT NOT NULL, seq INTEGER NOT NULL, pump INTEGER NOT NULL, nozzle INTEGER NOT NULL,"
    " grade TEXT NOT NULL, price INTEGER NOT NULL, taken_at TEXT NOT NULL,"
    " order_id TEXT NOT NULL DEFAULT '', PRIMARY KEY (station, seq));"
    "CREATE TABLE IF NOT EXISTS price_refusals ("
    " station TEXT NOT NULL, seq INTEGER NOT NULL, order_id TEXT NOT NULL, reason TEXT NOT NULL,"
    " at TEXT NOT NULL, PRIMARY KEY (station, seq));"
    "CREATE TABLE IF NOT EXISTS health ("
    " station TEXT NOT NULL, seq INTEGER NOT NULL, kind TEXT NOT NULL, id INTEGER NOT NULL,"
    " up INTEGER NOT NULL, state TEXT NOT NULL, at TEXT NOT NULL, PRIMARY KEY (station, seq));"
    "CREATE TABLE IF NOT EXISTS conflicts ("
    " station TEXT NOT NULL, seq INTEGER NOT NULL, digest INTEGER NOT NULL,"
    " received_at TEXT NOT NULL, why TEXT NOT NULL, payload TEXT NOT NULL,"
    " PRIMARY KEY (station, seq, digest));"
    "CREATE TABLE IF NOT EXISTS orders_sent ("
    " order_id TEXT PRIMARY KEY, station TEXT NOT NULL, sent_at TEXT NOT NULL,"
    " payload TEXT NOT NULL);";

// FNV-1a: a stable digest of a message's bytes, the same in every build.
std::int64_t Digest(std::string_view bytes) {
  std::uint64_t h = 14695981039346656037ull;
  for (const unsigned char c : bytes) {
    // XOR comes before the multiplication, as FNV-1a requires, and the product wraps modulo 2^64.
    // A change to this function would make messages already held look like conflicts when they are
    // sent again.
    h ^= c;
    h *= 1099511628211ull;
  }
  // SQLite integers are signed 64-bit, so the same bits are stored as a signed value.
  return static_cast<std::int64_t>(h);
}

bool HasColumn(sqlite3* db, const char* table, std::string_view column) {
  Statement q(db, (std::string("PRAGMA table_info(") + table + ")").c_str());
  while (q.Step())
    if (q.Text(1) == column) return true;
  return false;
}

// The schema exists before statements on it are prepared. A journal from
// before price takes named their order, or before messages were digested,
// gains the column, its rows kept.
const std::string& WithSchema(const std::string& path) {
  Database db(path);
  db.Exec(kSchema);
  // CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so missing columns are added
  // here, both in one transaction.
  Transaction t(db.get());
  if (!HasColumn(db.get(), "price_takes", "order_id"))
    db.Exec("ALTER TABLE price_takes ADD COLUMN order_id TEXT NOT NULL DEFAULT ''");
  // Rows from before digests were kept read as repeats, as they did then.
  if (!HasColumn(db.get(), "received", "digest"))
    db.Exec("ALTER TABLE received ADD COLUMN digest INTEGER");
  t.Commit();
  return path;
}

}  // namespace

// db_ is declared first and initialized through WithSchema(), so the tables and columns exist when
// the statements after it are prepared. The upsert for sales replaces a row only if the new
// sequence number is higher: with 40 held, 45 overwrites it and 38 changes nothing.
MergedJournal::MergedJournal(const std::string& path)
    : db_(WithSchema(path)),
      digestOf_(db_.get(), "SELECT digest FROM received WHERE station = ?1 AND seq = ?2"),
      seen_(db_.get(),
            "INSERT INTO received (station, seq, received_at, digest) VALUES (?1, ?2, ?3, ?4)"),
      saleOf_(db_.get(),
              "SELECT pump, nozzle, requested_at FROM sales WHERE station = ?1 AND sale = ?2"),
      conflict_(db_.get(), "INSERT OR IGNORE INTO conflicts VALUES (?1, ?2, ?3, ?4, ?5, ?6)"),
      sale_(db_.get(),
            "INSERT INTO sales VALUES "
            "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)"
            " ON CONFLICT (station, sale) DO UPDATE SET seq = excluded.seq, pump = excluded.pump,"
            " nozzle = excluded.nozzle, grade = excluded.grade, price = excluded.price,"
            " volume = excluded.volume, amount = excluded.amount,"
            " total_before = excluded.total_before, total_after = excluded.total_after,"
            " outcome = excluded.outcome, reason = excluded.reason,"
            " requested_at = excluded.requested_at, finished_at = excluded.finished_at"
            " WHERE excluded.seq > sales.seq"),
      price_(db_.get(),
             "INSERT OR IGNORE INTO price_takes (station, seq, pump, nozzle, grade, price,"
             " taken_at, order_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"),
      refusal_(db_.get(), "INSERT OR IGNORE INTO price_refusals VALUES (?1, ?2, ?3, ?4, ?5)"),
      health_(db_.get(), "INSERT OR IGNORE INTO health VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"),
      count_(db_.get(), "SELECT count(*) FROM sales"),
      orderSent_(db_.get(), "INSERT OR IGNORE INTO orders_sent VALUES (?1, ?2, ?3, ?4)"),
      orderOf_(db_.get(), "SELECT station, payload FROM orders_sent WHERE order_id = ?1") {}

bool MergedJournal::RecordOrderSent(const std::string& order, const std::string& station,
                                    std::string_view payload) {
  orderSent_.Bind(1, order).Bind(2, station).Bind(3, FormatTime(Clock::now()));
  orderSent_.Bind(4, payload);
  return Insert(orderSent_);
}

std::optional<MergedJournal::SentOrder> MergedJournal::OrderSent(const std::string& order) {
  orderOf_.Bind(1, order);
  std::optional<SentOrder> sent;
  // The texts are copied into the result before the reset, which ends the row they come from.
  if (orderOf_.Step()) sent = SentOrder{orderOf_.Text(0), orderOf_.Text(1)};
  orderOf_.Reset();
  return sent;
}

// Runs a write and tells whether it changed a row. An ignored insert, or an upsert whose WHERE
// fails, counts zero changes. The count belongs to the connection's latest write, so it is read
// before anything else runs.
bool MergedJournal::Insert(Statement& statement) {
  statement.Step();
  const bool added = sqlite3_changes(db_.get()) > 0;
  statement.Reset();
  return added;
}

// The digest is part of the key in `conflicts`: the same message arriving again is kept once,
// while different contents under one number are each kept.
MergedJournal::Stored MergedJournal::KeepAside(const std::string& station, std::int64_t seq,
                                               std::int64_t digest, std::string_view payload,
                                               const std::string& why) {
  conflict_.Bind(1, station).Bind(2, seq).Bind(3, digest).Bind(4, FormatTime(Clock::now()));
  conflict_.Bind(5, why).Bind(6, payload);
  Insert(conflict_);
  return Stored::Conflict;
}

MergedJournal::Stored MergedJournal::Store(const StationMessage& message,
                                           std::string_view payload) {
  Transaction t(db_.get());
  const auto [station, seq] = std::visit(
      [](const auto& m) {
        return std::pair{m.station, m.seq};
      },
      message);
  const std::int64_t digest = Digest(payload);
  digestOf_.Bind(1, station).Bind(2, seq);
  // The digest is read before the reset, while the row is still current.
  const bool held = digestOf_.Step();
  const std::optional<std::int64_t> heldDigest = held ? digestOf_.MaybeInt(0) : std::nullopt;
  digestOf_.Reset();
  if (held) {
    // A row without a digest cannot be compared and counts as a repeat. On a conflict the held row
    // keeps its first digest, so the differing message is a conflict again each time it arrives.
    const Stored r = !heldDigest || *heldDigest == digest
                         ? Stored::Repeat
                         : KeepAside(station, seq, digest, payload, "sequence number held already");
    t.Commit();
    return r;
  }
  // The number is noted before the sale id is checked. A sale kept aside for its id thus still
  // counts as received: it leaves no gap in the report, and the same bytes sent again are a
  // repeat.
  seen_.Bind(1, station).Bind(2, seq).Bind(3, FormatTime(Clock::now())).Bind(4, digest);
  Insert(seen_);
  bool added = false;
  if (const auto* s = std::get_if<SaleRecord>(&message)) {
    // A later version of a sale keeps its pump, nozzle and start; other ones
    // are another sale under a number held already.
    saleOf_.Bind(1, s->station).Bind(2, s->sale);
    // With no row held the test stops at Step() and the sale is new. The start is compared as
    // formatted text, the form in which it was stored.
    const bool other =
        saleOf_.Step() && (saleOf_.Int(0) != s->pump || saleOf_.Int(1) != s->nozzle ||
                           saleOf_.Text(2) != FormatTime(s->requestedAt));
    saleOf_.Reset();
    if (other) {
      const Stored r = KeepAside(station, seq, digest, payload, "sale id held already");
      t.Commit();
      return r;
    }
    sale_.Bind(1, s->station).Bind(2, s->sale).Bind(3, s->seq);
    sale_.Bind(4, std::int64_t{s->pump}).Bind(5, std::int64_t{s->nozzle}).Bind(6, s->grade);
    sale_.Bind(7, s->price).Bind(8, s->volume).Bind(9, s->amount);
    sale_.Bind(10, s->totalBefore).Bind(11, s->totalAfter).Bind(12, s->outcome);
    sale_.Bind(13, s->reason)
        .Bind(14, FormatTime(s->requestedAt))
        .Bind(15, FormatTime(s->finishedAt));
    added = Insert(sale_);
  } else if (const auto* p = std::get_if<PriceTaken>(&message)) {
    price_.Bind(1, p->station).Bind(2, p->seq).Bind(3, std::int64_t{p->pump});
    price_.Bind(4, std::int64_t{p->nozzle}).Bind(5, p->grade).Bind(6, p->price);
    price_.Bind(7, FormatTime(p->takenAt)).Bind(8, p->order);
    added = Insert(price_);
  } else if (const auto* r = std::get_if<PriceRefused>(&message)) {
    refusal_.Bind(1, r->station).Bind(2, r->seq).Bind(3, r->order).Bind(4, r->reason);
    refusal_.Bind(5, FormatTime(r->at));
    added = Insert(refusal_);
  } else if (const auto* h = std::get_if<HealthRecord>(&message)) {
    health_.Bind(1, h->station).Bind(2, h->seq).Bind(3, h->kind).Bind(4, std::int64_t{h->id});
    health_.Bind(5, std::int64_t{h->up}).Bind(6, h->state).Bind(7, FormatTime(h->at));
    added = Insert(health_);
  }
  t.Commit();
  // Repeat can also mean a new sequence number whose row changed nothing, such as an older version
  // of a sale arriving after a newer one.
  return added ? Stored::Added : Stored::Repeat;
}

std::int64_t MergedJournal::CountSales() {
  // count(*) without grouping yields one row even for an empty table, so the result of Step()
  // needs no check.
  count_.Step();
  const std::int64_t n = count_.Int(0);
  count_.Reset();
  return n;
}

std::vector<SaleRecord> MergedJournal::Sales() {
  Statement q(db_.get(),
              "SELECT station, sale, seq, pump, nozzle, grade, price, volume, amount, total_before,"
              " total_after, outcome, reason, requested_at, finished_at FROM sales"
              " ORDER BY station, sale");
  std::vector<SaleRecord> sales;
  while (q.Step()) {
    SaleRecord s;
    s.station = q.Text(0);
    s.sale = q.Int(1);
    s.seq = q.Int(2);
    s.pump = static_cast<int>(q.Int(3));
    s.nozzle = static_cast<int>(q.Int(4));
    s.grade = q.Text(5);
    s.price = q.Int(6);
    s.volume = q.Int(7);
    s.amount = q.Int(8);
    // A missing totalizer reading stays empty and does not turn into 0, which would be a real
    // reading.
    s.totalBefore = q.MaybeInt(9);
    s.totalAfter = q.MaybeInt(10);
    s.outcome = q.Text(11);
    s.reason = q.Text(12);
    // A time that cannot be parsed becomes the clock's epoch, so the sale is still listed.
    s.requestedAt = ParseTime(q.Text(13)).value_or(Clock::time_point{});
    s.finishedAt = ParseTime(q.Text(14)).value_or(Clock::time_point{});
    sales.push_back(std::move(s));
  }
  return sales;
}

}  // namespace dartline::collect
