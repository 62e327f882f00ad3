/*
 * Joins file, line and reason into one message; the base formats them before the members move them
 * away.
 */
#include "config_error.hpp"

#include <utility>

#include <fmt/format.h>

namespace dartline::config {

ConfigError::ConfigError(std::string file, int line, std::string reason)
    : std::runtime_error(fmt::format("{}:{}: {}", file, line, reason)),
      file_(std::move(file)),
      line_(line),
      reason_(std::move(reason)) {}

}  // namespace dartline::config
