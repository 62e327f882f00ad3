/*
 * Parses request targets and whole numbers strictly. ParseTarget cuts the raw text at its
 * separators first and decodes each piece afterwards, so an escaped "%2F" stays inside its segment
 * instead of splitting it.
 */
#include "pos/target.hpp"

#include <charconv>

#include "pos/api_error.hpp"

namespace dartline::pos {

namespace {

ApiError BadTarget(std::string message) {
  return {boost::beast::http::status::bad_request, "bad_target", std::move(message), ""};
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes once: "%2541" becomes "%41". A plus turns into a space in the query but stays a plus in
// the path.
std::string Decode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie within the text, so "%4" at the end is refused without reading past
      // it.
      const int hi = i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
      const int lo = hi >= 0 ? HexValue(text[i + 2]) : -1;
      if (lo < 0) throw BadTarget("bad %-escape in the request target");
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      c = ' ';
    }
    if (c == '\0') throw BadTarget("NUL in the request target");
    out.push_back(c);
  }
  return out;
}

}  // namespace

Target ParseTarget(std::string_view target) {
  if (target.empty() || target.front() != '/')
    throw BadTarget("the target must be an absolute path");
  Target out;
  const std::size_t mark = target.find('?');
  std::string_view path = target.substr(0, mark);
  if (mark != std::string_view::npos) {
    std::string_view query = target.substr(mark + 1);
    while (!query.empty()) {
      const std::size_t amp = query.find('&');
      const std::string_view pair = query.substr(0, amp);
      if (!pair.empty()) {
        const std::size_t eq = pair.find('=');
        // "a=1&b" gives {"a", "1"} and {"b", ""}; empty pairs, as in "a=1&&b", are skipped. Order
        // and duplicates are kept for the caller to judge.
        out.query.emplace_back(
            Decode(pair.substr(0, eq), true),
            eq == std::string_view::npos ? "" : Decode(pair.substr(eq + 1), true));
      }
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  path.remove_prefix(1);
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    if (segment.empty()) throw BadTarget("empty segment in the request path");
    out.segments.push_back(Decode(segment, false));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);  // a trailing slash leaves path empty
  }
  return out;
}

bool ParseInteger(std::string_view text, long long min, long long max, long long& out) {
  // INT64_MAX has 19 digits, so longer text is refused, even if it is only leading zeros.
  if (text.empty() || text.size() > 19) return false;
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that does not fit, so "12x" is caught by the end
  // check. out is written only on success, which lets callers preset a default.
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  if (text.front() == '+' || value < min || value > max) return false;
  out = value;
  return true;
}

}  // namespace dartline::pos
