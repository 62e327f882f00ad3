/*
 * Applies the free TX# functions to the driver's own counter for one channel and pump.
 */
#include "dartline/frame.hpp"
#include "dartline/rod30.hpp"

namespace dartline {

std::uint8_t ROD30::NextTxSeq(std::uint8_t channel, std::uint8_t pump) {
  return dartline::NextTxSeq(TxSeq[channel][pump]);
}

void ROD30::SequenceGuard(std::uint8_t channel, std::uint8_t pump) {
  ApplySequenceGuard(TxSeq[channel][pump]);
}

}  // namespace dartline
