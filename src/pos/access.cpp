/*
 * Decides from a request's headers, an access policy and the listen address whether a request may
 * go on. The checks share no state: each returns an ApiError to answer with, or nullopt to pass,
 * so a caller can chain them and stop at the first refusal. CheckSite runs CheckHost before
 * CheckOrigin, and that order matters: CheckOrigin merely compares Origin with Host, which means
 * little until Host is known to name this server. CheckAccess is separate and relies on its caller
 * to say whether the call changes anything.
 */
#include "pos/access.hpp"

#include <algorithm>
#include <iterator>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/field.hpp>

#include "pos/target.hpp"

namespace dartline::pos {

namespace http = boost::beast::http;

namespace {

ApiError BadHost(std::string message) {
  return {http::status::bad_request, "bad_host", std::move(message), ""};
}

bool NameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Parses a literal only and looks up no name. nullopt therefore means "not an address", which
// CheckHost takes as the sign to treat the text as a host name.
std::optional<boost::asio::ip::address> AddressOf(std::string_view text) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

}  // namespace

std::optional<ApiError> CheckHost(const http::request<http::string_body>& request,
                                  const AccessPolicy& policy, std::string_view listenAddress) {
  // equal_range instead of find, so that a second Host header is noticed and refused below.
  const auto [first, last] = request.equal_range(http::field::host);
  if (first == last) {
    if (request.version() < 11) return std::nullopt;  // HTTP/1.0 may leave it out
    return ApiError{http::status::bad_request, "missing_host", "HTTP/1.1 needs a Host header", ""};
  }
  if (std::next(first) != last) return BadHost("more than one Host header");
  const std::string_view value(first->value().data(), first->value().size());
  std::string_view host = value;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return BadHost("the Host's IPv6 address lacks its ]");
    // The port is cut off before host is overwritten. For "[::1]:8080" close is 4, which gives
    // port ":8080" and host "::1".
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!port.empty() && port.front() != ':') return BadHost("the Host is not host[:port]");
    if (!AddressOf(host) || !AddressOf(host)->is_v6())
      return BadHost("the Host's [] hold no IPv6 address");
  } else {
    // The first colon splits, so an IPv6 literal without brackets does not pass: "::1" leaves an
    // empty host.
    const std::size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon);
      host = host.substr(0, colon);
    }
  }
  long long number = 0;
  // port still carries its colon here, hence substr(1). The number is checked for range but not
  // compared with the port the server listens on.
  if (!port.empty() && !ParseInteger(port.substr(1), 0, 65535, number)) {
    return BadHost("the Host's port is not a number up to 65535");
  }
  std::string name;
  // Host names ignore case, while the search in policy.hosts is exact and expects lower case.
  for (const char c : host) name += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
  const auto address = AddressOf(name);
  if (!address) {
    if (name.empty()) return BadHost("the Host is empty");
    for (const char c : name) {
      if (!NameCharacter(c)) return BadHost("the Host is not host[:port]");
    }
    if (name.back() == '.') name.pop_back();  // the root's dot names the same host
  }
  const auto listen = AddressOf(listenAddress);
  const bool ours = (address && (address->is_loopback() ||
                                 (listen && (*address == *listen || listen->is_unspecified())))) ||
                    name == "localhost" ||
                    std::find(policy.hosts.begin(), policy.hosts.end(), name) != policy.hosts.end();
  if (ours) return std::nullopt;
  return ApiError{http::status::misdirected_request, "unknown_host",
                  "this server is not reached by that name; [http] hosts lists more names", ""};
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() > b.size() ? a.size() : b.size();
  // Unequal lengths set diff at the start, because the zero padding below would otherwise let "a"
  // equal "a" followed by a zero byte. The loop has no early exit, so its length does not tell
  // where the first difference lies.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff = static_cast<unsigned char>(diff | (x ^ y));
  }
  return diff == 0;
}

std::optional<ApiError> CheckAccess(const http::request<http::string_body>& request,
                                    const AccessPolicy& policy, bool changes,
                                    std::string_view queryToken) {
  if (policy.token.empty() || (!changes && !policy.tokenForAll)) return std::nullopt;
  std::string_view given = queryToken;
  const auto header = request.find(http::field::authorization);
  // An Authorization header overrides queryToken even when it is not a bearer one: given is then
  // emptied, and the query token is no fallback.
  if (header != request.end()) {
    const std::string_view value(header->value().data(), header->value().size());
    constexpr std::string_view kScheme = "bearer ";  // the scheme's case does not matter
    bool bearer = value.size() > kScheme.size();
    for (std::size_t i = 0; bearer && i < kScheme.size(); ++i) {
      // Setting bit 0x20 folds letters to lower case ('B' 0x42 becomes 'b' 0x62) and leaves the
      // space as it is.
      bearer = (value[i] | 0x20) == kScheme[i];
    }
    if (bearer) {
      given = value.substr(kScheme.size());
    } else {
      given = {};
    }
  }
  if (!given.empty() && ConstantTimeEquals(given, policy.token)) return std::nullopt;
  return ApiError{http::status::unauthorized, "unauthorized",
                  given.empty() ? "this call needs the bearer token" : "the bearer token is wrong",
                  ""};
}

std::optional<ApiError> CheckOrigin(const http::request<http::string_body>& request) {
  const auto origin = request.find(http::field::origin);
  if (origin == request.end()) return std::nullopt;  // not a browser's cross-site call
  const std::string_view value(origin->value().data(), origin->value().size());
  const auto host = request.find(http::field::host);
  const std::string_view hostValue =
      host == request.end() ? std::string_view{}
                            : std::string_view(host->value().data(), host->value().size());
  const std::size_t scheme = value.find("://");
  if (scheme != std::string_view::npos && !hostValue.empty() &&
      value.substr(scheme + 3) == hostValue) {
    return std::nullopt;
  }
  return ApiError{http::status::forbidden, "cross_origin",
                  "requests from another origin are refused", ""};
}

std::optional<ApiError> CheckSite(const http::request<http::string_body>& request,
                                  const AccessPolicy& policy, std::string_view listenAddress) {
  if (auto refused = CheckHost(request, policy, listenAddress)) return refused;
  return CheckOrigin(request);
}

}  // namespace dartline::pos
