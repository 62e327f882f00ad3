// The forecourt page and its assets, built into the binary from src/pos/web,
// and the API's OpenAPI document from src/pos/openapi.json.
#pragma once

#include <string_view>

#include "pos/web_asset.hpp"

namespace dartline::pos {

const WebAsset* FindWebAsset(std::string_view path);

}  // namespace dartline::pos
