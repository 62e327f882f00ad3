// ReplayDispatcher: a PortDispatcher that answers every Transact with the
// next reply of a recorded script (round and round), handing it to the
// driver's reply check in one piece as a line service would at its closing
// SF. It does nothing else, allocates nothing, and takes no time of its own
// worth measuring: what runs above it is the driver's cost alone.
#pragma once

#include <array>
#include <cstdint>

#include "dartline/port_dispatcher.hpp"
#include "exchange_script.hpp"

namespace dartline::bench {

class ReplayDispatcher final : public PortDispatcher {
 public:
  // The script must outlive the dispatcher and hold at least one step.
  explicit ReplayDispatcher(const ExchangeScript& script) noexcept : script_(script) {}

  // Replies the check refused, and Transacts whose replyMax did not fit the
  // recorded step (a reply where none was awaited, or the other way round).
  std::uint64_t Rejected() const noexcept { return rejected_; }
  std::uint64_t Mismatched() const noexcept { return mismatched_; }

  std::int32_t GetLineError(std::uint8_t) override { return error_; }
  void SetLineError(std::uint8_t, std::int32_t code) override { error_ = code; }
  void SetLineStatus(std::uint8_t, std::uint8_t status) override { status_ = status; }
  std::uint8_t GetLineStatus(std::uint8_t) override { return status_; }
  std::int32_t Transact(std::uint8_t line, const std::uint8_t* frame, std::uint8_t frameLength,
                        std::uint8_t* reply, std::uint8_t replyMax, std::uint8_t address) override;
  std::int32_t ConfigureLine(std::uint8_t, std::int32_t, std::int32_t) override { return 0; }
  void SetReplyCheck(std::uint8_t, ReplyCheck check) override { check_ = check; }
  void SetLineInit(std::uint8_t, LineInit) override {}

 private:
  const ExchangeScript& script_;
  std::size_t next_ = 0;
  ReplyCheck check_;
  std::uint8_t status_ = kLineGood;
  std::int32_t error_ = 0;
  std::uint64_t rejected_ = 0;
  std::uint64_t mismatched_ = 0;
  std::array<std::uint8_t, 256> rx_{};
};

}  // namespace dartline::bench
