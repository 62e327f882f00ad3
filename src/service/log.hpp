// The service's log: one line per event, "time level message key=value ...",
// to stderr (the systemd journal takes it from there). Values with spaces or
// quotes are quoted. Nothing secret is ever passed in: no idempotency keys,
// only sale ids.
//
// Thread-safe: each line is written whole.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace dartline::service {

enum class LogLevel : std::uint8_t { Debug, Info, Warning, Error };

// "debug", "info", "warning", "error"; nullopt for anything else.
std::optional<LogLevel> ParseLogLevel(std::string_view text);

class Log {
 public:
  using Field = std::pair<std::string_view, std::string>;

  explicit Log(LogLevel level = LogLevel::Info, std::FILE* out = stderr)
      : level_(level), out_(out) {}

  bool Enabled(LogLevel level) const noexcept { return level >= level_; }
  void Write(LogLevel level, std::string_view message, std::initializer_list<Field> fields = {});
  void Debug(std::string_view m, std::initializer_list<Field> f = {}) {
    Write(LogLevel::Debug, m, f);
  }
  void Info(std::string_view m, std::initializer_list<Field> f = {}) {
    Write(LogLevel::Info, m, f);
  }
  void Warn(std::string_view m, std::initializer_list<Field> f = {}) {
    Write(LogLevel::Warning, m, f);
  }
  void Error(std::string_view m, std::initializer_list<Field> f = {}) {
    Write(LogLevel::Error, m, f);
  }

 private:
  std::mutex mutex_;
  LogLevel level_;
  std::FILE* out_;
};

}  // namespace dartline::service
