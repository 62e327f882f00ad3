/*
 * Write picks the reply and Read hands it out in pieces no larger than the caller's buffer.
 */
#include "replay_transport.hpp"

#include <algorithm>

namespace dartline::bench {

line::TransportStatus ReplayTransport::Write(std::span<const std::uint8_t>) {
  current_ = &script_.at(next_);
  next_ = (next_ + 1) % script_.size();
  sent_ = 0;
  return {};
}

line::ReadResult ReplayTransport::Read(std::span<std::uint8_t> out, line::Micros timeout) {
  // With nothing written yet or the reply used up, adding the timeout lets a caller's deadline
  // pass without real waiting.
  if (current_ == nullptr || sent_ == current_->reply.size()) {
    now_ += timeout;
    return {};
  }
  const auto rest = std::span<const std::uint8_t>(current_->reply).subspan(sent_);
  const std::size_t n = std::min(rest.size(), out.size());
  std::copy_n(rest.begin(), n, out.begin());
  sent_ += n;
  return {n, {}};
}

}  // namespace dartline::bench
