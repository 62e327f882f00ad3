#include "publisher.hpp"

#include <chrono>

namespace dartline::uplink {

Publisher::Publisher(OutboxStore& store, Send send, std::size_t window)
    : store_(store), send_(std::move(send)), window_(window ? window : 1) {}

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
    acks_.push_back(mid);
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

Publisher::Stats Publisher::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

void Publisher::Run() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    // A short timeout as well: a row committed without a Wake still goes out.
    wake_.wait_for(lock, std::chrono::milliseconds(50),
                   [this] { return stop_ || dirty_ || restart_ || !acks_.empty(); });
    if (stop_) break;
    std::vector<int> mids;
    mids.swap(acks_);
    const bool restart = restart_;
    const bool connected = connected_;
    restart_ = dirty_ = false;
    lock.unlock();
    try {
      Settle(mids);
      mids.clear();
      if (restart) {
        // Whatever was in flight on the old connection goes again, in order.
        inflight_.clear();
        lastQueued_ = 0;
      }
      if (connected) Fill();
    } catch (const std::exception&) {
      // The database was busy or failed: try again on the next round.
      lock.lock();
      dirty_ = true;
      restart_ = restart_ || (restart && !mids.empty());
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    lock.lock();
  }
}

void Publisher::Settle(std::vector<int>& mids) {
  for (const int mid : mids) {
    const auto it = inflight_.find(mid);
    if (it == inflight_.end()) continue;  // from a connection given up on
    acknowledged_.push_back(it->second);
    inflight_.erase(it);
  }
  if (acknowledged_.empty()) return;
  store_.MarkSent(acknowledged_);  // kept for the next round if this throws
  std::lock_guard lock(mutex_);
  stats_.acknowledged += acknowledged_.size();
  acknowledged_.clear();
}

void Publisher::Fill() {
  if (inflight_.size() >= window_) return;
  const auto rows = store_.Pending(lastQueued_, window_ - inflight_.size());
  for (const auto& row : rows) {
    const auto mid = send_(row);
    if (!mid) return;
    inflight_[*mid] = row.seq;
    lastQueued_ = row.seq;
    std::lock_guard lock(mutex_);
    ++stats_.published;
  }
}

}  // namespace dartline::uplink
