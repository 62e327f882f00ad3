// A file of a page built into the binary: its path, type and bytes.
#pragma once

#include <string_view>

namespace dartline::pos {

struct WebAsset {
  std::string_view path;  // "/", "/app.js", ..., "/api/openapi.json"
  std::string_view contentType;
  std::string_view body;
};

}  // namespace dartline::pos
