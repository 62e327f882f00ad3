// Shared pieces of the fuzz targets: a port dispatcher that only keeps the
// line status the reply check reports, and a reader over the fuzzer's bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "dartline/port_dispatcher.hpp"

namespace dartline::fuzz {

// Aborts (a crash the fuzzer reports) when an invariant does not hold.
inline void Require(bool condition) {
  if (!condition) std::abort();
}

class QuietDispatcher : public PortDispatcher {
 public:
  std::int32_t GetLineError(std::uint8_t line) override { return error.at(line); }
  void SetLineError(std::uint8_t line, std::int32_t code) override { error.at(line) = code; }
  void SetLineStatus(std::uint8_t line, std::uint8_t value) override { status.at(line) = value; }
  std::uint8_t GetLineStatus(std::uint8_t line) override { return status.at(line); }
  std::int32_t Transact(std::uint8_t, const std::uint8_t*, std::uint8_t, std::uint8_t*,
                        std::uint8_t, std::uint8_t) override {
    return 1;
  }
  std::int32_t ConfigureLine(std::uint8_t, std::int32_t, std::int32_t) override { return 0; }
  void SetReplyCheck(std::uint8_t line, ReplyCheck c) override { check.at(line) = c; }
  void SetLineInit(std::uint8_t, LineInit) override {}

  std::array<std::uint8_t, 256> status{};
  std::array<std::int32_t, 256> error{};
  std::array<ReplyCheck, 256> check{};
};

// Takes bytes from the front of the fuzzer input; 0 once it runs dry.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Empty() const { return at_ >= size_; }
  std::size_t Left() const { return Empty() ? 0 : size_ - at_; }
  std::uint8_t Byte() { return Empty() ? 0 : data_[at_++]; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace dartline::fuzz
