// One HTTP connection: reads a request within the size limits, answers it,
// and hands a WebSocket upgrade of /api/events to a WebSocketSession.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "pos/router.hpp"

namespace dartline::pos {

struct ServerCore;

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(boost::asio::ip::tcp::socket&& socket, std::shared_ptr<ServerCore> core);
  ~HttpSession();
  void Run();

 private:
  void Read();
  void OnRead(boost::beast::error_code ec);
  void Upgrade();
  void Send(Response response);
  void OnWrite(bool close, boost::beast::error_code ec);
  void Close();

  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::shared_ptr<ServerCore> core_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  std::shared_ptr<Response> response_;  // kept alive while it is written
};

}  // namespace dartline::pos
