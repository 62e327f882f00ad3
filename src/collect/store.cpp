/*
 * Reads numbers from text cells, chooses the engine for a database's address and hides passwords
 * in text meant for logs. PasswordSpans finds them as start and end offsets into the URI, which
 * Redact replaces in place. Without a PostgreSQL prefix a string is taken as an SQLite path and
 * has no spans.
 */
#include "store.hpp"

#include <charconv>

#include "postgres_store.hpp"
#include "sqlite_store.hpp"

namespace dartline::collect {

std::optional<std::int64_t> Row::MaybeInt(std::size_t column) const {
  const auto& cell = cells.at(column);
  if (!cell) return std::nullopt;
  std::int64_t v = 0;
  // Parsing stops at the first character that is no part of a whole number: "12.0" gives 12 with
  // `end` on the dot, "12x" is refused below.
  const auto [end, ec] = std::from_chars(cell->data(), cell->data() + cell->size(), v);
  if (ec != std::errc{}) throw std::runtime_error("not a whole number: \"" + *cell + "\"");
  // A sum reads back as "12.0" from some engines: the whole part is the number.
  if (end != cell->data() + cell->size() && *end != '.')
    throw std::runtime_error("not a whole number: \"" + *cell + "\"");
  return v;
}

std::int64_t Row::Int(std::size_t column) const {
  return MaybeInt(column).value_or(0);
}

std::string Row::Text(std::size_t column) const {
  return cells.at(column).value_or("");
}

bool IsPostgresUri(std::string_view where) {
  return where.starts_with("postgresql://") || where.starts_with("postgres://");
}

namespace {

// Where a URI's passwords are: user:PASSWORD@ and password=PASSWORD.
std::vector<std::pair<std::size_t, std::size_t>> PasswordSpans(std::string_view uri) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  if (!IsPostgresUri(uri)) return spans;
  const std::size_t from = uri.find("://") + 3;
  const std::size_t authorityEnd = std::min(uri.find_first_of("/?#", from), uri.size());
  const std::size_t at = uri.rfind('@', authorityEnd);
  if (at != std::string_view::npos && at >= from) {
    const std::size_t colon = uri.find(':', from);
    // A colon behind the @ belongs to the port.
    if (colon < at) spans.emplace_back(colon + 1, at);
  }
  // p stands on the ? or & ahead of a parameter; npos and the URI's size both end the loop.
  for (std::size_t p = uri.find('?', authorityEnd); p < uri.size();) {
    const std::size_t start = p + 1;
    const std::size_t end = std::min(uri.find('&', start), uri.size());
    if (uri.substr(start).starts_with("password=")) spans.emplace_back(start + 9, end);
    p = end;
  }
  return spans;
}

}  // namespace

std::string Redact(std::string_view where) {
  std::string out(where);
  const auto spans = PasswordSpans(where);
  // Last span first: "***" may differ in length from the password and would shift the offsets
  // behind it.
  for (auto it = spans.rbegin(); it != spans.rend(); ++it)
    out.replace(it->first, it->second - it->first, "***");
  return out;
}

std::string RedactIn(std::string message, std::string_view uri) {
  for (const auto& [from, to] : PasswordSpans(uri)) {
    const std::string secret(uri.substr(from, to - from));
    for (std::size_t p; !secret.empty() && (p = message.find(secret)) != std::string::npos;)
      message.replace(p, secret.size(), "***");
  }
  return message;
}

std::unique_ptr<Store> OpenStore(const std::string& where) {
  if (IsPostgresUri(where)) return OpenPostgresStore(where);
  return OpenSqliteStore(where);
}

}  // namespace dartline::collect
