// SimulatedPump, the link: frames from the master, ACK/NAK, the pump's own
// TX# and the retransmission of a DATA frame until it is acknowledged.
#include <algorithm>

#include "dartline/sim/pump.hpp"

namespace dartline::sim {
namespace {

// Runs the link as stop and wait. HandleFrame checks a frame, lets time run through Heard, then
// answers a poll, takes an ACK, or applies DATA and acknowledges it. AnswerPoll keeps at most one
// DATA frame outstanding and repeats it at each poll until TakeAck sees its TX#. The two
// directions number their frames separately.
constexpr bool IsData(std::uint8_t control) noexcept {
  return ControlKind(control) == kDataControl;
}

// A FrameBuffer always has room for a control frame.
std::size_t ControlFrame(std::uint8_t address, std::uint8_t control, FrameBuffer& reply) {
  return EncodeControlFrame(address, control, reply);
}

}  // namespace

void SimulatedPump::Heard(Micros now) {
  // Must run before lastHeard_ changes, or the silence just ended would never count as a timeout.
  // The frame then meets a link already reset.
  Advance(now);
  lastHeard_ = now;
  linkIdle_ = false;
  ++link_.framesHeard;
}

void SimulatedPump::ResetLink() noexcept {
  nextTx_ = 0;
  // No TX# equals -1, so the master's next DATA frame is applied whatever number it carries.
  lastAcceptedTx_ = -1;
  // A frame still waiting for its ACK goes out again under the new numbering.
  if (pendingLength_ != 0) {
    pendingLength_ = 0;
    const std::span<const std::uint8_t> t(pendingTransactions_.data(), pendingTransactionsLength_);
    const auto control = static_cast<std::uint8_t>(kDataControl + nextTx_);
    // Encoded afresh from the kept transactions because the control byte carries the TX#. The
    // frame takes number 0, so the next new one gets 1.
    pendingLength_ = EncodeDataFrame(Address(), control, t, pending_);
    lastTxSent_ = nextTx_;
    nextTx_ = 1;
  }
}

std::size_t SimulatedPump::HandleFrame(std::span<const std::uint8_t> frame, Micros now,
                                       FrameBuffer& reply) {
  // Returns before Heard, so traffic for other pumps does not hold off this pump's link timeout.
  if (frame.size() < 3 || frame.size() > kFrameCapacity || frame[0] != Address()) return 0;
  if (frame.back() != kSf) return 0;
  Heard(now);
  const std::uint8_t control = frame[1];

  if (frame.size() == 3) {
    const std::uint8_t tx = TxSeqOf(control);
    switch (ControlKind(control)) {
      case kPollControl:
        if (control == kPollControl) return AnswerPoll(reply);
        return 0;
      case kAckControl:
        TakeAck(tx);
        return 0;
      case kAckPollControl:
        // The ACK comes first, so the poll half gets fresh news or EOT instead of the frame just
        // acknowledged.
        TakeAck(tx);
        return AnswerPoll(reply);
      default:  // the master's NAK (we send the frame again when polled), EOT, others
        return 0;
    }
  }
  if (!IsData(control)) return 0;

  FrameBuffer bytes{};
  std::copy(frame.begin(), frame.end(), bytes.begin());
  const std::size_t n = RemoveStuffing(bytes, frame.size());
  const std::uint8_t tx = TxSeqOf(control);
  // Six bytes are address, control, two of CRC, ETX and SF, which leaves n - 6 for transactions.
  // The length test must stay first, as it guards the indexes after it.
  const bool good = n >= 6 && bytes.at(n - 2) == kEtx && bytes.at(n - 1) == kSf &&
                    FrameCrcMatches(std::span<const std::uint8_t>(bytes.data(), n)) &&
                    !Refuses(std::span<const std::uint8_t>(bytes.data() + 2, n - 6));
  if (!good) {
    // lastAcceptedTx_ is untouched, so the master can send the frame again under the same TX# and
    // have it applied.
    ++link_.naksSent;
    return ControlFrame(Address(), static_cast<std::uint8_t>(kNakControl + tx), reply);
  }
  ++link_.acksSent;
  // If the ACK of TX# 3 is lost and the master repeats frame 3, the pump acknowledges it again
  // without, say, authorizing twice.
  if (settings_.ignoreRepeatedTx && lastAcceptedTx_ == tx) {
    ++link_.repeatsIgnored;
  } else {
    lastAcceptedTx_ = tx;
    ApplyTransactions(std::span<const std::uint8_t>(bytes.data() + 2, n - 6));
  }
  return ControlFrame(Address(), static_cast<std::uint8_t>(kAckControl + tx), reply);
}

std::size_t SimulatedPump::HandleDamagedFrame(std::span<const std::uint8_t> frame, Micros now,
                                              FrameBuffer& reply) {
  if (frame.size() < 2 || frame[0] != Address()) return 0;
  Heard(now);
  const std::uint8_t control = frame[1];
  ++link_.naksSent;
  const auto tx = static_cast<std::uint8_t>(IsData(control) ? TxSeqOf(control) : 0);
  return ControlFrame(Address(), static_cast<std::uint8_t>(kNakControl + tx), reply);
}

void SimulatedPump::TakeAck(std::uint8_t tx) noexcept {
  // An ACK that matches nothing is ignored.
  if (pendingLength_ != 0 && tx == lastTxSent_) {
    pendingLength_ = 0;
    pendingTransactionsLength_ = 0;
  }
}

std::size_t SimulatedPump::AnswerPoll(FrameBuffer& reply) {
  if (pendingLength_ == 0) {
    // Taking the report clears its marks, so pendingTransactions_ holds the only copy until the
    // ACK. Later changes set new marks and wait for the next frame.
    const std::size_t length = TakeReport(pendingTransactions_);
    if (length == 0) {
      ++link_.eotsSent;
      const auto tx = static_cast<std::uint8_t>(settings_.eotCarriesTxSeq ? lastTxSent_ : 0);
      return ControlFrame(Address(), static_cast<std::uint8_t>(kEotControl + tx), reply);
    }
    pendingTransactionsLength_ = length;
    const auto control = static_cast<std::uint8_t>(kDataControl + nextTx_);
    pendingLength_ = EncodeDataFrame(
        Address(), control, std::span<const std::uint8_t>(pendingTransactions_.data(), length),
        pending_);
    lastTxSent_ = nextTx_;
    // Wraps to 1, not 0, so 0 appears only on the first frame after a link reset.
    nextTx_ = nextTx_ >= kMaxTxSeq ? 1 : static_cast<std::uint8_t>(nextTx_ + 1);
    ++link_.dataFramesSent;
  } else {
    ++link_.retransmissions;
  }
  // A repeat sends the same bytes with the same TX#, even if the pump's figures have moved on
  // since.
  std::copy_n(pending_.begin(), pendingLength_, reply.begin());
  return pendingLength_;
}

}  // namespace dartline::sim
