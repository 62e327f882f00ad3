#include "pos/server.hpp"

#include <stdexcept>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "pos/event_hub.hpp"
#include "pos/listener.hpp"
#include "pos/server_core.hpp"

namespace dartline::pos {

namespace asio = boost::asio;

Server::Server(service::Forecourt& forecourt, ServerOptions options)
    : io_(std::make_unique<asio::io_context>(options.threads)),
      core_(std::make_shared<ServerCore>(forecourt, std::move(options))) {
  core_->hub = std::make_shared<EventHub>(io_->get_executor(), *core_);
}

Server::~Server() {
  Stop();
  // The hub's strand belongs to the context's services: it must end before
  // they do. Handlers still queued may hold the hub; they end in io_.reset(),
  // while those services are still there.
  core_->hub.reset();
  io_.reset();  // the sessions still queued end here, while the core is alive
}

const ServerStats& Server::Stats() const {
  return core_->stats;
}

void Server::Start() {
  const auto& options = core_->options;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(options.address, ec);
  if (ec) throw std::runtime_error("bad listen address " + options.address);
  try {
    listener_ =
        std::make_shared<Listener>(*io_, asio::ip::tcp::endpoint(address, options.port), core_);
  } catch (const boost::system::system_error& error) {
    throw std::runtime_error("cannot listen on " + options.address + ":" +
                             std::to_string(options.port) + ": " + error.code().message());
  }
  port_ = listener_->Endpoint().port();
  core_->hub->Start();
  listener_->Run();
  for (int i = 0; i < std::max(1, options.threads); ++i) {
    threads_.emplace_back([io = io_.get()] { io->run(); });
  }
}

void Server::Stop() {
  if (!listener_) return;
  core_->hub->Stop();
  listener_->Stop();
  io_->stop();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
  listener_.reset();
}

}  // namespace dartline::pos
