/*
 * Serves one connection as a loop of asynchronous steps: Read, OnRead, Send, OnWrite and back to
 * Read while the connection is kept open. The next read starts only after the response is written,
 * so one parser and one response are enough. Each pending operation holds a shared_ptr to the
 * session, which is destroyed once none is left. An upgrade leaves the loop by moving the socket
 * into a WebSocketSession.
 */
#include "pos/http_session.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "pos/server_core.hpp"
#include "pos/websocket_session.hpp"

namespace dartline::pos {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

HttpSession::HttpSession(asio::ip::tcp::socket&& socket, std::shared_ptr<ServerCore> core)
    : stream_(std::move(socket)), core_(std::move(core)) {}

// Gives back the place the listener counted before it made this session, so a session must not be
// created without that increment.
HttpSession::~HttpSession() {
  --core_->stats.connections;
}

void HttpSession::Run() {
  asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->Read(); });
}

void HttpSession::Read() {
  // A Beast parser takes one message only, hence a new one each time. buffer_ stays, since it may
  // already hold the start of the next request.
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(core_->options.limits.headerBytes));
  parser_->body_limit(core_->options.limits.bodyBytes);
  stream_.expires_after(core_->options.limits.idleTimeout);
  http::async_read(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
}

void HttpSession::OnRead(beast::error_code ec) {
  if (ec) {
    // A request that breaks a limit or the grammar is answered, then the
    // connection ends (what follows it cannot be trusted to be a request).
    Request request;
    // The failed parse left no complete request, so a blank one with keep-alive off is what the
    // error response is built from.
    request.version(11);
    request.keep_alive(false);
    if (ec == http::error::header_limit) {
      return Send(
          ErrorResponse(request, {http::status::request_header_fields_too_large, "header_too_large",
                                  "the request's headers are too large", ""}));
    }
    if (ec == http::error::body_limit) {
      return Send(ErrorResponse(request, {http::status::payload_too_large, "body_too_large",
                                          "the request's body is too large", ""}));
    }
    // Beast's HTTP errors share one category, and bad_target is used just to get at it. The two
    // exceptions mean the client closed between requests or in the middle of one; timeouts and
    // socket errors belong to other categories.
    if (ec.category() == make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return Send(ErrorResponse(request, {http::status::bad_request, "bad_request",
                                          "the request is not valid HTTP/1.1", ""}));
    }
    return Close();  // closed, timed out or reset: nothing to answer
  }
  ++core_->stats.requests;
  Request& request = parser_->get();
  if (beast::websocket::is_upgrade(request)) return Upgrade();
  // request refers into parser_, so it is valid only until the next Read replaces the parser.
  Send(HandleRequest(request, core_->context));
}

void HttpSession::Upgrade() {
  Request request = parser_->release();
  std::optional<std::uint64_t> after;
  try {
    after = CheckEventsUpgrade(request, core_->context);
  } catch (const ApiError& error) {
    request.keep_alive(false);
    return Send(ErrorResponse(request, error));
  }
  auto& clients = core_->stats.websocketClients;
  // Counting first and comparing afterwards keeps two upgrades at once from both taking the last
  // place. With a limit of 100 the 101st sees 101 and takes its count back.
  if (++clients > core_->options.limits.maxWebSocketClients) {
    --clients;
    request.keep_alive(false);
    return Send(ErrorResponse(request, {http::status::service_unavailable, "too_many_clients",
                                        "too many event streams are open", ""}));
  }
  stream_.expires_never();
  std::make_shared<WebSocketSession>(stream_.release_socket(), core_)
      ->Run(std::move(request), after);
}

void HttpSession::Send(Response response) {
  response_ = std::make_shared<Response>(std::move(response));
  // Read now because OnWrite drops the response before it decides whether to close.
  const bool close = response_->need_eof();
  stream_.expires_after(core_->options.limits.idleTimeout);
  http::async_write(stream_, *response_,
                    [self = shared_from_this(), close](beast::error_code ec, std::size_t) {
                      self->OnWrite(close, ec);
                    });
}

void HttpSession::OnWrite(bool close, beast::error_code ec) {
  response_.reset();
  if (ec || close) return Close();
  Read();
}

void HttpSession::Close() {
  beast::error_code ignored;
  // Ends the sending side first so the client sees an orderly end after the answer; errors do not
  // matter, as the peer may be gone already.
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  stream_.close();
}

}  // namespace dartline::pos
