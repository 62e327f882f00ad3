/*
 * One thread sends outbox rows in sequence order and deletes those that are done. Other threads
 * only queue acknowledgements and receipts or set flags under mutex_, then it takes them over at
 * the start of a round. A round matches message ids to rows, deletes, resends overdue rows and
 * fills the free places in the window, in that order. The in-flight map, the scan cursor and the
 * removal lists belong to this thread and are used without the lock.
 */
#include "publisher.hpp"

#include <algorithm>

namespace dartline::uplink {

using Steady = std::chrono::steady_clock;

Publisher::Publisher(OutboxStore& store, Send send, PublisherOptions options)
    : store_(store), send_(std::move(send)), options_(options) {
  // A window of 0 would never leave room to send a row.
  options_.window = std::max<std::size_t>(options_.window, 1);
  // Whether awaiting_ exists decides the mode from here on: with it a row waits for a receipt,
  // without it the acknowledgement is enough.
  if (options_.receiptTimeout) awaiting_.emplace(*options_.receiptTimeout, options_.maxReceiptWait);
}

Publisher::~Publisher() {
  Stop();
}

void Publisher::Start() {
  if (thread_.joinable()) return;
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
}

void Publisher::Stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Publisher::Connected() {
  {
    std::lock_guard lock(mutex_);
    connected_ = true;
    restart_ = true;
  }
  wake_.notify_all();
}

void Publisher::Disconnected() {
  std::lock_guard lock(mutex_);
  connected_ = false;
}

void Publisher::Acknowledged(int mid) {
  {
    std::lock_guard lock(mutex_);
    // Only queued, because an acknowledgement can arrive before send_ has returned the id. By the
    // next round Hand has recorded it.
    acks_.push_back(mid);
  }
  wake_.notify_all();
}

void Publisher::Receipted(std::vector<SeqRange> ranges) {
  if (!awaiting_) return;  // rows left on the broker's acknowledgement already
  {
    std::lock_guard lock(mutex_);
    receipts_.insert(receipts_.end(), ranges.begin(), ranges.end());
  }
  wake_.notify_all();
}

void Publisher::Wake() {
  {
    std::lock_guard lock(mutex_);
    dirty_ = true;
  }
  wake_.notify_all();
}

bool Publisher::Settled() const {
  std::lock_guard lock(mutex_);
  return settled_ && connected_ && !dirty_ && !restart_ && acks_.empty();
}

Publisher::Stats Publisher::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

void Publisher::Run() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    // A short timeout as well: a row committed without a Wake still goes
    // out, and rows awaiting a receipt fall due.
    wake_.wait_for(lock, std::chrono::milliseconds(50), [this] {
      return stop_ || dirty_ || restart_ || !acks_.empty() || !receipts_.empty();
    });
    if (stop_) break;
    std::vector<int> mids;
    mids.swap(acks_);
    // Appended, not assigned: receipts from a round whose delete failed may still be here.
    receipted_.insert(receipted_.end(), receipts_.begin(), receipts_.end());
    receipts_.clear();
    const bool restart = restart_;
    const bool connected = connected_;
    restart_ = dirty_ = false;
    // Database work and sending run unlocked, so the connection's handlers are not held up by
    // them.
    lock.unlock();
    Settle(mids);
    if (restart) {
      // Whatever was in flight on the old connection goes again, in order.
      inflight_.clear();
      cursor_ = 0;
    }
    bool ok = true;
    try {
      // Runs without a connection too, and before Resend, so that receipted rows are not sent
      // again and their places in the window are free.
      Remove();
      if (connected) {
        Resend();
        Fill();
      }
    } catch (const std::exception&) {
      ok = false;  // the database was busy or failed: again on the next round
    }
    lock.lock();
    if (awaiting_) stats_.receiptWait = awaiting_->wait();
    settled_ = ok && connected && inflight_.empty() && removable_.empty() && scannedAll_;
    if (!ok) {
      // Makes the next round start without waiting for a wake-up; the pause, taken unlocked, keeps
      // a failing database from being tried in a tight loop.
      dirty_ = true;
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      lock.lock();
    }
  }
}

void Publisher::Settle(const std::vector<int>& mids) {
  const auto now = Steady::now();
  std::size_t matched = 0;
  for (const int mid : mids) {
    const auto it = inflight_.find(mid);
    if (it == inflight_.end()) continue;  // from a connection given up on, or receipted
    if (awaiting_)
      awaiting_->Add(it->second, now);
    else
      removable_.push_back(it->second);
    inflight_.erase(it);
    ++matched;
  }
  std::lock_guard lock(mutex_);
  stats_.acknowledged += matched;
}

void Publisher::Remove() {
  std::uint64_t removed = 0;
  if (!removable_.empty()) {
    store_.Remove(removable_);  // kept for the next round if this throws
    removed += removable_.size();
    removable_.clear();
  }
  if (!receipted_.empty()) {
    // A receipt cannot stand for a row this station never sent.
    std::vector<SeqRange> ranges;
    // With highestSent_ at 40, a receipt for 38..50 is cut to 38..40 and one for 45..60 is
    // dropped.
    for (const auto& r : receipted_)
      if (r.first <= highestSent_) ranges.push_back({r.first, std::min(r.last, highestSent_)});
    removed += store_.RemoveRanges(ranges);
    const auto now = Steady::now();
    for (const auto& r : ranges) {
      // awaiting_ is set here, since Receipted discards ranges without it.
      awaiting_->Receipted(r, now);
      // A receipt can overtake the acknowledgement. Erasing the entry frees its place, and the
      // late acknowledgement then finds no match and starts no wait.
      std::erase_if(inflight_,
                    [&](const auto& m) { return m.second >= r.first && m.second <= r.last; });
    }
    receipted_.clear();
  }
  std::lock_guard lock(mutex_);
  stats_.removed += removed;
}

// On false nothing was recorded, so the caller must keep the row as unsent.
bool Publisher::Hand(const OutboxRow& row) {
  const auto mid = send_(row);
  if (!mid) return false;
  inflight_[*mid] = row.seq;
  highestSent_ = std::max(highestSent_, row.seq);
  std::lock_guard lock(mutex_);
  ++stats_.published;
  return true;
}

void Publisher::Resend() {
  if (!awaiting_ || inflight_.size() >= options_.window) return;
  const auto now = Steady::now();
  // Asks for no more rows than there are free places: a window of 20 with 15 in flight gives 5.
  const auto due = awaiting_->TakeDue(now, options_.window - inflight_.size());
  if (due.empty()) return;
  std::vector<OutboxRow> rows;
  try {
    rows = store_.Load(due);
  } catch (...) {
    // TakeDue took these out of awaiting_, and the cursor is already past them. Without this they
    // would not go again until a reconnection resets the cursor.
    for (const auto seq : due) awaiting_->Add(seq, now);
    throw;
  }
  std::size_t sent = 0;
  for (; sent < rows.size() && Hand(rows[sent]); ++sent) {
  }
  // Not handed over: they wait their turn again.
  for (std::size_t i = sent; i < rows.size(); ++i) awaiting_->Add(rows[i].seq, now);
  std::lock_guard lock(mutex_);
  stats_.resent += sent;
}

void Publisher::Fill() {
  scannedAll_ = false;
  for (;;) {
    // The min keeps the unsigned subtraction from wrapping if more rows are in flight than the
    // window holds.
    const std::size_t room = options_.window - std::min(options_.window, inflight_.size());
    if (room == 0) return;
    const auto rows = store_.Pending(cursor_, room);
    for (const auto& row : rows) {
      // A row the broker has taken waits for its receipt, not for this.
      if (!(awaiting_ && awaiting_->Contains(row.seq)) && !Hand(row)) return;
      // Moves only past rows that were handed over or skipped, so a refused row is the first one
      // read next time.
      cursor_ = row.seq;
    }
    // A short page means the end of the table. After a full page the loop goes on, as skipped rows
    // took no place: with room 4 and rows 11 to 14, of which 11 and 12 await receipts, two places
    // remain and the scan continues after 14.
    if (rows.size() < room) {
      scannedAll_ = true;
      return;
    }
  }
}

}  // namespace dartline::uplink
