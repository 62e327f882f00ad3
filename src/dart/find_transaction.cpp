#include "dartline/exceptions.hpp"
#include "dartline/frame.hpp"
#include "dartline/transactions.hpp"

namespace dartline {
namespace {

// Where the CRC low byte of a received frame stands: two bytes ahead of its
// first ETX SF pair; 0 when there is none.
std::size_t CrcStart(std::span<const std::uint8_t> reply) noexcept {
  for (std::size_t i = 0; i + 1 < reply.size(); ++i) {
    if (reply[i] == kEtx && reply[i + 1] == kSf) return i >= 2 ? i - 2 : 0;
  }
  return 0;
}

}  // namespace

int FindTransaction(std::span<const std::uint8_t> reply, std::uint8_t code) {
  if (reply.size() < 3) throw ERangeError();
  if (reply[2] == kSf) return -1;  // a three-byte frame: ADR, control byte, SF

  const std::size_t end = CrcStart(reply);
  int found = -1;
  std::size_t p = 2;
  while (p < end) {  // end <= size - 4, so p + 1 stays inside the reply
    if (reply[p] == code) found = static_cast<int>(p);
    p += static_cast<std::size_t>(reply[p + 1]) + 2;
  }
  return found;
}

namespace dart {

std::optional<std::span<const std::uint8_t>> TransactionData(std::span<const std::uint8_t> frame,
                                                             std::uint8_t code) {
  if (frame.size() < 3) return std::nullopt;
  const int found = FindTransaction(frame, code);
  if (found < 0) return std::nullopt;
  const auto data = static_cast<std::size_t>(found) + 2;
  const std::size_t length = frame[static_cast<std::size_t>(found) + 1];
  if (data + length > CrcStart(frame)) return std::nullopt;
  return frame.subspan(data, length);
}

}  // namespace dart
}  // namespace dartline
