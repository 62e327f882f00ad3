// The outbox: messages waiting for the broker, in the station's journal.
// A record and the message that announces it are written in one SQLite
// transaction (the caller's), so neither exists without the other; a row
// leaves the outbox only once it reached head office (see Publisher). The sequence
// number (AUTOINCREMENT, never reused) is the order of publication and goes
// into the message itself.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "store/connection.hpp"
#include "store/statement.hpp"
#include "uplink/receipt.hpp"

namespace dartline::uplink {

struct OutboxRow {
  std::int64_t seq = 0;
  std::string topic;
  std::string payload;
};

// What the publisher needs of an outbox.
class OutboxStore {
 public:
  virtual ~OutboxStore() = default;
  // Up to `limit` rows after `afterSeq`, in order.
  virtual std::vector<OutboxRow> Pending(std::int64_t afterSeq, std::size_t limit) = 0;
  // These rows, those that are still there, in order.
  virtual std::vector<OutboxRow> Load(const std::vector<std::int64_t>& seqs) = 0;
  // These rows reached head office: remove them, in one transaction.
  virtual void Remove(const std::vector<std::int64_t>& seqs) = 0;
  // The same for every row within the ranges; how many there were.
  virtual std::uint64_t RemoveRanges(const std::vector<SeqRange>& ranges) = 0;
};

// How the uplink's own connections to the journal's file open: they wait
// longer than the journal's for its lock, whose writes come first.
store::OpenOptions UplinkConnection();

// Creates the outbox table in `db` when missing.
void CreateOutboxTable(store::Connection& db);

// Queues messages on a connection the caller owns (the journal's), inside
// the transaction the caller has open. Not thread-safe: one per connection.
class OutboxWriter {
 public:
  explicit OutboxWriter(store::Connection& db);

  // `build` makes the payload from the row's sequence number. Returns it.
  std::int64_t Enqueue(const std::string& topic,
                       const std::function<std::string(std::int64_t seq)>& build);

 private:
  store::Statement insert_;
  store::Statement fill_;
};

// The publisher's side: its own connection to the same file (WAL lets it read
// while the journal writes). All but Count belong to the publisher's thread;
// Count may come from another (SQLite serialises the connection).
class OutboxFile : public OutboxStore {
 public:
  explicit OutboxFile(const std::string& path);

  std::vector<OutboxRow> Pending(std::int64_t afterSeq, std::size_t limit) override;
  std::vector<OutboxRow> Load(const std::vector<std::int64_t>& seqs) override;
  void Remove(const std::vector<std::int64_t>& seqs) override;
  std::uint64_t RemoveRanges(const std::vector<SeqRange>& ranges) override;
  std::int64_t Count();

 private:
  store::Connection db_;
  store::Statement pending_;
  store::Statement load_;
  store::Statement remove_;
  store::Statement removeRange_;
  store::Statement count_;
};

}  // namespace dartline::uplink
