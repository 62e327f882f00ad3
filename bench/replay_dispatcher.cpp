/*
 * Moves one script step per Transact and copies a reply to the caller only once it fits and the
 * check accepts it.
 */
#include "replay_dispatcher.hpp"

#include <algorithm>
#include <span>

namespace dartline::bench {

std::int32_t ReplayDispatcher::Transact(std::uint8_t line, const std::uint8_t*, std::uint8_t,
                                        std::uint8_t* reply, std::uint8_t replyMax, std::uint8_t) {
  const ScriptStep& step = script_.at(next_);
  // Advancing before any return keeps later calls in step with the recording even when this one is
  // refused; after the last step it wraps to 0.
  next_ = (next_ + 1) % script_.size();
  if (replyMax == 0) {
    if (!step.reply.empty()) ++mismatched_;
    return 0;
  }
  if (step.reply.empty() || step.reply.size() > replyMax) {
    ++mismatched_;
    status_ = kLineFault;
    return -1;
  }
  const std::span<std::uint8_t> rx(rx_);
  std::copy(step.reply.begin(), step.reply.end(), rx.begin());
  auto count = static_cast<std::uint8_t>(step.reply.size());
  if (!check_(line, rx.data(), replyMax, count, 0)) {
    ++rejected_;
    return 0;
  }
  const std::span<std::uint8_t> out(reply, replyMax + 1u);
  std::copy_n(rx.begin(), std::min<std::size_t>(count, out.size()), out.begin());
  return 0;
}

}  // namespace dartline::bench
