#include "dartline/frame.hpp"
#include "dartline/rod30.hpp"

namespace dartline {

std::uint8_t NextTxSeq(std::uint8_t& entry) noexcept {
  const std::uint8_t current = entry;
  entry = current >= 15 ? 0 : static_cast<std::uint8_t>(current + 1);
  return current;
}

void ApplySequenceGuard(std::uint8_t& entry) noexcept {
  if (entry == 0) entry = 1;
}

std::uint8_t ROD30::NextTxSeq(std::uint8_t channel, std::uint8_t pump) {
  return dartline::NextTxSeq(TxSeq[channel][pump]);
}

void ROD30::SequenceGuard(std::uint8_t channel, std::uint8_t pump) {
  ApplySequenceGuard(TxSeq[channel][pump]);
}

}  // namespace dartline
