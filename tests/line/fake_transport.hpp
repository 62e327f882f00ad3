// A scripted Transport on a fake clock: for each frame written, the bytes the
// line brings back and when (relative to the moment the frame has left).
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "dartline/line/transport.hpp"

namespace dartline::line::testing {

using Bytes = std::vector<std::uint8_t>;

struct Arrival {
  Micros after;  // since the frame had left
  Bytes bytes;   // arrive one character time apart
};
using Answer = std::vector<Arrival>;  // empty: silence

class FakeTransport final : public Transport {
 public:
  // The answer to the next frame written (taken in order; none left: silence).
  void Queue(Answer answer) { answers_.push_back(std::move(answer)); }
  // Bytes that are already waiting before the next frame is written.
  void Preload(const Bytes& bytes);

  TransportStatus Open(const LineSettings& settings) override;
  void Close() noexcept override { open_ = false; }
  bool IsOpen() const noexcept override { return open_; }
  TransportStatus Write(std::span<const std::uint8_t> bytes) override;
  ReadResult Read(std::span<std::uint8_t> out, Micros timeout) override;
  void Discard() noexcept override;
  Micros Now() const noexcept override { return now_; }

  // Failures to inject: the next Open / Write / Read returns this error.
  TransportError failOpen = TransportError::None;
  TransportError failWrite = TransportError::None;
  TransportError failRead = TransportError::None;

  std::vector<LineSettings> opens;  // every successful Open
  std::vector<Bytes> writes;        // every frame written
  std::vector<Micros> leftAt;       // when each frame had left
  int reads = 0;

 private:
  struct Timed {
    Micros at;
    std::uint8_t byte;
  };
  Micros CharacterTime() const { return settings_.CharacterTime(); }

  bool open_ = false;
  LineSettings settings_;
  Micros now_{1'000'000};
  std::deque<Answer> answers_;
  std::deque<Timed> incoming_;  // in time order
};

}  // namespace dartline::line::testing
