/*
 * Splits the low byte of a status code into a nozzle number (low three bits) and a status class
 * (the other five), then words them: 0xD9 gives nozzle 1 and class 0xD8, filling.
 */
#include "line_commands/status_text.hpp"

#include <fmt/format.h>

#include "dartline/rod30.hpp"

namespace dartline::tools {

std::string StatusText(std::uint16_t code) {
  const int nozzle = code & 0x07;
  const int cls = code & 0xF8;
  if (code == kStatusUnknown) return "unknown (no report)";
  if (code == kStatusIdle) return "idle";
  if (cls == kStatusFilling)
    return nozzle == 0 ? "filling, preset reached" : fmt::format("filling, nozzle {}", nozzle);
  if (cls == kStatusNozzleLifted) return fmt::format("nozzle {} lifted", nozzle);
  if (cls == kStatusAuthorized)
    return nozzle == 0 ? "authorized" : fmt::format("authorized, nozzle {}", nozzle);
  return "unrecognized status";
}

bool IsFilling(std::uint16_t code) {
  // The mask drops the nozzle bits, so 0xD8, preset reached, still counts as filling.
  return (code & 0xF8) == kStatusFilling;
}
bool IsIdle(std::uint16_t code) {
  return code == kStatusIdle;
}

}  // namespace dartline::tools
