// Accepts connections and starts an HttpSession for each, up to the
// connection limit; one over it is told 503 and closed at once.
#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace dartline::pos {

struct ServerCore;

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Binds and listens; throws boost::system::system_error when it cannot.
  Listener(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& endpoint,
           std::shared_ptr<ServerCore> core);
  void Run();
  void Stop();
  boost::asio::ip::tcp::endpoint Endpoint() const { return acceptor_.local_endpoint(); }

 private:
  void Accept();
  void OnAccept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<ServerCore> core_;
};

}  // namespace dartline::pos
