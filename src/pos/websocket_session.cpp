#include "pos/websocket_session.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/websocket.hpp>

#include "pos/server_core.hpp"

namespace dartline::pos {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

WebSocketSession::WebSocketSession(asio::ip::tcp::socket&& socket, std::shared_ptr<ServerCore> core)
    : ws_(std::move(socket)), core_(std::move(core)), grace_(ws_.get_executor()) {}

// The hub holds the session weakly and forgets it once it is gone.
WebSocketSession::~WebSocketSession() {
  --core_->stats.websocketClients;
}

void WebSocketSession::Run(Request upgrade, std::optional<std::uint64_t> after) {
  // The WebSocket keeps its own timeouts (handshake, idle with pings).
  beast::get_lowest_layer(ws_).expires_never();
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
    response.set(beast::http::field::server, "dartline");
  }));
  ws_.read_message_max(4096);  // a client has nothing to say but close
  ws_.async_accept(upgrade, [self = shared_from_this(), after](beast::error_code ec) {
    self->OnAccept(ec, after);
  });
}

void WebSocketSession::OnAccept(beast::error_code ec, std::optional<std::uint64_t> after) {
  if (ec) return;
  joined_ = true;
  core_->hub->Join(shared_from_this(), after);
  Read();
}

void WebSocketSession::Read() {
  ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->OnRead(ec);
  });
}

void WebSocketSession::OnRead(beast::error_code ec) {
  if (ec) return End();
  buffer_.consume(buffer_.size());  // what a client sends is ignored
  Read();
}

void WebSocketSession::Deliver(Message message) {
  asio::post(ws_.get_executor(),
             [self = shared_from_this(), message = std::move(message)]() mutable {
               self->Enqueue(std::move(message));
             });
}

void WebSocketSession::Enqueue(Message message) {
  if (closing_) return;
  if (queue_.size() >= core_->options.limits.maxQueuedMessages) return Drop();
  queue_.push_back(std::move(message));
  ++core_->stats.eventsSent;
  if (queue_.size() == 1) Write();
}

void WebSocketSession::Write() {
  ws_.text(true);
  ws_.async_write(
      asio::buffer(*queue_.front()),
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnWrite(ec); });
}

void WebSocketSession::OnWrite(beast::error_code ec) {
  if (ec) return End();
  if (!queue_.empty()) queue_.pop_front();
  if (!queue_.empty() && !closing_) Write();
}

void WebSocketSession::Drop() {
  closing_ = true;
  if (!queue_.empty()) queue_.erase(queue_.begin() + 1, queue_.end());  // the first is in flight
  ++core_->stats.droppedClients;
  // A client that reads nothing never takes the close frame: the socket ends
  // after a short grace either way, by a timer of the session's own (the
  // stream's timer may not be reset while a read and a write are pending).
  grace_.expires_after(std::chrono::seconds(2));
  grace_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->End();
  });
  ws_.async_close(websocket::close_reason(websocket::close_code::try_again_later, "too far behind"),
                  [self = shared_from_this()](beast::error_code) { self->End(); });
}

void WebSocketSession::End() {
  closing_ = true;
  if (joined_) core_->hub->Leave(this);
  joined_ = false;
  grace_.cancel();
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().close(ignored);
}

}  // namespace dartline::pos
