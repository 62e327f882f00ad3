// The checks a section of the station file is read with. Each refusal is a
// ConfigError that names the file and the line of the node at fault.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <toml++/toml.h>

#include "config/config_error.hpp"

namespace dartline::config {

// The file's text; ConfigError "cannot be read" when it cannot.
std::string ReadText(const std::filesystem::path& file);
// The text as TOML; a syntax error is a ConfigError at its line.
toml::table ParseTable(std::string_view text, const std::string& fileName);

class Reader {
 public:
  explicit Reader(std::string file) : file_(std::move(file)) {}

  [[noreturn]] void Fail(const toml::node& at, const std::string& reason) const;
  [[noreturn]] void Fail(int line, const std::string& reason) const;

  void OnlyKeys(const toml::table& t, std::initializer_list<std::string_view> known,
                const std::string& where) const;
  std::int64_t Int(const toml::table& t, std::string_view key, std::int64_t fallback,
                   std::int64_t low, std::int64_t high, bool required = false) const;
  std::string String(const toml::table& t, std::string_view key, bool required) const;
  bool Bool(const toml::table& t, std::string_view key, bool fallback) const;
  // An array of tables written [[key]]; null when the key is absent.
  const toml::array* Tables(const toml::table& root, std::string_view key) const;
  // A single table written [key]; null when the key is absent.
  const toml::table* Table(const toml::table& root, std::string_view key) const;

 private:
  std::string file_;
};

}  // namespace dartline::config
