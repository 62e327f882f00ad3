// The POS request handler on arbitrary bytes: whatever arrives, a request the
// parser takes gets one well-formed answer (a JSON error body for every
// refusal), and nothing the handler refuses reaches the forecourt.
#include <string>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "pos/router.hpp"
#include "pos/web_assets.hpp"
#include "scripted_forecourt.hpp"

namespace http = boost::beast::http;
using namespace dartline;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static pos::testing::ScriptedForecourt forecourt;
  // The seeds name their host "a".
  static const pos::AccessPolicy open{"", false, {"a"}};
  static const pos::AccessPolicy guarded{"fuzz-token", true, {"a"}};

  http::request_parser<http::string_body> parser;
  parser.header_limit(8 * 1024);
  parser.body_limit(16 * 1024);
  parser.eager(true);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  if (ec || !parser.is_done()) return 0;
  const pos::Request& request = parser.get();

  const bool inputHasToken =
      std::string_view(reinterpret_cast<const char*>(data), size).find("fuzz-token") !=
      std::string_view::npos;
  const auto authorization = request.find(http::field::authorization);
  const bool withToken = authorization != request.end() &&
                         authorization->value().find("fuzz-token") != std::string_view::npos;
  for (const auto* policy : {&open, &guarded}) {
    const pos::HandlerContext context{forecourt, *policy, nullptr};
    const pos::Response response = pos::HandleRequest(request, context);
    const unsigned status = response.result_int();
    dartline::fuzz::Require(status >= 200 && status < 600);
    const auto type = response.find(http::field::content_type);
    dartline::fuzz::Require(type != response.end());
    if (type->value() == "application/json" && request.method() != http::verb::head) {
      const auto body = nlohmann::json::parse(response.body(), nullptr, false);
      dartline::fuzz::Require(!body.is_discarded());
      if (status >= 400) dartline::fuzz::Require(body.is_object() && body.contains("error"));
    }
    // HTTP/1.1 that names no host is answered before anything runs.
    if (request.version() == 11 && request.find(http::field::host) == request.end()) {
      dartline::fuzz::Require(status == 400);
    }
    // The token is never told (unless the request itself held its text).
    dartline::fuzz::Require(inputHasToken ||
                            response.body().find("fuzz-token") == std::string::npos);
    if (policy == &guarded && status < 300 && !withToken) {
      // Only the page and its assets are open when a token guards everything.
      const std::string_view target = request.target();
      dartline::fuzz::Require(pos::FindWebAsset(target.substr(0, target.find('?'))) != nullptr);
    }
    try {
      (void)pos::CheckEventsUpgrade(request, context);
    } catch (const pos::ApiError& error) {
      dartline::fuzz::Require(static_cast<unsigned>(error.status) >= 400);
    }
  }
  std::lock_guard lock(forecourt.mutex);
  for (const auto& a : forecourt.authorizations) {
    dartline::fuzz::Require(!a.idempotencyKey.empty() && a.idempotencyKey.size() <= 128);
    dartline::fuzz::Require(a.preset.value >= 0 && a.preset.value <= 999999);
  }
  if (forecourt.authorizations.size() > 1000) forecourt.authorizations.clear();
  if (forecourt.sales.size() > 1000) forecourt.sales.clear();
  if (forecourt.prices.size() > 1000) forecourt.prices.clear();
  return 0;
}
