// ReplayTransport: a Transport beneath the line service that answers each
// frame written with the next reply of a recorded script (round and round),
// all of it ready at once, on a clock that moves only by the waits asked
// for. What runs above it is the driver plus the line service.
#pragma once

#include <cstdint>

#include "dartline/line/transport.hpp"
#include "exchange_script.hpp"

namespace dartline::bench {

class ReplayTransport final : public line::Transport {
 public:
  // The script must outlive the transport and hold at least one step.
  explicit ReplayTransport(const ExchangeScript& script) noexcept : script_(script) {}

  line::TransportStatus Open(const line::LineSettings&) override { return {}; }
  void Close() noexcept override {}
  bool IsOpen() const noexcept override { return true; }
  line::TransportStatus Write(std::span<const std::uint8_t> bytes) override;
  line::ReadResult Read(std::span<std::uint8_t> out, line::Micros timeout) override;
  void Discard() noexcept override {}
  line::Micros Now() const noexcept override { return now_; }

 private:
  const ExchangeScript& script_;
  std::size_t next_ = 0;
  const ScriptStep* current_ = nullptr;
  std::size_t sent_ = 0;
  line::Micros now_{0};
};

}  // namespace dartline::bench
