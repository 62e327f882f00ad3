/*
 * Accepts connections in a loop, counts each against the limit and either starts a session or
 * refuses it. The constructor already binds the port, so a failure shows before Run starts the
 * loop; each finished accept then starts the next. The acceptor has its own strand and each socket
 * gets another, so sessions can run beside the accepting. Stop ends the loop by closing the
 * acceptor.
 */
#include "pos/listener.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "pos/http_session.hpp"
#include "pos/server_core.hpp"

namespace dartline::pos {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Written without waiting: a fresh socket's buffer always takes it.
constexpr std::string_view kTooMany =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nConnection: close\r\n"
    "Content-Length: 78\r\n\r\n"
    "{\"error\":\"too_many_connections\",\"message\":\"too many connections\",\"field\":null}";

}  // namespace

Listener::Listener(asio::io_context& io, const tcp::endpoint& endpoint,
                   std::shared_ptr<ServerCore> core)
    : io_(io), acceptor_(asio::make_strand(io)), core_(std::move(core)) {
  acceptor_.open(endpoint.protocol());
  // Set before bind to take effect: it lets a restarted server bind while old connections are
  // still in TIME_WAIT.
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(asio::socket_base::max_listen_connections);
}

void Listener::Run() {
  Accept();
}

void Listener::Stop() {
  // Closing on the acceptor's strand keeps it from running beside an accept handler. The pending
  // accept then ends with operation_aborted.
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
  });
}

void Listener::Accept() {
  acceptor_.async_accept(
      asio::make_strand(io_),
      [self = shared_from_this()](boost::system::error_code ec, tcp::socket socket) {
        self->OnAccept(ec, std::move(socket));
      });
}

void Listener::OnAccept(boost::system::error_code ec, tcp::socket socket) {
  // The second test catches an accept that had already succeeded when Stop closed the acceptor;
  // without it the loop would carry on.
  if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
  if (!ec) {
    auto& connections = core_->stats.connections;
    // The count is raised before the session exists; its destructor lowers it again, and a refused
    // connection lowers it here.
    if (++connections > core_->options.limits.maxConnections) {
      --connections;
      ++core_->stats.refusedConnections;
      boost::system::error_code ignored;
      // Non-blocking, so a slow client cannot hold up the accept loop.
      socket.non_blocking(true, ignored);
      socket.write_some(asio::buffer(kTooMany.data(), kTooMany.size()), ignored);
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    } else {
      std::make_shared<HttpSession>(std::move(socket), core_)->Run();
    }
  }
  if (ec) {
    // Out of descriptors, most likely: try again shortly instead of spinning.
    auto timer = std::make_shared<asio::steady_timer>(acceptor_.get_executor(),
                                                      std::chrono::milliseconds(100));
    // The handler holds the timer, which would otherwise be destroyed and cancelled at the return
    // below. If Stop comes during the wait, the next accept fails and is_open ends the loop.
    timer->async_wait(
        [self = shared_from_this(), timer](boost::system::error_code) { self->Accept(); });
    return;
  }
  Accept();
}

}  // namespace dartline::pos
