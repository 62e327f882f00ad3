// A station file with one piece changed, and the refusal its reader gives.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config/config_error.hpp"

namespace dartline::testing {

// The error `read` throws for `base` with its first `find` replaced by
// `replace`, or none when it accepts the text.
template <typename Read>
std::optional<config::ConfigError> Mended(const std::string& base, const std::string& find,
                                          const std::string& replace, Read read) {
  std::string text = base;
  const auto at = text.find(find);
  EXPECT_NE(at, std::string::npos) << find;
  if (at == std::string::npos) return std::nullopt;
  text.replace(at, find.size(), replace);
  try {
    read(text);
  } catch (const config::ConfigError& e) {
    return e;
  }
  return std::nullopt;
}

}  // namespace dartline::testing
