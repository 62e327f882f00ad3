/*
 * Keeps the queue of unsent messages in one SQLite table. The writing side inserts a row on the
 * caller's connection, reads back its sequence number and then fills in a payload built from it.
 * The publishing side pages through the rows in sequence order on a connection of its own, loads
 * chosen ones again and deletes those that are done. Both prepare their statements once and reuse
 * them, so the table must exist before either is constructed.
 */
#include "outbox.hpp"

#include <sqlite3.h>

#include <algorithm>

namespace dartline::uplink {

void CreateOutboxTable(sqlite3* db) {
  Exec(db,
       "CREATE TABLE IF NOT EXISTS outbox ("
       " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
       " topic TEXT NOT NULL,"
       " payload TEXT NOT NULL)");
}

namespace {
// The table exists before the statements on it are prepared.
void CreateTableIn(const std::string& path) {
  Database db(path);
  CreateOutboxTable(db.get());
}
}  // namespace

OutboxWriter::OutboxWriter(sqlite3* db)
    : insert_(db, "INSERT INTO outbox(topic, payload) VALUES(?1, '') RETURNING seq"),
      fill_(db, "UPDATE outbox SET payload = ?2 WHERE seq = ?1") {}

// If `build` throws, the unfilled row stays in the caller's open transaction, which then has to be
// rolled back.
std::int64_t OutboxWriter::Enqueue(const std::string& topic,
                                   const std::function<std::string(std::int64_t)>& build) {
  // The payload names its own sequence number, known once the row exists.
  insert_.Reset();
  insert_.Bind(1, topic);
  insert_.Step();
  const std::int64_t seq = insert_.Int(0);
  // RETURNING hands out its row before the statement is done. Left unfinished, the insert would
  // make the caller's COMMIT fail.
  while (insert_.Step()) {
  }
  fill_.Reset();
  fill_.Bind(1, seq).Bind(2, build(seq));
  fill_.Step();
  return seq;
}

// The comma expression creates the table through a short-lived connection before db_ opens.
OutboxFile::OutboxFile(const std::string& path)
    : db_((CreateTableIn(path), path)),
      pending_(db_.get(),
               "SELECT seq, topic, payload FROM outbox WHERE seq > ?1 ORDER BY seq LIMIT ?2"),
      load_(db_.get(), "SELECT seq, topic, payload FROM outbox WHERE seq = ?1"),
      remove_(db_.get(), "DELETE FROM outbox WHERE seq = ?1"),
      removeRange_(db_.get(), "DELETE FROM outbox WHERE seq BETWEEN ?1 AND ?2"),
      count_(db_.get(), "SELECT count(*) FROM outbox") {
  // A removal lost to a power cut only sends that message again.
  db_.Exec("PRAGMA synchronous=NORMAL");
}

std::vector<OutboxRow> OutboxFile::Pending(std::int64_t afterSeq, std::size_t limit) {
  std::vector<OutboxRow> rows;
  pending_.Reset();
  pending_.Bind(1, afterSeq).Bind(2, static_cast<std::int64_t>(limit));
  while (pending_.Step()) rows.push_back({pending_.Int(0), pending_.Text(1), pending_.Text(2)});
  return rows;
}

std::vector<OutboxRow> OutboxFile::Load(const std::vector<std::int64_t>& seqs) {
  std::vector<OutboxRow> rows;
  for (const auto seq : seqs) {
    load_.Reset();
    load_.Bind(1, seq);
    if (load_.Step()) rows.push_back({load_.Int(0), load_.Text(1), load_.Text(2)});
  }
  // The last lookup stopped on its row; the reset ends that read, so it holds no old snapshot
  // open.
  load_.Reset();
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.seq < b.seq; });
  return rows;
}

void OutboxFile::Remove(const std::vector<std::int64_t>& seqs) {
  if (seqs.empty()) return;
  Transaction t(db_.get());
  for (const auto seq : seqs) {
    remove_.Reset();
    remove_.Bind(1, seq);
    remove_.Step();
  }
  t.Commit();
}

std::uint64_t OutboxFile::RemoveRanges(const std::vector<SeqRange>& ranges) {
  if (ranges.empty()) return 0;
  std::uint64_t removed = 0;
  Transaction t(db_.get());
  for (const auto& r : ranges) {
    removeRange_.Reset();
    removeRange_.Bind(1, r.first).Bind(2, r.last);
    removeRange_.Step();
    // sqlite3_changes covers the latest DELETE only, so it is read inside the loop. Rows already
    // gone are not counted: 4..6 and then 5..8 over rows 4 to 8 gives 3 + 2.
    removed += static_cast<std::uint64_t>(sqlite3_changes(db_.get()));
  }
  t.Commit();
  return removed;
}

std::int64_t OutboxFile::Count() {
  count_.Reset();
  count_.Step();
  const std::int64_t n = count_.Int(0);
  count_.Reset();
  return n;
}

}  // namespace dartline::uplink
