// Who may call what, in the order a request meets the checks: the Host it
// names (a page of another site that rebinds its name to this address names
// its own host), the Origin of a browser's call, and a bearer token from the
// configuration that guards every call that changes something, and by a
// setting every call of the API. The token is compared in constant time and
// never written anywhere. Every function here is pure: any thread may call it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "pos/api_error.hpp"

namespace dartline::pos {

struct AccessPolicy {
  std::string token;         // empty: no token is asked for
  bool tokenForAll = false;  // ask for it on reads as well
  // Names this server is reached by beyond its listen address and loopback
  // ([http] hosts), in lower case, without brackets or port.
  std::vector<std::string> hosts;
};

// The refusal for a request whose Host names neither `listenAddress`, nor
// loopback (localhost, 127.0.0.0/8, ::1), nor one of `policy.hosts`: 421
// "unknown_host". A server bound to every address (0.0.0.0, ::) takes any
// address literal, since only a name can be rebound. HTTP/1.1 without Host,
// or with two, or a Host that is no host[:port]: 400.
std::optional<ApiError> CheckHost(
    const boost::beast::http::request<boost::beast::http::string_body>& request,
    const AccessPolicy& policy, std::string_view listenAddress);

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

// Host, then Origin: what every request of a browser-facing server passes
// before anything of it runs (until the Host is known to name this server,
// nothing of the request, its Origin included, is about this server).
std::optional<ApiError> CheckSite(
    const boost::beast::http::request<boost::beast::http::string_body>& request,
    const AccessPolicy& policy, std::string_view listenAddress);

}  // namespace dartline::pos
