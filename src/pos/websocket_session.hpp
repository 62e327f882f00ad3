// One event stream. Messages are queued here and written one at a time; a
// client that falls more than the queue limit behind is closed (code 1013,
// "try again later") and may reconnect with ?after= to catch up.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "pos/event_hub.hpp"
#include "pos/router.hpp"

namespace dartline::pos {

struct ServerCore;

class WebSocketSession : public std::enable_shared_from_this<WebSocketSession> {
 public:
  // The session takes one of the server's WebSocket client places; the
  // caller reserved it.
  WebSocketSession(boost::asio::ip::tcp::socket&& socket, std::shared_ptr<ServerCore> core);
  ~WebSocketSession();

  void Run(Request upgrade, std::optional<std::uint64_t> after);
  // Any thread.
  void Deliver(Message message);

 private:
  void OnAccept(boost::beast::error_code ec, std::optional<std::uint64_t> after);
  void Read();
  void OnRead(boost::beast::error_code ec);
  void Enqueue(Message message);
  void Write();
  void OnWrite(boost::beast::error_code ec);
  void Drop();
  void End();

  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::beast::flat_buffer buffer_;
  std::shared_ptr<ServerCore> core_;
  std::deque<Message> queue_;
  boost::asio::steady_timer grace_;  // ends a dropped client that never takes the close
  bool joined_ = false;
  bool closing_ = false;
};

}  // namespace dartline::pos
