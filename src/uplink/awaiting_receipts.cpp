#include "awaiting_receipts.hpp"

#include <algorithm>

namespace dartline::uplink {

AwaitingReceipts::AwaitingReceipts(std::chrono::milliseconds timeout,
                                   std::chrono::milliseconds maxWait)
    : timeout_(timeout), maxWait_(std::max(timeout, maxWait)), wait_(timeout) {}

void AwaitingReceipts::Add(std::int64_t seq, Time now) {
  rows_[seq] = now;
  nextDue_ = std::min(nextDue_, Due(seq, now));
}

AwaitingReceipts::Time AwaitingReceipts::Due(std::int64_t seq, Time taken) const {
  return (seq > receipted_ ? std::max(taken, progress_) : taken) + wait_;
}

void AwaitingReceipts::Receipted(const SeqRange& range, Time now) {
  // Rows this receipt passes over (numbered between the highest receipted so
  // far and it) wait from now: another collector may be storing them just now.
  for (auto it = rows_.upper_bound(receipted_); it != rows_.end() && it->first < range.first; ++it)
    it->second = std::max(it->second, now);
  receipted_ = std::max(receipted_, range.last);
  progress_ = now;
  rows_.erase(rows_.lower_bound(range.first), rows_.upper_bound(range.last));
  round_.erase(round_.lower_bound(range.first), round_.upper_bound(range.last));
  // Head office answers again: what it has not answered for is due sooner.
  wait_ = timeout_;
  roundEnds_ = std::min(roundEnds_, now + timeout_);
  nextDue_ = Time::min();
}

std::vector<std::int64_t> AwaitingReceipts::TakeDue(Time now, std::size_t limit) {
  if (!round_.empty()) {
    if (now < roundEnds_) return {};
    // A whole round without every receipt: wait longer before the next.
    wait_ = std::min(wait_ * 2, maxWait_);
    round_.clear();
    nextDue_ = Time::min();
  }
  if (now < nextDue_ || limit == 0) return {};
  std::vector<std::int64_t> due;
  Time next = Time::max();
  for (auto it = rows_.begin(); it != rows_.end();) {
    const Time at = Due(it->first, it->second);
    if (at <= now && due.size() < limit) {
      due.push_back(it->first);
      it = rows_.erase(it);
    } else {
      next = std::min(next, at);
      ++it;
    }
  }
  nextDue_ = next;
  round_.insert(due.begin(), due.end());
  roundEnds_ = now + wait_;
  return due;
}

}  // namespace dartline::uplink
