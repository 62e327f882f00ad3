// The office's page and its files, built into the binary from src/collect/web.
#pragma once

#include <string_view>

namespace dartline::collect {

struct WebAsset {
  std::string_view path;  // "/", "/office.js", ...
  std::string_view contentType;
  std::string_view body;
};

const WebAsset* FindWebAsset(std::string_view path);

}  // namespace dartline::collect
