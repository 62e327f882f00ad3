// A Transport whose every answer comes from the fuzzer: what the line brings
// back for each frame written (silence, raw bytes, a whole DATA frame, a
// short reply, our own frame echoed first), in pieces whose pauses the input
// picks too, from none (a clock that stands while bytes come) to 25 ms.
#pragma once

#include <algorithm>
#include <array>
#include <vector>

#include "dartline/exceptions.hpp"
#include "dartline/frame.hpp"
#include "dartline/line/transport.hpp"
#include "fuzz_support.hpp"

namespace dartline::fuzz {

class FuzzedTransport final : public line::Transport {
 public:
  explicit FuzzedTransport(Input& in) : in_(in) {}

  line::TransportStatus Open(const line::LineSettings& settings) override {
    settings_ = settings;
    open_ = true;
    return {};
  }
  void Close() noexcept override { open_ = false; }
  bool IsOpen() const noexcept override { return open_; }

  line::TransportStatus Write(std::span<const std::uint8_t> frame) override {
    if (!open_) return {line::TransportError::NotOpen, "not open"};
    const std::uint8_t mode = in_.Byte();
    if (mode == 0xFF) return {line::TransportError::Io, "fuzzed failure"};
    now_ += settings_.CharacterTime() * static_cast<int>(frame.size());
    ++writes;
    takenSinceWrite = 0;
    Answer(frame, mode);
    return {};
  }

  line::ReadResult Read(std::span<std::uint8_t> out, line::Micros timeout) override {
    if (!open_) return {0, {line::TransportError::NotOpen, "not open"}};
    if (head_ == queue_.size() || queue_[head_].at > now_ + timeout) {
      now_ += std::max(timeout, line::Micros(0));
      return {};
    }
    now_ = std::max(now_, queue_[head_].at);
    std::size_t n = 0;
    while (n < out.size() && head_ < queue_.size() && queue_[head_].at <= now_) {
      out[n++] = queue_[head_++].byte;
    }
    takenSinceWrite += n;
    return {n, {}};
  }

  void Discard() noexcept override {
    while (head_ < queue_.size() && queue_[head_].at <= now_) ++head_;
  }
  line::Micros Now() const noexcept override { return now_; }

  std::size_t writes = 0;
  std::size_t takenSinceWrite = 0;  // bytes Read handed out since the last Write

 private:
  struct Timed {
    line::Micros at;
    std::uint8_t byte;
  };

  void Answer(std::span<const std::uint8_t> frame, std::uint8_t mode) {
    std::vector<std::uint8_t> bytes;
    if (mode & 0x40) bytes.assign(frame.begin(), frame.end());  // an echoing adapter
    const std::uint8_t address = frame.empty() ? 0 : frame[0];
    switch (mode % 4) {
      case 0:  // silence
        break;
      case 1: {  // raw bytes, perhaps starting with the address
        const std::size_t n = in_.Byte();
        for (std::size_t i = 0; i < n; ++i) {
          bytes.push_back(i == 0 && (mode & 0x10) ? address : in_.Byte());
        }
        break;
      }
      case 2: {  // a whole DATA frame from the addressed pump
        std::vector<std::uint8_t> transactions(1 + in_.Byte() % 48);
        for (auto& b : transactions) b = in_.Byte();
        FrameBuffer out{};
        const auto control = static_cast<std::uint8_t>(kDataControl | (in_.Byte() & 0x0F));
        try {
          const std::uint8_t n = EncodeDataFrame(address, control, transactions, out);
          bytes.insert(bytes.end(), out.begin(), out.begin() + n);
        } catch (const ERangeError&) {
        }
        break;
      }
      default: {  // a short reply: the ACK of the frame's TX#, or any control byte
        const std::uint8_t tx = frame.size() > 1 ? frame[1] & 0x0F : 0;
        const std::uint8_t control =
            (mode & 0x20) ? static_cast<std::uint8_t>(kAckControl + tx) : in_.Byte();
        bytes.insert(bytes.end(), {address, control, kSf});
        break;
      }
    }
    // In pieces, each after a pause of 0 to 25.5 ms.
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<long>(head_));
    head_ = 0;
    line::Micros at = now_;
    for (std::size_t i = 0; i < bytes.size();) {
      at += line::Micros(100 * in_.Byte());
      const std::size_t piece = 1 + in_.Byte() % 16;
      for (std::size_t k = 0; k < piece && i < bytes.size(); ++k)
        queue_.push_back({at, bytes[i++]});
    }
  }

  Input& in_;
  line::LineSettings settings_{};
  bool open_ = false;
  line::Micros now_{1'000'000};
  std::vector<Timed> queue_;
  std::size_t head_ = 0;
};

}  // namespace dartline::fuzz
