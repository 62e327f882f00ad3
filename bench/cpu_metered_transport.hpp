// CpuMeteredTransport: passes every call to another transport and adds up
// the calling thread's CPU time spent inside them (system calls included),
// so that a run can tell the transport's share of its CPU time from the
// driver's and the line service's.
#pragma once

#include <chrono>
#include <cstdint>

#include "dartline/line/forwarding_transport.hpp"

namespace dartline::bench {

// CPU time the calling thread has used so far.
std::chrono::nanoseconds ThreadCpuTime() noexcept;

class CpuMeteredTransport final : public line::ForwardingTransport {
 public:
  // Disabled, it only passes the calls on: reading the thread's CPU clock is
  // a system call of its own, which a run without the split should not pay.
  CpuMeteredTransport(line::Transport& inner, bool enabled)
      : ForwardingTransport(inner), enabled_(enabled) {}

  std::chrono::nanoseconds Inside() const noexcept { return inside_; }
  // Metered calls: each read the clock twice, which costs about one clock
  // read outside the calls.
  std::uint64_t Calls() const noexcept { return calls_; }
  void Reset() noexcept {
    inside_ = {};
    calls_ = 0;
  }

  line::TransportStatus Open(const line::LineSettings& settings) override;
  void Close() noexcept override;
  line::TransportStatus Write(std::span<const std::uint8_t> bytes) override;
  line::ReadResult Read(std::span<std::uint8_t> out, line::Micros timeout) override;
  line::ReadResult ReadAtLeast(std::span<std::uint8_t> out, std::size_t want,
                               line::Micros timeout) override;
  void Discard() noexcept override;

 private:
  bool enabled_;
  std::chrono::nanoseconds inside_{0};
  std::uint64_t calls_ = 0;
};

// The CPU time one ThreadCpuTime() call takes, measured over many.
std::chrono::nanoseconds ThreadCpuTimeCost() noexcept;

}  // namespace dartline::bench
