// Outbox rows the broker has acknowledged and head office has not receipted
// yet, and when each goes again. A row is due once it has waited `wait`
// since the broker took it. Due rows go again oldest first, one round of at
// most a window at a time. While no receipt comes back the wait doubles from
// round to round, up to `maxWait`, so a head office away for a day is not
// flooded; any receipt brings it back to `timeout`. A round whose rows were
// all receipted lets the next one start at once, so a backlog goes out as
// fast as head office answers for it.
// Head office receipts a station's rows in about the order they were first
// published (by sequence number), working through what the broker holds
// for it. So a row numbered after the highest one receipted is still ahead
// in that queue, not lost: its wait counts from the last receipt, and a
// backlog longer than the wait (a chain draining a day after an outage) is
// not sent again while head office gets through it. A row numbered before a
// receipted one was passed over (lost, or with another collector sharing
// the station's messages): it waits from the receipt that passed it.
// Not thread-safe: the publisher's thread owns it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "uplink/receipt.hpp"

namespace dartline::uplink {

class AwaitingReceipts {
 public:
  using Time = std::chrono::steady_clock::time_point;
  AwaitingReceipts(std::chrono::milliseconds timeout, std::chrono::milliseconds maxWait);

  void Add(std::int64_t seq, Time now);  // the broker took the row
  // Head office stored these rows: they are forgotten, and the wait starts over.
  void Receipted(const SeqRange& range, Time now);
  bool Contains(std::int64_t seq) const { return rows_.contains(seq); }
  std::size_t size() const { return rows_.size(); }
  std::chrono::milliseconds wait() const { return wait_; }

  // The oldest rows due at `now`, at most `limit`, as a new round; each is
  // forgotten until it is Added again. None while the last round waits.
  std::vector<std::int64_t> TakeDue(Time now, std::size_t limit);

 private:
  std::chrono::milliseconds timeout_, maxWait_, wait_;
  std::map<std::int64_t, Time> rows_;  // seq -> when the broker took it
  std::set<std::int64_t> round_;       // sent again in this round, not receipted yet
  Time roundEnds_{};
  Time nextDue_ = Time::min();   // no row is due before this
  std::int64_t receipted_ = 0;   // the highest sequence number receipted
  Time progress_ = Time::min();  // when the last receipt came
  Time Due(std::int64_t seq, Time taken) const;
};

}  // namespace dartline::uplink
