// The forecourt's events: numbered one by one, the latest few thousand kept so
// that a subscriber who comes back can ask for what it missed.
//
// The numbers go on rising from one run of the service to the next, so that a
// subscriber who comes back with a number of an earlier run is told it asks
// for events no longer held, rather than handed this run's events from that
// number on: run N numbers its events from (N - 1) * 2^32 + 1. (Four billion
// events a run: years of a busy forecourt.)
//
// Publish and Subscribe may run on any thread. Listeners are called in seq
// order, under the ring's lock: a listener must not block, nor call back into
// the ring.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

#include "service/forecourt.hpp"

namespace dartline::service {

class EventRing {
 public:
  explicit EventRing(std::size_t capacity = 4096) : capacity_(capacity) {}

  // The run (1..) whose events these are; before the first event.
  void BeginRun(std::int64_t run);

  // Numbers the event, keeps it and hands it to every listener.
  std::uint64_t Publish(EventKind kind, decltype(Event::body) body);
  // The listener first gets the events after `afterSeq` still kept, then each new one.
  std::uint64_t Subscribe(Forecourt::Listener listener, std::uint64_t afterSeq);
  void Unsubscribe(std::uint64_t token);
  std::uint64_t LastSeq() const;

 private:
  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::deque<Event> events_;
  std::uint64_t seq_ = 0;
  std::uint64_t nextToken_ = 1;
  std::map<std::uint64_t, Forecourt::Listener> listeners_;
};

}  // namespace dartline::service
