/*
 * Writes station messages to the database and tells for each whether it was new, held already or
 * in conflict. Storing goes through StoreAll, which opens one transaction and hands each message
 * to StoreIn. That first claims the station's sequence number in received, then writes the table
 * for the message's type, and turns to KeepAside when a number or sale id is held with other
 * content. The decisions rest on the row count Run returns: zero means the database kept what it
 * had.
 */
#include "merged_journal.hpp"

#include "schema.hpp"

namespace dartline::collect {
namespace {

using namespace uplink;

// FNV-1a: a stable digest of a message's bytes, the same in every build.
std::int64_t Digest(std::string_view bytes) {
  // The digests are stored in received and compared with those of later messages. A change to this
  // function would make every resent message that is already held look like a conflict.
  std::uint64_t h = 14695981039346656037ull;
  // Read as unsigned char, so bytes from 0x80 up are not sign-extended into the upper bits. The
  // multiplication wraps modulo 2^64, and the result may be negative once cast.
  for (const unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return static_cast<std::int64_t>(h);
}

// The schema is brought up to date before store_ receives the store, so no method runs against
// older tables. If Migrate throws, the constructor fails and the store is released.
std::unique_ptr<Store> Migrated(const std::string& where) {
  auto store = OpenStore(where);
  Migrate(*store);
  return store;
}

// Its latest version only, and only of the sale it is: a version of another
// pump, nozzle or start is another sale under a number held already.
const char* kSale =
    "INSERT INTO sales (station, sale, seq, pump, nozzle, grade, price, volume, amount,"
    " total_before, total_after, outcome, reason, requested_at, finished_at)"
    " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15)"
    " ON CONFLICT (station, sale) DO UPDATE SET seq = excluded.seq, grade = excluded.grade,"
    " price = excluded.price, volume = excluded.volume, amount = excluded.amount,"
    " total_before = excluded.total_before, total_after = excluded.total_after,"
    " outcome = excluded.outcome, reason = excluded.reason, finished_at = excluded.finished_at"
    " WHERE excluded.seq > sales.seq AND sales.pump = excluded.pump"
    " AND sales.nozzle = excluded.nozzle AND sales.requested_at = excluded.requested_at";

}  // namespace

MergedJournal::MergedJournal(const std::string& where) : store_(Migrated(where)) {}

// An id recorded before inserts no row, so the count is 0 and the result false; the station and
// payload of the first record stay.
bool MergedJournal::RecordOrderSent(const std::string& order, const std::string& station,
                                    std::string_view payload) {
  return store_->Run(
             "INSERT INTO orders_sent (order_id, station, sent_at, payload)"
             " VALUES ($1, $2, $3, $4) ON CONFLICT DO NOTHING",
             {order, station, FormatTime(Clock::now()), payload}) > 0;
}

std::optional<MergedJournal::SentOrder> MergedJournal::OrderSent(const std::string& order) {
  const auto rows =
      store_->Query("SELECT station, payload FROM orders_sent WHERE order_id = $1", {order});
  if (rows.empty()) return std::nullopt;
  return SentOrder{rows.front().Text(0), rows.front().Text(1)};
}

// Runs inside StoreIn's transaction, so the row is committed or dropped with the rest of the
// batch. The result is Conflict whether or not a row was added.
MergedJournal::Stored MergedJournal::KeepAside(const std::string& station, std::int64_t seq,
                                               std::int64_t digest, std::string_view payload,
                                               const std::string& why) {
  store_->Run(
      "INSERT INTO conflicts (station, seq, digest, received_at, why, payload)"
      " VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT DO NOTHING",
      {station, seq, digest, FormatTime(Clock::now()), why, payload});
  return Stored::Conflict;
}

MergedJournal::Stored MergedJournal::Store(const StationMessage& message,
                                           std::string_view payload) {
  // A batch of one; StoreAll returns one result for each message, so front() has an element.
  return StoreAll({{&message, payload}}).front();
}

std::vector<MergedJournal::Stored> MergedJournal::StoreAll(const std::vector<Incoming>& messages) {
  // Two writers that crossed: done again, from the start, a few times.
  for (int attempt = 1;; ++attempt) {
    try {
      // The transaction and the results belong to one attempt. When a message throws, both go
      // before the next attempt, which begins again with the first message.
      StoreTransaction t(*store_);
      std::vector<Stored> stored;
      stored.reserve(messages.size());
      for (const auto& m : messages) stored.push_back(StoreIn(*m.message, m.payload));
      t.Commit();
      return stored;
    } catch (const StoreError& e) {
      // Transient failures on attempts 1 to 4 start over; the fifth is passed on, and any other
      // store error is passed on at once.
      if (!e.transient() || attempt == 5) throw;
    }
  }
}

// Inside the caller's transaction.
MergedJournal::Stored MergedJournal::StoreIn(const StationMessage& message,
                                             std::string_view payload) {
  const auto [station, seq] = std::visit(
      [](const auto& m) {
        return std::pair{m.station, m.seq};
      },
      message);
  const std::int64_t digest = Digest(payload);
  // The number is taken here, or waits for the writer that took it first.
  if (store_->Run("INSERT INTO received (station, seq, received_at, digest)"
                  " VALUES ($1, $2, $3, $4) ON CONFLICT DO NOTHING",
                  {station, seq, FormatTime(Clock::now()), digest}) == 0) {
    // No row was inserted, so the number is held. The digest tells the cases apart: the same bytes
    // are a repeat, other bytes a conflict.
    const auto held = store_->Query("SELECT digest FROM received WHERE station = $1 AND seq = $2",
                                    {station, seq});
    // A held row without a digest gives nothing to compare, so the message counts as a repeat.
    const auto heldDigest = held.empty() ? std::nullopt : held.front().MaybeInt(0);
    return !heldDigest || *heldDigest == digest
               ? Stored::Repeat
               : KeepAside(station, seq, digest, payload, "sequence number held already");
  }
  bool added = false;
  if (const auto* s = std::get_if<SaleMessage>(&message)) {
    const std::string requested = FormatTime(s->requestedAt);
    // A missing totalizer reading is stored as NULL, not 0; the totalizer queries leave such sales
    // out.
    added = store_->Run(kSale, {s->station, s->sale, s->seq, std::int64_t{s->pump},
                                std::int64_t{s->nozzle}, s->grade, s->price, s->volume, s->amount,
                                s->totalBefore ? Value(*s->totalBefore) : Value(nullptr),
                                s->totalAfter ? Value(*s->totalAfter) : Value(nullptr), s->outcome,
                                s->reason, requested, FormatTime(s->finishedAt)}) > 0;
    // Two cases end here. If sale 7 is held from number 15 and its older version 12 comes late,
    // the sale stays as it is and the result is Repeat. If the held sale has another pump, nozzle
    // or start, the message is kept aside.
    if (!added) {
      // The number stays in received after this conflict too, so the same bytes sent again end at
      // the digest check as a repeat.
      const auto held = store_->Query(
          "SELECT pump, nozzle, requested_at FROM sales WHERE station = $1 AND sale = $2",
          {s->station, s->sale});
      // The start is compared as text, in the form FormatTime gave it when the sale was stored.
      if (!held.empty() && (held.front().Int(0) != s->pump || held.front().Int(1) != s->nozzle ||
                            held.front().Text(2) != requested))
        return KeepAside(station, seq, digest, payload, "sale id held already");
    }
  } else if (const auto* p = std::get_if<PriceTakenMessage>(&message)) {
    added = store_->Run(
                "INSERT INTO price_takes (station, seq, pump, nozzle, grade, price,"
                " taken_at, order_id) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)"
                " ON CONFLICT DO NOTHING",
                {p->station, p->seq, std::int64_t{p->pump}, std::int64_t{p->nozzle}, p->grade,
                 p->price, FormatTime(p->takenAt), p->order}) > 0;
  } else if (const auto* r = std::get_if<PriceRefusedMessage>(&message)) {
    added = store_->Run(
                "INSERT INTO price_refusals (station, seq, order_id, reason, at)"
                " VALUES ($1, $2, $3, $4, $5) ON CONFLICT DO NOTHING",
                {r->station, r->seq, r->order, r->reason, FormatTime(r->at)}) > 0;
  } else if (const auto* h = std::get_if<HealthMessage>(&message)) {
    added = store_->Run(
                "INSERT INTO health (station, seq, kind, id, up, state, at)"
                " VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT DO NOTHING",
                {h->station, h->seq, h->kind, std::int64_t{h->id}, std::int64_t{h->up}, h->state,
                 FormatTime(h->at)}) > 0;
  }
  // A number that is new in received can still give Repeat, when the table for its type kept the
  // row it had.
  return added ? Stored::Added : Stored::Repeat;
}

std::int64_t MergedJournal::CountSales() {
  // An aggregate without GROUP BY yields exactly one row, also for an empty table, so front() has
  // an element.
  return store_->Query("SELECT count(*) FROM sales").front().Int(0);
}

// Reads the whole table into memory. The column numbers below follow the order of the SELECT list,
// so a column added in the middle shifts those after it.
std::vector<SaleMessage> MergedJournal::Sales() {
  std::vector<SaleMessage> sales;
  for (const auto& q : store_->Query(
           "SELECT station, sale, seq, pump, nozzle, grade, price, volume, amount, total_before,"
           " total_after, outcome, reason, requested_at, finished_at FROM sales"
           " ORDER BY station, sale")) {
    SaleMessage s;
    s.station = q.Text(0);
    s.sale = q.Int(1);
    s.seq = q.Int(2);
    s.pump = static_cast<int>(q.Int(3));
    s.nozzle = static_cast<int>(q.Int(4));
    s.grade = q.Text(5);
    s.price = q.Int(6);
    s.volume = q.Int(7);
    s.amount = q.Int(8);
    // NULL comes back as an empty optional, which keeps an absent reading apart from a reading of
    // 0.
    s.totalBefore = q.MaybeInt(9);
    s.totalAfter = q.MaybeInt(10);
    s.outcome = q.Text(11);
    s.reason = q.Text(12);
    // A time that cannot be parsed becomes the clock's epoch, so one bad row does not stop the
    // listing.
    s.requestedAt = ParseTime(q.Text(13)).value_or(Clock::time_point{});
    s.finishedAt = ParseTime(q.Text(14)).value_or(Clock::time_point{});
    sales.push_back(std::move(s));
  }
  return sales;
}

}  // namespace dartline::collect
