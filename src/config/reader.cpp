/*
 * Loads a station file and reads checked values from its TOML tables. ReadText gives the text,
 * ParseTable makes a table of it, and a Reader then picks out single keys, its Fail methods
 * throwing ConfigError with a source line. For an absent key the getters return a fallback, an
 * empty string or null, unless it is required; a value of the wrong type is refused at its own
 * line.
 */
#include "reader.hpp"

#include <cstdio>

#include <fmt/format.h>

namespace dartline::config {

std::string ReadText(const std::filesystem::path& file) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) throw ConfigError(file.string(), 0, "cannot be read");
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
  std::fclose(f);
  return text;
}

toml::table ParseTable(std::string_view text, const std::string& fileName) {
  try {
    return toml::parse(text, fileName);
  } catch (const toml::parse_error& e) {
    // The TOML library's own exception ends here, so a syntax error reaches the caller in the same
    // form as a refused value.
    throw ConfigError(fileName, static_cast<int>(e.source().begin.line),
                      std::string(e.description()));
  }
}

void Reader::Fail(const toml::node& at, const std::string& reason) const {
  throw ConfigError(file_, static_cast<int>(at.source().begin.line), reason);
}

void Reader::Fail(int line, const std::string& reason) const {
  throw ConfigError(file_, line, reason);
}

void Reader::OnlyKeys(const toml::table& t, std::initializer_list<std::string_view> known,
                      const std::string& where) const {
  // A misspelt key is refused here; otherwise the getters would take the right one as absent and
  // could quietly use its fallback.
  for (const auto& [key, value] : t) {
    bool ok = false;
    for (auto k : known) ok = ok || key.str() == k;
    if (!ok) Fail(value, fmt::format("unknown key '{}' in {}", key.str(), where));
  }
}

std::int64_t Reader::Int(const toml::table& t, std::string_view key, std::int64_t fallback,
                         std::int64_t low, std::int64_t high, bool required) const {
  const toml::node* n = t.get(key);
  if (!n) {
    // An absent key has no line of its own, so the table's is given.
    if (required) Fail(t, fmt::format("'{}' is missing", key));
    return fallback;
  }
  // value_exact converts nothing: 5.0 and "5" are both refused.
  const auto v = n->value_exact<std::int64_t>();
  if (!v) Fail(*n, fmt::format("'{}' must be a whole number", key));
  // Both ends are allowed. The range binds only what the file says; a fallback is returned
  // unchecked.
  if (*v < low || *v > high)
    Fail(*n, fmt::format("'{}' must be {}..{}, not {}", key, low, high, *v));
  return *v;
}

std::string Reader::String(const toml::table& t, std::string_view key, bool required) const {
  const toml::node* n = t.get(key);
  if (!n) {
    if (required) Fail(t, fmt::format("'{}' is missing", key));
    return {};
  }
  const auto v = n->value_exact<std::string>();
  if (!v) Fail(*n, fmt::format("'{}' must be a string", key));
  return *v;
}

bool Reader::Bool(const toml::table& t, std::string_view key, bool fallback) const {
  const toml::node* n = t.get(key);
  if (!n) return fallback;
  const auto v = n->value_exact<bool>();
  if (!v) Fail(*n, fmt::format("'{}' must be true or false", key));
  return *v;
}

const toml::array* Reader::Tables(const toml::table& root, std::string_view key) const {
  const toml::node* n = root.get(key);
  if (!n) return nullptr;
  const toml::array* a = n->as_array();
  if (!a || !a->is_array_of_tables()) Fail(*n, fmt::format("'{0}' must be written [[{0}]]", key));
  return a;
}

const toml::table* Reader::Table(const toml::table& root, std::string_view key) const {
  const toml::node* n = root.get(key);
  if (!n) return nullptr;
  // A key written [[key]] is an array and is refused here too.
  if (!n->as_table()) Fail(*n, fmt::format("'{0}' must be a table: [{0}]", key));
  return n->as_table();
}

}  // namespace dartline::config
