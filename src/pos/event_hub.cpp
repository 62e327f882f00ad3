/*
 * Sends every forecourt event to all open streams as one shared string. The forecourt's callback
 * posts the event to the strand, where Publish numbers it off, stores it in the ring and delivers
 * it, while Join brings a new session up to date from that ring or with a snapshot. After Start,
 * the ring, the session map and lastSeq_ are touched only on the strand, so they need no lock. A
 * shared_ptr must own the hub before Start or Join is called.
 */
#include "pos/event_hub.hpp"

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "pos/json_views.hpp"
#include "pos/server_core.hpp"
#include "pos/websocket_session.hpp"

namespace dartline::pos {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Invalid UTF-8 in a text is replaced instead of making dump throw on the strand.
Message Serialize(const json& doc) {
  return std::make_shared<const std::string>(
      doc.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace

EventHub::EventHub(asio::any_io_executor executor, ServerCore& core)
    : strand_(asio::make_strand(executor)), core_(core) {}

void EventHub::Start() {
  // Events from here on; one handed over twice is dropped by its number.
  lastSeq_ = core_.forecourt.LastSeq();
  // The forecourt holds only a weak reference, so a callback that comes after the hub is gone does
  // nothing.
  std::weak_ptr<EventHub> weak = weak_from_this();
  subscription_ = core_.forecourt.Subscribe(
      [weak](const service::Event& event) {
        if (auto self = weak.lock()) {
          asio::post(self->strand_, [self, event] { self->Publish(event); });
        }
      },
      lastSeq_);
  subscribed_ = true;
}

void EventHub::Stop() {
  if (subscribed_) core_.forecourt.Unsubscribe(subscription_);
  subscribed_ = false;
}

void EventHub::Publish(const service::Event& event) {
  if (event.seq <= lastSeq_) return;  // from before the subscription, or twice
  lastSeq_ = event.seq;
  Message message = Serialize(ToJson(event));
  ring_.emplace_back(event.seq, message);
  while (ring_.size() > core_.options.limits.ringEvents) ring_.pop_front();
  // erase already returns the next entry, so the iterator moves on by itself only past a live
  // session.
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (auto session = it->second.lock()) {
      session->Deliver(message);
      ++it;
    } else {
      it = sessions_.erase(it);
    }
  }
}

Message EventHub::Snapshot(bool reset) const {
  json pumps = json::array();
  json sales = json::array();
  for (const auto& pump : core_.forecourt.Pumps()) {
    pumps.push_back(ToJson(pump));
    if (pump.sale) {
      if (const auto sale = core_.forecourt.Sale(*pump.sale)) sales.push_back(ToJson(*sale));
    }
  }
  json grades = json::array();
  for (const auto& grade : core_.forecourt.Grades()) grades.push_back(ToJson(grade));
  json lines = json::array();
  for (const auto& line : core_.forecourt.Lines()) lines.push_back(ToJson(line));
  return Serialize(
      {{"seq", lastSeq_},
       {"type", "snapshot"},
       {"reset", reset},
       {"data", {{"pumps", pumps}, {"sales", sales}, {"grades", grades}, {"lines", lines}}}});
}

void EventHub::Join(std::shared_ptr<WebSocketSession> session, std::optional<std::uint64_t> after) {
  asio::dispatch(strand_, [self = shared_from_this(), session = std::move(session), after] {
    // With 5 to 9 in the ring, after=4 replays 5 to 9 and after=9 replays nothing, while after=3
    // (a gap) or after=12 (not reached yet) gets a snapshot. With an empty ring only after ==
    // lastSeq_ counts as up to date.
    const std::uint64_t first =
        self->ring_.empty() ? self->lastSeq_ + 1 : self->ring_.front().first;
    if (after && *after + 1 >= first && *after <= self->lastSeq_) {
      for (const auto& [seq, message] : self->ring_) {
        if (seq > *after) session->Deliver(message);
      }
    } else {
      session->Deliver(self->Snapshot(after.has_value()));
    }
    // Added after the catch-up and in the same strand handler, so no event can fall between the
    // two or be delivered twice.
    self->sessions_[session.get()] = session;
  });
}

void EventHub::Leave(const WebSocketSession* session) {
  // The pointer serves as a map key and is not dereferenced.
  asio::dispatch(strand_, [self = shared_from_this(), session] { self->sessions_.erase(session); });
}

}  // namespace dartline::pos
