/*
 * Simulates a line on a clock that moves only in Write, by the frame's wire time, and in Read, up
 * to the next byte or the timeout. Write turns the next scripted answer into timed bytes in
 * incoming_; Read and Discard take from its front only what has arrived by now_. Open must succeed
 * first: a closed line refuses Write and Read and leaves an injected failure pending.
 */
#include "fake_transport.hpp"

#include <algorithm>

namespace dartline::line::testing {

namespace {
TransportStatus Take(TransportError& fail) {
  TransportStatus status{fail, fail == TransportError::None ? "" : "injected"};
  // One shot: the next call of the same kind succeeds again.
  fail = TransportError::None;
  return status;
}
}  // namespace

void FakeTransport::Preload(const Bytes& bytes) {
  for (std::uint8_t b : bytes) incoming_.push_back({now_, b});
}

TransportStatus FakeTransport::Open(const LineSettings& settings) {
  TransportStatus status = Take(failOpen);
  if (!status) return status;
  open_ = true;
  settings_ = settings;
  opens.push_back(settings);
  return status;
}

TransportStatus FakeTransport::Write(std::span<const std::uint8_t> bytes) {
  if (!open_) return {TransportError::NotOpen, "not open"};
  TransportStatus status = Take(failWrite);
  if (!status) return status;
  writes.emplace_back(bytes.begin(), bytes.end());
  now_ += CharacterTime() * static_cast<int>(bytes.size());  // the frame's wire time
  leftAt.push_back(now_);
  if (!answers_.empty()) {
    for (const Arrival& a : answers_.front()) {
      Micros at = now_ + a.after;
      for (std::uint8_t b : a.bytes) {
        incoming_.push_back({at, b});
        at += CharacterTime();
      }
    }
    answers_.pop_front();
    // Bytes of an earlier answer may still be to come, and Read looks only at the front.
    std::stable_sort(incoming_.begin(), incoming_.end(),
                     [](const Timed& x, const Timed& y) { return x.at < y.at; });
  }
  return status;
}

ReadResult FakeTransport::Read(std::span<std::uint8_t> out, Micros timeout) {
  ++reads;
  if (!open_) return {0, {TransportError::NotOpen, "not open"}};
  if (TransportStatus status = Take(failRead); !status) return {0, status};
  // A byte due exactly at the timeout is still read.
  if (incoming_.empty() || incoming_.front().at > now_ + timeout) {
    now_ += timeout;
    return {};
  }
  now_ = std::max(now_, incoming_.front().at);
  std::size_t n = 0;
  while (n < out.size() && !incoming_.empty() && incoming_.front().at <= now_) {
    out[n++] = incoming_.front().byte;
    incoming_.pop_front();
  }
  return {n, {}};
}

void FakeTransport::Discard() noexcept {
  while (!incoming_.empty() && incoming_.front().at <= now_) incoming_.pop_front();
}

}  // namespace dartline::line::testing
