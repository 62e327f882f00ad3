/*
 * Passes a transaction on and, if it succeeds on a good line, notes the pump state from the reply;
 * otherwise the state noted before stays.
 */
#include "status_tap.hpp"

#include <span>

#include "dartline/frame.hpp"

namespace dartline::capi {

namespace {
constexpr std::uint8_t kDc1Status = 0x01;
}

std::int32_t StatusTap::Transact(std::uint8_t line, const std::uint8_t* frame,
                                 std::uint8_t frameLength, std::uint8_t* reply,
                                 std::uint8_t replyMax, std::uint8_t address) {
  const std::int32_t result = inner_.Transact(line, frame, frameLength, reply, replyMax, address);
  if (result != 0 || reply == nullptr || replyMax == 0 || inner_.GetLineStatus(line) != kLineGood)
    return result;
  // An accepted reply lies checked and unstuffed in reply[0..replyMax].
  const std::span<const std::uint8_t> bytes(reply, replyMax + 1u);
  const int at = FindTransaction(bytes, kDc1Status);
  // The state byte is two past the transaction's start; a reply ending before it changes nothing.
  if (at >= 0 && static_cast<std::size_t>(at) + 2 < bytes.size()) reported_ = bytes[at + 2];
  return result;
}

}  // namespace dartline::capi
