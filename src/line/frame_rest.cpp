#include "frame_rest.hpp"

#include <array>

#include "dartline/frame.hpp"

namespace dartline::line {
namespace {

constexpr std::size_t kControlFrame = 3;  // ADR CTRL SF
constexpr std::size_t kTrailer = 4;       // CRC CRC ETX SF
constexpr std::size_t kFirstTransaction = 2;

std::size_t Rest(std::size_t total, std::size_t have) noexcept {
  return total > have ? total - have : 1;
}

}  // namespace

std::size_t FrameRest(std::span<const std::uint8_t> reply) noexcept {
  // The frame as sent, before stuffing; a DLE at the end may still be one.
  std::array<std::uint8_t, 2 * kFrameCapacity> logical{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < reply.size() && n < logical.size(); ++i) {
    if (reply[i] == kDle) {
      if (i + 1 == reply.size()) return 1;
      if (reply[i + 1] == kSf) ++i;
    }
    logical[n++] = reply[i];
  }
  if (n < 2) return Rest(kControlFrame, n);
  if ((logical[1] >> 4) != (kDataControl >> 4)) return 1;  // only SF is left
  // A data frame: transactions of code, length and data, then the trailer.
  // Past the last transaction whose length is known, either the trailer or
  // another transaction follows.
  // A byte other than ETX where the trailer's ETX would stand rules the
  // trailer out there: another transaction has begun.
  std::size_t at = kFirstTransaction;
  for (;;) {
    if (n <= at + 1) return Rest(at + 2 + kTrailer, n);
    const std::size_t next = at + 2 + logical[at + 1];
    const bool transactionFollows = n > next + 2 && logical[next + 2] != kEtx;
    if (n < next + kTrailer && !transactionFollows) return Rest(next + kTrailer, n);
    at = next;
  }
}

}  // namespace dartline::line
