// The forecourt page and its assets, built into the binary from src/pos/web,
// and the API's OpenAPI document from src/pos/openapi.json.
#pragma once

#include <string_view>

namespace dartline::pos {

struct WebAsset {
  std::string_view path;  // "/", "/app.js", ..., "/api/openapi.json"
  std::string_view contentType;
  std::string_view body;
};

const WebAsset* FindWebAsset(std::string_view path);

}  // namespace dartline::pos
