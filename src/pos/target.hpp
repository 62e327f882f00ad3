// A request target split into decoded path segments and query parameters.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dartline::pos {

struct Target {
  std::vector<std::string> segments;  // "/api/pumps/3" -> {"api", "pumps", "3"}
  std::vector<std::pair<std::string, std::string>> query;
};

// Throws ApiError (400) on a malformed target: not absolute, a bad %-escape,
// a NUL, or an empty segment other than a trailing slash.
Target ParseTarget(std::string_view target);

// A whole decimal number in [min, max]; nothing else.
bool ParseInteger(std::string_view text, long long min, long long max, long long& out);

}  // namespace dartline::pos
