// One request/reply exchange through the port dispatcher, and the
// acknowledgement rule that commands apply to its reply.
#include "dartline/frame.hpp"
#include "dartline/rod30.hpp"

namespace dartline {

std::int32_t ROD30::Exchange(std::uint8_t channel, std::uint8_t pump,
                             std::span<std::uint8_t> buffer, std::uint8_t length,
                             std::uint8_t replyMax) {
  CheckAddress(channel, pump);
  if (length == 0 || buffer.size() < length || buffer.size() < replyMax + 1u) {
    throw ERangeError();
  }
  FrameBuffer frame;
  const std::uint8_t frameLength =
      BuildFrame(pump, TxSeq[channel][pump], buffer.first(length), frame);
  Port->SetReplyCheck(channel, ReplyCheck::Bind<&ROD30::CheckReply>(*this));

  // Only the addressed pump may answer, and after a DATA frame only an
  // acknowledgement of its TX# counts; the reply check enforces both.
  AwaitedAddress[channel] = frame[0];
  AwaitedTx[channel] =
      ControlKind(frame[1]) == kDataControl && frameLength > 3 ? TxSeqOf(frame[1]) : kNoTxAwaited;
  struct Done {
    ROD30& d;
    std::uint8_t channel;
    ~Done() {
      d.AwaitedAddress[channel] = 0;
      d.AwaitedTx[channel] = kNoTxAwaited;
    }
  } done{*this, channel};
  std::int32_t result = 0;
  try {
    result = Port->Transact(channel, frame.data(), frameLength, buffer.data(), replyMax, frame[0]);
    ChannelState[channel] = Port->GetLineStatus(channel);
  } catch (...) {
    result = Port->GetLineError(channel);
    // A failure must never read as success.
    return result != 0 ? result : -1;
  }
  return result;
}

bool ROD30::Acknowledged(std::uint8_t channel, std::uint8_t replyControl) {
  if (ChannelState[channel] != kLineGood) return false;
  if (replyControl >= kAckControl) {
    ChannelState[channel] = kLineGood;
    return true;
  }
  ChannelState[channel] = kLineFault;
  return false;
}

}  // namespace dartline
