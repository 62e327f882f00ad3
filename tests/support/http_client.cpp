/*
 * Drives Boost.Beast's asynchronous operations one at a time so that tests can call them as if
 * they blocked. Each client owns its io_context, sets an expiry on its stream and hands the
 * operation to Run, which turns the loop until the handler has reported. HttpClient throws when it
 * cannot connect, send or read an answer, while EventClient keeps a refused handshake as a Reply
 * and reports a closed stream as an empty result. Record can log the traffic on the way.
 */
#include "support/http_client.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

namespace dartline::pos::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr auto kTimeout = std::chrono::seconds(10);

tcp::endpoint Loopback(std::uint16_t port) {
  return {asio::ip::make_address("127.0.0.1"), port};
}

// Runs one asynchronous operation to its end; the stream's own expiry bounds
// it (the blocking calls of a tcp_stream have no timeout).
template <class Start>
beast::error_code Run(asio::io_context& io, Start start) {
  beast::error_code result = asio::error::would_block;
  start([&result](beast::error_code ec, auto&&...) { result = ec; });
  // run() leaves the context stopped once it is out of work, so without restart() the second
  // operation on a client would never run its handler.
  io.restart();
  io.run();
  return result;
}

Reply FromResponse(const http::response<http::string_body>& response) {
  Reply reply;
  reply.status = static_cast<int>(response.result_int());
  // A header sent twice keeps its last value, and names keep the server's spelling, so lookups in
  // the map are case-sensitive.
  for (const auto& field : response) {
    reply.headers[std::string(field.name_string())] = std::string(field.value());
  }
  reply.body = response.body();
  return reply;
}

// With DARTLINE_API_RECORD set to a folder, every answer and event message
// is written there as a line of JSON, for tests/openapi to check against the
// API's document.
void Record(std::string_view method, std::string_view target, const Reply* reply,
            const nlohmann::json* event = nullptr) {
  static const char* const folder = std::getenv("DARTLINE_API_RECORD");
  if (folder == nullptr || *folder == '\0') return;
  nlohmann::json line = {{"method", method}, {"target", target}};
  if (reply != nullptr) {
    line["status"] = reply->status;
    line["headers"] = reply->headers;
    line["body"] = reply->body;
  }
  if (event != nullptr) line["event"] = *event;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  // Opened once, at the first recorded line, and named by process id so that test processes
  // running side by side do not write into one file.
  static std::ofstream out(std::string(folder) + "/" + std::to_string(::getpid()) + ".jsonl",
                           std::ios::app);
  // A body may hold bytes that are not UTF-8; replace writes a substitute character where dump
  // would otherwise throw.
  out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  out.flush();
}

}  // namespace

HttpClient::HttpClient(std::uint16_t port) : stream_(io_), port_(port) {
  stream_.expires_after(kTimeout);
  const auto ec = Run(io_, [&](auto done) { stream_.async_connect(Loopback(port), done); });
  if (ec) throw std::runtime_error("cannot connect: " + ec.message());
}

Reply HttpClient::Call(http::verb method, const std::string& target, const std::string& body,
                       const std::map<std::string, std::string>& headers) {
  http::request<http::string_body> request{method, target, 11};
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
  for (const auto& [name, value] : headers) request.set(name, value);
  if (!body.empty()) {
    // Set after the caller's headers, so a request with a body goes out as JSON whatever
    // Content-Type they named. Host is set before them and can be overridden.
    request.set(http::field::content_type, "application/json");
    request.body() = body;
  }
  request.prepare_payload();
  stream_.expires_after(kTimeout);
  const auto ec = Run(io_, [&](auto done) { http::async_write(stream_, request, done); });
  if (ec) throw std::runtime_error("cannot send: " + ec.message());
  Reply reply = Read(method == http::verb::head);
  Record(http::to_string(method), target, &reply);
  return reply;
}

Reply HttpClient::Raw(const std::string& bytes) {
  stream_.expires_after(kTimeout);
  const auto ec =
      Run(io_, [&](auto done) { asio::async_write(stream_, asio::buffer(bytes), done); });
  if (ec) throw std::runtime_error("cannot send: " + ec.message());
  Reply reply = Read();
  // The method and target of a request line that has them.
  const std::size_t space = bytes.find(' ');
  // For "GET /api/x HTTP/1.1" space is 3 and second is 10, giving the method GET and six
  // characters of target, /api/x. Without any space, space + 1 wraps to 0 and the npos test below
  // stops before bytes is indexed.
  const std::size_t second = bytes.find(' ', space + 1);
  if (space != std::string::npos && second != std::string::npos && bytes[space + 1] == '/') {
    Record(std::string_view(bytes).substr(0, space),
           std::string_view(bytes).substr(space + 1, second - space - 1), &reply);
  }
  return reply;
}

Reply HttpClient::Read(bool head) {
  http::response_parser<http::string_body> parser;
  parser.skip(head);  // a HEAD answer has a length and no body
  parser.body_limit(64 * 1024 * 1024);
  stream_.expires_after(kTimeout);
  // buffer_ outlives the call because a read may take in bytes past this answer, which belong to
  // the next one.
  auto ec = Run(io_, [&](auto done) { http::async_read(stream_, buffer_, parser, done); });
  if (ec) throw std::runtime_error("no HTTP answer: " + ec.message());
  Reply reply = FromResponse(parser.get());
  if (parser.get().need_eof()) {
    // The server says it closes: see that it does.
    char byte;
    stream_.expires_after(kTimeout);
    ec = Run(io_, [&](auto done) { stream_.async_read_some(asio::buffer(&byte, 1), done); });
    // The peer's close alone leaves the local socket open; closing it here makes Open() return
    // false.
    if (ec == asio::error::eof || ec == asio::error::connection_reset) stream_.close();
  }
  return reply;
}

EventClient::EventClient(std::uint16_t port, const std::string& query, const std::string& host)
    : ws_(io_) {
  auto& tcp = beast::get_lowest_layer(ws_);
  tcp.expires_after(kTimeout);
  auto ec = Run(io_, [&](auto done) { tcp.async_connect(Loopback(port), done); });
  if (ec) throw std::runtime_error("cannot connect: " + ec.message());
  http::response<http::string_body> response;
  const std::string target = query.empty() ? "/api/events" : "/api/events?" + query;
  ec = Run(io_, [&](auto done) {
    ws_.async_handshake(response, host.empty() ? "127.0.0.1:" + std::to_string(port) : host, target,
                        done);
  });
  if (ec) {
    refusal_ = FromResponse(response);
    if (refusal_.status != 0) Record("GET", target, &refusal_);
    return;
  }
  Reply upgraded = FromResponse(response);
  Record("GET", target, &upgraded);
  // Lifts the deadline set before connecting; Next sets its own for each read.
  tcp.expires_never();
  connected_ = true;
}

std::optional<nlohmann::json> EventClient::Next(std::chrono::milliseconds wait) {
  if (!connected_) return std::nullopt;
  // async_read appends to the buffer, so the previous message has to go first.
  buffer_.clear();
  beast::get_lowest_layer(ws_).expires_after(wait);
  const auto ec = Run(io_, [&](auto done) { ws_.async_read(buffer_, done); });
  // When wait runs out the tcp_stream closes its socket, so a timeout ends this client for good:
  // later calls return nothing at once.
  if (ec) {
    connected_ = false;
    return std::nullopt;
  }
  auto message = nlohmann::json::parse(beast::buffers_to_string(buffer_.data()));
  Record("", "/api/events", nullptr, &message);
  return message;
}

void EventClient::Drop() {
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws_).close();
  connected_ = false;
}

}  // namespace dartline::pos::testing
