// The office's page and its files, built into the binary from src/collect/web.
#pragma once

#include <string_view>

#include "pos/web_asset.hpp"

namespace dartline::collect {

using pos::WebAsset;
const WebAsset* FindWebAsset(std::string_view path);

}  // namespace dartline::collect
