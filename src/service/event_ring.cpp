/*
 * Numbers events, passes them to the listeners and keeps the latest in a bounded queue, all under
 * one mutex. Subscribe replays and registers under that same lock, so no event is missed or
 * delivered twice in between.
 */
#include "event_ring.hpp"

#include <algorithm>

namespace dartline::service {

void EventRing::BeginRun(std::int64_t run) {
  constexpr int kRunShift = 32;
  std::lock_guard lock(mutex_);
  // Run 3 starts at 2 * 2^32, so its first event is 2^33 + 1; a run below 1 counts as 1.
  seq_ = static_cast<std::uint64_t>(std::max<std::int64_t>(run, 1) - 1) << kRunShift;
}

std::uint64_t EventRing::Publish(EventKind kind, decltype(Event::body) body) {
  std::lock_guard lock(mutex_);
  Event e{++seq_, kind, Clock::now(), std::move(body)};
  for (auto& [token, listener] : listeners_) listener(e);
  events_.push_back(std::move(e));
  // One event came in, so dropping one from the front restores the limit.
  if (events_.size() > capacity_) events_.pop_front();
  return seq_;
}

std::uint64_t EventRing::Subscribe(Forecourt::Listener listener, std::uint64_t afterSeq) {
  std::lock_guard lock(mutex_);
  for (const auto& e : events_)
    if (e.seq > afterSeq) listener(e);
  const std::uint64_t token = nextToken_++;
  listeners_.emplace(token, std::move(listener));
  return token;
}

void EventRing::Unsubscribe(std::uint64_t token) {
  std::lock_guard lock(mutex_);
  listeners_.erase(token);
}

std::uint64_t EventRing::LastSeq() const {
  std::lock_guard lock(mutex_);
  return seq_;
}

}  // namespace dartline::service
