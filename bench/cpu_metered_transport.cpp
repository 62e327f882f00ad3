/*
 * Measures how much CPU time the calling thread spends inside a wrapped transport. Each override
 * puts a Meter on the stack and forwards the call; the Meter reads the thread's CPU clock at both
 * ends and adds the difference to a total shared by the calls. Time spent blocked is not CPU time,
 * so a Read that waits adds only the work around the wait.
 */
#include "cpu_metered_transport.hpp"

#include <time.h>

namespace dartline::bench {
namespace {

// Adds the CPU time of its lifetime to a total.
class Meter {
 public:
  // When disabled, start_ merely takes a copy of total, which avoids the clock read; the
  // destructor then ignores it.
  Meter(std::chrono::nanoseconds& total, std::uint64_t& calls, bool enabled) noexcept
      : total_(total), enabled_(enabled), start_(enabled ? ThreadCpuTime() : total) {
    if (enabled) ++calls;
  }
  ~Meter() {
    if (enabled_) total_ += ThreadCpuTime() - start_;
  }
  Meter(const Meter&) = delete;
  Meter& operator=(const Meter&) = delete;

 private:
  std::chrono::nanoseconds& total_;
  bool enabled_;
  std::chrono::nanoseconds start_;
};

}  // namespace

std::chrono::nanoseconds ThreadCpuTime() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

std::chrono::nanoseconds ThreadCpuTimeCost() noexcept {
  constexpr int kReads = 20'000;
  const std::chrono::nanoseconds start = ThreadCpuTime();
  for (int i = 0; i < kReads; ++i) ThreadCpuTime();
  // kReads + 1 reads lie between the two timestamps, as the closing one counts too: 4,000,200 ns /
  // 20,001 = 200 ns.
  return (ThreadCpuTime() - start) / (kReads + 1);
}

line::TransportStatus CpuMeteredTransport::Open(const line::LineSettings& settings) {
  Meter meter(inside_, calls_, enabled_);
  return ForwardingTransport::Open(settings);
}

void CpuMeteredTransport::Close() noexcept {
  Meter meter(inside_, calls_, enabled_);
  ForwardingTransport::Close();
}

line::TransportStatus CpuMeteredTransport::Write(std::span<const std::uint8_t> bytes) {
  Meter meter(inside_, calls_, enabled_);
  return ForwardingTransport::Write(bytes);
}

line::ReadResult CpuMeteredTransport::Read(std::span<std::uint8_t> out, line::Micros timeout) {
  Meter meter(inside_, calls_, enabled_);
  return ForwardingTransport::Read(out, timeout);
}

line::ReadResult CpuMeteredTransport::ReadAtLeast(std::span<std::uint8_t> out, std::size_t want,
                                                  line::Micros timeout) {
  Meter meter(inside_, calls_, enabled_);
  return ForwardingTransport::ReadAtLeast(out, want, timeout);
}

void CpuMeteredTransport::Discard() noexcept {
  Meter meter(inside_, calls_, enabled_);
  ForwardingTransport::Discard();
}

}  // namespace dartline::bench
