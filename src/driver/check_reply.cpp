// The reply check: decides whether the bytes received so far are an accepted
// DART reply, removes stuffing, verifies the CRC, reacts to NAK, and keeps the
// per-pump cache of incomplete replies.
#include <algorithm>

#include "dartline/frame.hpp"
#include "dartline/rod30.hpp"
#include "dartline/sleep.hpp"

namespace dartline {
namespace {

constexpr std::size_t kRepeatThreshold = 4;  // a repeat must match over more bytes than this

// A control byte of the acknowledging kind (0xC0 and up) must carry the TX#
// of the DATA frame sent: plain ACK or ACK with POLL. Anything else up there
// is a bit error or an answer to another frame. Below 0xC0 the acknowledgement
// rule decides later; with no TX# awaited the form alone decides.
bool AcknowledgesAwaitedTx(std::uint8_t control, std::uint8_t awaitedTx) {
  if (awaitedTx == kNoTxAwaited || control < kAckControl) return true;
  return control == kAckControl + awaitedTx || control == kAckPollControl + awaitedTx;
}

// The TRANS LNG data runs from position 2 end exactly where the CRC begins.
bool TransactionsFill(std::span<const std::uint8_t> frame) {
  std::size_t p = 2;
  while (p < frame.size()) {
    if (p + 1 >= frame.size()) return false;
    p += 2u + frame[p + 1];
  }
  return p == frame.size();
}

}  // namespace

bool ROD30::CheckReply(std::uint8_t line, std::uint8_t* bytes, int highIndex, std::uint8_t& count,
                       std::int32_t /*extra*/) {
  auto report = [&](std::uint8_t status, std::int32_t error) {
    Port->SetLineStatus(line, status);
    Port->SetLineError(line, error);
  };
  const std::size_t n = count;
  // Never look at bytes that were not received or lie outside the buffer.
  if (bytes == nullptr || highIndex < 0 || n < 2 || n > static_cast<std::size_t>(highIndex) + 1) {
    report(kLineFault, kLineErrorShortReply);
    return false;
  }
  const std::span<std::uint8_t> buffer(bytes, static_cast<std::size_t>(highIndex) + 1);

  // A reply from any other station than the one addressed is not ours.
  if (buffer[0] != AwaitedAddress[line]) {
    report(kLineFault, kLineErrorRejected);
    return false;
  }

  if (n <= 3) {
    if (ControlKind(buffer[1]) == kNakControl) {
      // The TX# sequence runs on. Starting it over at 1 would, sooner or
      // later, repeat the TX# the pump took last (a NAK may even be a damaged
      // ACK), and a pump drops a repeat unread while acknowledging it.
      report(kLineFault, kLineErrorRejected);
      return false;
    }
    // ADR SF is a reply that lost its control byte, not a frame.
    if (n < 3 || buffer[n - 1] != kSf) {
      report(kLineFault, kLineErrorShortReply);
      return false;
    }
    if (!AcknowledgesAwaitedTx(buffer[1], AwaitedTx[line])) {
      report(kLineFault, kLineErrorRejected);  // damaged, or the ACK of another frame
      return false;
    }
    report(kLineGood, kLineErrorNone);
    return true;
  }

  if (buffer[n - 2] == kEtx && buffer[n - 1] == kSf) {
    const std::size_t unstuffed = RemoveStuffing(buffer, n);
    count = static_cast<std::uint8_t>(unstuffed);
    // A frame is transactions end to end. The CRC cannot see a zero byte
    // doubled or lost where its register stands at 0xC001; the lengths can.
    // (FrameCrcMatches is false when nothing holds a CRC.)
    if (FrameCrcMatches(buffer.first(unstuffed)) && TransactionsFill(buffer.first(unstuffed - 4))) {
      report(kLineGood, kLineErrorNone);
      return true;
    }
    report(kLineFault, kLineErrorRejected);
    return false;
  }

  // Incomplete: accept a repeat of the stored beginning, cut back to its
  // complete transactions; otherwise remember it.
  if (!IsPumpAddress(buffer[0])) return false;
  const int pump = buffer[0] - kAddressBase;
  auto& stored = PartialReply[line][pump];
  std::uint8_t& storedLength = PartialLen[line][pump];
  const std::size_t m = std::min<std::size_t>(n - 1, storedLength);

  if (m > kRepeatThreshold && std::equal(buffer.begin(), buffer.begin() + m, stored.data())) {
    std::size_t p = 2;
    for (;;) {
      const std::size_t next = p + 2 + buffer[p + 1];
      if (next >= m - 1) break;
      p = next;
    }
    report(kLineFault, kLineErrorShortReply);
    if (p + 3 >= buffer.size() || p + 4 > 255) return false;  // no room for ETX SF
    buffer[p + 2] = kEtx;
    buffer[p + 3] = kSf;
    count = static_cast<std::uint8_t>(p + 4);
    report(kLineGood, kLineErrorNone);
    Sleep(0);
    return true;
  }

  std::copy(buffer.begin(), buffer.begin() + (n - 1), stored.data());
  storedLength = static_cast<std::uint8_t>(n - 1);
  return false;
}

}  // namespace dartline
