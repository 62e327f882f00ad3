// A real HTTP/1.1 and WebSocket client over loopback, for the server's tests.
// Every call is bounded in time: a server that does not answer fails the test.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace dartline::pos::testing {

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// One keep-alive connection.
class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port);
  Reply Call(boost::beast::http::verb method, const std::string& target,
             const std::string& body = {}, const std::map<std::string, std::string>& headers = {});
  Reply Get(const std::string& target, const std::map<std::string, std::string>& headers = {}) {
    return Call(boost::beast::http::verb::get, target, {}, headers);
  }
  Reply Post(const std::string& target, const std::string& body = {},
             const std::map<std::string, std::string>& headers = {}) {
    return Call(boost::beast::http::verb::post, target, body, headers);
  }
  // Raw bytes out, then the reply read until the server closes or answers.
  Reply Raw(const std::string& bytes);
  bool Open() const { return stream_.socket().is_open(); }

 private:
  Reply Read(bool head = false);
  boost::asio::io_context io_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::uint16_t port_;
};

// An event stream client.
class EventClient {
 public:
  // Connects to /api/events with the query given ("after=12", "token=..."),
  // and completes the handshake; `Refusal()` holds the HTTP answer if refused.
  // `host`: the Host header, 127.0.0.1:PORT when empty.
  EventClient(std::uint16_t port, const std::string& query = {}, const std::string& host = {});
  bool Connected() const { return connected_; }
  const Reply& Refusal() const { return refusal_; }

  // The next message, or nothing when the stream closed or `wait` passed.
  std::optional<nlohmann::json> Next(std::chrono::milliseconds wait = std::chrono::seconds(10));
  // Why the stream closed (after Next returned nothing).
  boost::beast::websocket::close_reason CloseReason() const { return ws_.reason(); }
  void Drop();  // ends the TCP connection without a close frame

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::beast::flat_buffer buffer_;
  bool connected_ = false;
  Reply refusal_;
};

}  // namespace dartline::pos::testing
