/*
 * Decides whether an HTTP request may proceed. Both checks return nothing to let it pass, or an
 * ApiError that says why not: CheckAccess() answers unauthorized when the token is missing or
 * wrong, CheckOrigin() answers forbidden when Origin and Host differ. They share no state and do
 * not call each other.
 */
#include "pos/access.hpp"

#include <boost/beast/http/field.hpp>

namespace dartline::pos {

namespace http = boost::beast::http;

// Runs over the longer length and collects differences without leaving early, so the time taken
// does not show where the first mismatch lies.
bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() > b.size() ? a.size() : b.size();
  // Unequal lengths count as a difference from the start; otherwise the zero padding would make
  // "a" equal to "a" followed by a zero byte.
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
  // An empty configured token turns the check off, and calls that change nothing need one only
  // under tokenForAll.
  if (policy.token.empty() || (!changes && !policy.tokenForAll)) return std::nullopt;
  std::string_view given = queryToken;
  const auto header = request.find(http::field::authorization);
  if (header != request.end()) {
    const std::string_view value(header->value().data(), header->value().size());
    constexpr std::string_view kScheme = "bearer ";  // the scheme's case does not matter
    bool bearer = value.size() > kScheme.size();
    for (std::size_t i = 0; bearer && i < kScheme.size(); ++i) {
      bearer = (value[i] | 0x20) == kScheme[i];
    }
    if (bearer) {
      given = value.substr(kScheme.size());
    } else {
      // An Authorization header of another form also discards the query token, so there is no
      // falling back to it.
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

}  // namespace dartline::pos
