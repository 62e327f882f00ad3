/*
 * Keeps the queue of outgoing messages in an SQLite table, worked from two sides. OutboxWriter
 * adds rows on the caller's connection, as part of the caller's transaction. OutboxFile opens the
 * same file itself, reads rows in sequence order and deletes those delivered. Both prepare their
 * statements once, in the constructor, and bind new values for each call.
 */
#include "outbox.hpp"

#include <algorithm>

#include "store/transaction.hpp"

namespace dartline::uplink {

void CreateOutboxTable(store::Connection& db) {
  db.Exec(
      "CREATE TABLE IF NOT EXISTS outbox ("
      " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
      " topic TEXT NOT NULL,"
      " payload TEXT NOT NULL)",
      "creating the outbox");
}

store::OpenOptions UplinkConnection() {
  store::OpenOptions o;
  o.busyWait = std::chrono::seconds(10);
  return o;
}

namespace {

// The table exists before the statements on it are prepared.
const std::string& CreateTableIn(const std::string& path) {
  store::Connection db(path, UplinkConnection());
  CreateOutboxTable(db);
  return path;
}

void Read(store::Statement& s, std::vector<OutboxRow>& rows) {
  while (s.Row()) rows.push_back({s.IntAt(0), s.TextAt(1), s.TextAt(2)});
}

}  // namespace

OutboxWriter::OutboxWriter(store::Connection& db)
    : insert_(db, "INSERT INTO outbox(topic, payload) VALUES(?1, '') RETURNING seq",
              "queuing a message"),
      fill_(db, "UPDATE outbox SET payload = ?2 WHERE seq = ?1", "writing a queued message") {}

// Inserts the row with an empty payload to learn its number, then fills it in. The caller's
// transaction keeps the half-made row from other connections; if `build` throws, the caller must
// roll back or the empty row stays.
std::int64_t OutboxWriter::Enqueue(const std::string& topic,
                                   const std::function<std::string(std::int64_t)>& build) {
  // The payload names its own sequence number, known once the row exists.
  auto& insert = insert_.Use().Text(topic);
  if (!insert.Row()) throw store::Error("queuing a message: no sequence number came back");
  const std::int64_t seq = insert.IntAt(0);
  insert.Run();
  fill_.Use().Int(seq).Text(build(seq)).Run();
  return seq;
}

// The table is created while db_ is being initialised, because SQLite cannot prepare the
// statements after it against a missing table.
OutboxFile::OutboxFile(const std::string& path)
    : db_(CreateTableIn(path), UplinkConnection()),
      pending_(db_, "SELECT seq, topic, payload FROM outbox WHERE seq > ?1 ORDER BY seq LIMIT ?2",
               "reading the outbox"),
      load_(db_, "SELECT seq, topic, payload FROM outbox WHERE seq = ?1",
            "reading a queued message"),
      remove_(db_, "DELETE FROM outbox WHERE seq = ?1", "removing a delivered message"),
      removeRange_(db_, "DELETE FROM outbox WHERE seq BETWEEN ?1 AND ?2",
                   "removing delivered messages"),
      count_(db_, "SELECT count(*) FROM outbox", "counting the outbox") {
  // A removal lost to a power cut only sends that message again.
  db_.Exec("PRAGMA synchronous=NORMAL", "relaxing the outbox's removals");
}

// `afterSeq` itself is excluded, so passing the last seq received continues with the next row.
std::vector<OutboxRow> OutboxFile::Pending(std::int64_t afterSeq, std::size_t limit) {
  std::vector<OutboxRow> rows;
  Read(pending_.Use().Int(afterSeq).Int(static_cast<std::int64_t>(limit)), rows);
  return rows;
}

// Looks up one number at a time; the sort is needed because `seqs` may come in another order.
std::vector<OutboxRow> OutboxFile::Load(const std::vector<std::int64_t>& seqs) {
  std::vector<OutboxRow> rows;
  for (const auto seq : seqs) Read(load_.Use().Int(seq), rows);
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.seq < b.seq; });
  return rows;
}

void OutboxFile::Remove(const std::vector<std::int64_t>& seqs) {
  if (seqs.empty()) return;
  store::Transaction t(db_);
  for (const auto seq : seqs) remove_.Use().Int(seq).Run();
  t.Commit();
}

// Both ends belong to a range: 3..5 removes rows 3, 4 and 5. Overlapping ranges count a row once,
// since the first delete already took it.
std::uint64_t OutboxFile::RemoveRanges(const std::vector<SeqRange>& ranges) {
  if (ranges.empty()) return 0;
  std::uint64_t removed = 0;
  store::Transaction t(db_);
  for (const auto& r : ranges) {
    removeRange_.Use().Int(r.first).Int(r.last).Run();
    removed += static_cast<std::uint64_t>(db_.Changes());
  }
  t.Commit();
  return removed;
}

std::int64_t OutboxFile::Count() {
  auto& count = count_.Use();
  const std::int64_t n = count.Row() ? count.IntAt(0) : 0;
  // Ends the read; a statement left on its row would hold SQLite's read transaction open.
  count.Reset();
  return n;
}

}  // namespace dartline::uplink
