// The POS interface of the forecourt service: the JSON API, the event stream
// and the forecourt page on one HTTP/1.1 port.
//
// Start and Stop are called from one thread; everything else runs on the
// server's own threads, which call the forecourt (never blocking on a line).
#pragma once

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "pos/server_options.hpp"
#include "pos/server_stats.hpp"
#include "service/forecourt.hpp"

namespace boost::asio {
class io_context;
}

namespace dartline::pos {

struct ServerCore;
class Listener;

class Server {
 public:
  Server(service::Forecourt& forecourt, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds, subscribes to the forecourt's events and starts the threads.
  // Throws std::runtime_error naming the address when it cannot bind.
  void Start();
  void Stop();

  std::uint16_t Port() const { return port_; }
  const ServerStats& Stats() const;

 private:
  std::unique_ptr<boost::asio::io_context> io_;
  std::shared_ptr<ServerCore> core_;
  std::shared_ptr<Listener> listener_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
};

}  // namespace dartline::pos
