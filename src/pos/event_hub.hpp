// The shared state of the event streams. The forecourt's listener only posts
// each event here and returns, so no client ever holds up a line; the hub
// serializes the event once, keeps it in a ring for clients that reconnect,
// and queues the same bytes on every stream.
//
// Every member runs on the hub's strand except Start/Stop and the listener.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

#include "service/forecourt.hpp"

namespace dartline::pos {

class WebSocketSession;
struct ServerCore;

using Message = std::shared_ptr<const std::string>;

class EventHub : public std::enable_shared_from_this<EventHub> {
 public:
  EventHub(boost::asio::any_io_executor executor, ServerCore& core);

  void Start();  // subscribes to the forecourt
  void Stop();   // unsubscribes; the streams end with the server

  // A new stream gets the events after `after` while the ring still holds
  // them all, or else a snapshot; then every event as it comes.
  void Join(std::shared_ptr<WebSocketSession> session, std::optional<std::uint64_t> after);
  void Leave(const WebSocketSession* session);

 private:
  void Publish(const service::Event& event);
  Message Snapshot(bool reset) const;

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  ServerCore& core_;
  std::uint64_t subscription_ = 0;
  bool subscribed_ = false;
  std::uint64_t lastSeq_ = 0;  // of the latest event published
  std::deque<std::pair<std::uint64_t, Message>> ring_;
  std::unordered_map<const WebSocketSession*, std::weak_ptr<WebSocketSession>> sessions_;
};

}  // namespace dartline::pos
