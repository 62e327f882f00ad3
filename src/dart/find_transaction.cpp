#include "dartline/exceptions.hpp"
#include "dartline/frame.hpp"

namespace dartline {

int FindTransaction(std::span<const std::uint8_t> reply, std::uint8_t code) {
  if (reply.size() < 3) throw ERangeError();
  if (reply[2] == kSf) return -1;  // a three-byte frame: ADR, control byte, SF

  const std::size_t high = reply.size() - 1;
  std::size_t end = 0;  // where the CRC low byte stands
  for (std::size_t i = 0; i < high; ++i) {
    if (reply[i] == kEtx && reply[i + 1] == kSf) {
      end = i >= 2 ? i - 2 : 0;
      break;
    }
  }

  int found = -1;
  std::size_t p = 2;
  while (p < end) {  // end <= high - 3, so p + 1 stays inside the reply
    if (reply[p] == code) found = static_cast<int>(p);
    p += static_cast<std::size_t>(reply[p + 1]) + 2;
  }
  return found;
}

}  // namespace dartline
