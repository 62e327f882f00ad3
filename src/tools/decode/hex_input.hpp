// Captured bytes as people write them down: "50 31 01", "503101",
// "0x50,0x31", several per line, "#" to the end of a line is a comment.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dartline::tools {

struct HexParse {
  std::vector<std::uint8_t> bytes;
  std::string error;  // empty when the whole text was read
};

HexParse ParseHex(std::string_view text);

}  // namespace dartline::tools
