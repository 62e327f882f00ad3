/*
 * Gathers a reply byte by byte and lets the caller's check decide whether it is complete. Take()
 * stores bytes and offers them at a stop flag or at replyMax, while Gap() offers what was pending
 * when the line paused. A refusal at a stop flag leaves room for another frame; a refused prefix
 * ends in Over. Start() has to succeed first, because without a buffer Take() ignores every byte.
 */
#include "dartline/line/reception.hpp"

#include <algorithm>

#include "dartline/frame.hpp"

namespace dartline::line {

bool Reception::Start(std::uint8_t line, ReplyCheck check, std::span<std::uint8_t> buffer,
                      std::uint8_t replyMax, std::uint8_t address) noexcept {
  *this = Reception{};
  // The buffer needs one byte beyond replyMax, so a limit of 8 takes at least 9. A failure leaves
  // the object reset.
  if (replyMax == 0 || buffer.size() < replyMax + 1u) return false;
  line_ = line;
  check_ = check;
  buffer_ = buffer;
  replyMax_ = replyMax;
  address_ = address;
  return true;
}

Reception::Verdict Reception::Take(std::uint8_t byte) {
  if (Ended() || buffer_.empty()) return Verdict::None;
  if (fresh_) {
    if (byte != address_) return Verdict::None;  // noise before a reply
    fresh_ = false;
    // Kept so that dropping one of our own frames can restore begun_.
    begunBefore_ = begun_;
    begun_ = true;
    rawCount_ = 0;
  }
  if (received_ >= buffer_.size()) return Offer(false);  // cannot happen: replyMax comes first
  buffer_[received_++] = byte;
  if (rawCount_ < raw_.size()) raw_.at(rawCount_++) = byte;
  pending_ = true;
  const bool stopFlag = EndsFrame(buffer_.first(received_));
  if (stopFlag && IsOwnFrame()) {  // noise, as if it never came
    received_ = 0;
    pending_ = false;
    fresh_ = true;
    begun_ = begunBefore_;
    return Verdict::None;
  }
  if (!stopFlag && received_ < replyMax_) return Verdict::None;
  return Offer(stopFlag);
}

bool Reception::IsOwnFrame() const noexcept {
  const auto got = buffer_.first(received_);
  return std::any_of(own_.begin(), own_.end(), [&](std::span<const std::uint8_t> frame) {
    return !frame.empty() && std::equal(got.begin(), got.end(), frame.begin(), frame.end());
  });
}

Reception::Verdict Reception::Gap() {
  // Bytes already offered are not pending, so a pause after them offers nothing twice.
  if (Ended() || !pending_) return Verdict::None;
  return Offer(false);
}

Reception::Verdict Reception::Offer(bool atStopFlag) {
  pending_ = false;
  auto count = static_cast<std::uint8_t>(received_);
  if (check_(line_, buffer_.data(), replyMax_, count, 0)) {
    accepted_ = true;
    // The cap keeps the count within the replyMax + 1 bytes that Start() required.
    acceptedCount_ = std::min<std::size_t>(count, replyMax_ + 1u);
    return Verdict::Accepted;
  }
  received_ = 0;
  fresh_ = true;
  if (atStopFlag) return Verdict::Rejected;
  // A prefix was refused: whatever follows belongs to the same transmission.
  over_ = true;
  return Verdict::Over;
}

}  // namespace dartline::line
