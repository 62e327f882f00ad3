/*
 * Computes a bit-reflected CRC-16 that starts at 0, with an update per byte so that frame parts
 * can be fed in turn without joining them.
 */
#include "dartline/frame.hpp"

namespace dartline {

void Crc16Update(std::uint16_t& crc, std::uint8_t byte) noexcept {
  for (int bit = 0; bit < 8; ++bit) {
    const bool low = ((crc ^ byte) & 1u) != 0;
    crc = static_cast<std::uint16_t>(crc >> 1);
    if (low) crc ^= 0xA001u;
    byte = static_cast<std::uint8_t>(byte >> 1);
  }
}

std::uint16_t Crc16(std::span<const std::uint8_t> bytes) noexcept {
  std::uint16_t crc = 0;
  for (std::uint8_t b : bytes) Crc16Update(crc, b);
  return crc;
}

}  // namespace dartline
