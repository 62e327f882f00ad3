// The line service's own cost per Transact, over a transport that answers at
// once from a fixed buffer: what the service adds to an exchange, and that it
// allocates nothing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <vector>

#include "alloc_counter.hpp"
#include "dartline/frame.hpp"
#include "dartline/line/line_service.hpp"
#include "dartline/ro30.hpp"

namespace dartline {
namespace {

// Answers every frame with the same bytes, one Read each, on a clock that
// moves only by the waits asked for.
class EchoTransport final : public line::Transport {
 public:
  // The answer must fit the 256 bytes of answer_; size_ keeps its real length.
  explicit EchoTransport(const std::vector<std::uint8_t>& answer) : size_(answer.size()) {
    std::copy(answer.begin(), answer.end(), answer_.begin());
  }
  line::TransportStatus Open(const line::LineSettings&) override { return {}; }
  void Close() noexcept override {}
  bool IsOpen() const noexcept override { return true; }
  line::TransportStatus Write(std::span<const std::uint8_t>) override {
    // Every frame makes the whole answer readable again, replacing any unread rest of the previous
    // one.
    pending_ = size_;
    return {};
  }
  line::ReadResult Read(std::span<std::uint8_t> out, line::Micros timeout) override {
    // With nothing left to read, the full timeout passes on the simulated clock and an empty
    // result comes back, so a wait costs no real time.
    if (pending_ == 0) {
      now_ += timeout;
      return {};
    }
    const std::size_t n = std::min(pending_, out.size());
    // Continues where the last Read stopped: with size_ 9 and pending_ 4 it starts at offset 5.
    std::copy_n(answer_.begin() + static_cast<long>(size_ - pending_), n, out.begin());
    pending_ -= n;
    return {n, {}};
  }
  void Discard() noexcept override { pending_ = 0; }
  line::Micros Now() const noexcept override { return now_; }

 private:
  std::array<std::uint8_t, 256> answer_{};
  std::size_t size_;
  std::size_t pending_ = 0;
  line::Micros now_{0};
};

std::vector<std::uint8_t> DataFrame(std::vector<std::uint8_t> transactions) {
  FrameBuffer frame;
  const std::uint8_t n = EncodeDataFrame(0x50, 0x31, transactions, frame);
  return {frame.begin(), frame.begin() + n};
}

void BM_Transact(benchmark::State& state, std::vector<std::uint8_t> answer) {
  EchoTransport wire(answer);
  line::LineService service;
  ROD30 driver(0, 0, &service);
  service.Attach(1, wire);
  service.ConfigureLine(1, 15, 9600);
  // The reply check bound below is a method of this driver, but Transact is called on the service
  // directly, so the awaited address is set by hand; it matches the poll's first byte.
  driver.AwaitedAddress[1] = 0x50;
  service.SetReplyCheck(1, ReplyCheck::Bind<&ROD30::CheckReply>(driver));
  const std::array<std::uint8_t, 3> poll{0x50, 0x20, 0xFA};
  std::array<std::uint8_t, 201> reply{};
  const std::uint64_t before = bench::AllocationCount();
  for (auto _ : state) {
    const std::int32_t result = service.Transact(1, poll.data(), 3, reply.data(), 200, 0x50);
    benchmark::DoNotOptimize(result);
  }
  state.counters["allocs/op"] = static_cast<double>(bench::AllocationCount() - before) /
                                static_cast<double>(state.iterations());
  // Shows the line status after the last pass only, 1 when it is good, so a run that ended with a
  // refused answer can be told from an accepted one.
  state.counters["accepted"] = service.GetLineStatus(1) == kLineGood ? 1 : 0;
}

BENCHMARK_CAPTURE(BM_Transact, ack, std::vector<std::uint8_t>{0x50, 0xC1, 0xFA});
BENCHMARK_CAPTURE(BM_Transact, dc1_dc2_dc3,
                  DataFrame({0x01, 0x01, 0x04, 0x02, 0x08, 0x00, 0x00, 0x12, 0x34, 0x00, 0x00, 0x56,
                             0x78, 0x03, 0x04, 0x00, 0x01, 0x23, 0x11}));
// An empty answer leaves pending_ at 0 after each Write, so every Read takes the timeout path.
BENCHMARK_CAPTURE(BM_Transact, no_answer, std::vector<std::uint8_t>{});

}  // namespace
}  // namespace dartline
