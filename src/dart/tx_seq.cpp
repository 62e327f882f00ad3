// The block sequence number (TX#) of DATA frames.
#include "dartline/frame.hpp"

namespace dartline {

std::uint8_t NextTxSeq(std::uint8_t& entry) noexcept {
  const std::uint8_t current = entry;
  entry = current >= 15 ? 0 : static_cast<std::uint8_t>(current + 1);
  return current;
}

void ApplySequenceGuard(std::uint8_t& entry) noexcept {
  if (entry == 0) entry = 1;
}

}  // namespace dartline
