// The driver's host status code in words.
#pragma once

#include <cstdint>
#include <string>

namespace dartline::tools {

// "idle", "nozzle 2 lifted", "authorized, nozzle 1", "filling, nozzle 1", ...
std::string StatusText(std::uint16_t code);

bool IsFilling(std::uint16_t code);  // 0xD8..0xDF
bool IsIdle(std::uint16_t code);     // 0xC0

}  // namespace dartline::tools
