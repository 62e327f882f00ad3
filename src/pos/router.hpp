// The request handler: one HTTP request in, one response out. It runs on the
// server's threads and calls the forecourt, whose calls never block on a line.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "pos/access.hpp"
#include "pos/api_error.hpp"
#include "pos/server_stats.hpp"
#include "service/forecourt.hpp"

namespace dartline::pos {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

struct HandlerContext {
  service::Forecourt& forecourt;
  const AccessPolicy& access;
  const ServerStats* stats = nullptr;
  std::string_view listenAddress = "127.0.0.1";  // what a Host may name besides loopback
};

Response HandleRequest(const Request& request, const HandlerContext& context);

// The answer for an error, in the request's HTTP version and keep-alive.
Response ErrorResponse(const Request& request, const ApiError& error);

// A WebSocket upgrade on /api/events: where the stream starts (nothing:
// with a snapshot; a number: the events after that sequence number). Throws
// ApiError for any other target, a bad "after" or a refused token.
std::optional<std::uint64_t> CheckEventsUpgrade(const Request& request,
                                                const HandlerContext& context);

}  // namespace dartline::pos
