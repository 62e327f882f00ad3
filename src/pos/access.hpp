// Who may call what: a bearer token from the configuration guards every call
// that changes something, and by a setting every call of the API. The token is
// compared in constant time and never written anywhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "pos/api_error.hpp"

namespace dartline::pos {

struct AccessPolicy {
  std::string token;         // empty: no token is asked for
  bool tokenForAll = false;  // ask for it on reads as well
};

// Equal contents, in time that depends on the lengths only.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// The refusal for a request, or nothing when it may go on. `queryToken` is
// the token a browser's WebSocket passes in the target (it cannot set headers).
std::optional<ApiError> CheckAccess(
    const boost::beast::http::request<boost::beast::http::string_body>& request,
    const AccessPolicy& policy, bool changes, std::string_view queryToken = {});

// A browser request from another site is refused before anything runs: a page
// elsewhere must not steer the pumps through this browser (Origin vs Host).
std::optional<ApiError> CheckOrigin(
    const boost::beast::http::request<boost::beast::http::string_body>& request);

}  // namespace dartline::pos
