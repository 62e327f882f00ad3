// The frame codec's cost: building the largest frames the driver sends,
// checking typical replies, finding transactions.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <vector>

#include "alloc_counter.hpp"
#include "dartline/frame.hpp"
#include "dartline/ro30.hpp"

namespace dartline {
namespace {

// Lets a driver be built with no line beneath it: queries return fixed values, and setters drop
// what they are given.
class NullDispatcher : public PortDispatcher {
 public:
  std::int32_t GetLineError(std::uint8_t) override { return 0; }
  void SetLineError(std::uint8_t, std::int32_t) override {}
  void SetLineStatus(std::uint8_t, std::uint8_t) override {}
  std::uint8_t GetLineStatus(std::uint8_t) override { return 1; }
  std::int32_t Transact(std::uint8_t, const std::uint8_t*, std::uint8_t, std::uint8_t*,
                        std::uint8_t, std::uint8_t) override {
    return 0;
  }
  std::int32_t ConfigureLine(std::uint8_t, std::int32_t, std::int32_t) override { return 0; }
  void SetReplyCheck(std::uint8_t, ReplyCheck) override {}
  void SetLineInit(std::uint8_t, LineInit) override {}
};

// Copies out only the n bytes the encoder reports. The returned vector uses the heap, so it is
// built before the measured loops.
std::vector<std::uint8_t> Frame(std::uint8_t address, std::uint8_t control,
                                std::vector<std::uint8_t> transactions) {
  FrameBuffer frame;
  const std::uint8_t n = EncodeDataFrame(address, control, transactions, frame);
  return {frame.begin(), frame.begin() + n};
}

// Must be called after the loop, when iterations() holds the number of passes run. The difference
// is taken before the counter entry is made, so storing the result cannot count against the
// measured code. A single allocation in the whole run already fails the benchmark: 1 over 1000
// passes is 0.001, not zero.
void ReportAllocations(benchmark::State& state, std::uint64_t before) {
  const double perOp = static_cast<double>(bench::AllocationCount() - before) /
                       static_cast<double>(state.iterations());
  state.counters["allocs_per_op"] = perOp;
  if (perOp != 0.0) state.SkipWithError("heap allocation on the exchange path");
}

void BM_BuildFrame(benchmark::State& state, std::vector<std::uint8_t> transactions) {
  FrameBuffer frame;
  std::uint8_t seq = 1;
  const std::uint64_t before = bench::AllocationCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(BuildFrame(1, seq, transactions, frame));
    benchmark::ClobberMemory();
  }
  ReportAllocations(state, before);
  // Counts the transaction bytes passed in, not the bytes of the frame built from them.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * transactions.size()));
}

// The second byte, 0x33, is 51: the number of bytes after the first two, 53 in all.
std::vector<std::uint8_t> SetParameters() {
  std::vector<std::uint8_t> t(53, 0x00);
  t[0] = 0x09;
  t[1] = 0x33;
  t[24] = t[25] = t[26] = 0x02;
  return t;
}

BENCHMARK_CAPTURE(BM_BuildFrame, poll, std::vector<std::uint8_t>{0x20});
BENCHMARK_CAPTURE(BM_BuildFrame, authorize, std::vector<std::uint8_t>{0x01, 0x01, 0x06});
BENCHMARK_CAPTURE(BM_BuildFrame, set_parameters_53, SetParameters());
// Two transactions in one frame: 0x0D with 1 byte, then 0x05 with 0x12 = 18 bytes, three for each
// of 6 nozzles, so 3 + 2 + 18 = 23 bytes.
BENCHMARK_CAPTURE(BM_BuildFrame, price_6_nozzles,
                  std::vector<std::uint8_t>{0x0D, 0x01, 0x00, 0x05, 0x12, 0x00, 0x01, 0x23,
                                            0x00, 0x12, 0x34, 0x00, 0x15, 0x99, 0x00, 0x17,
                                            0x45, 0x00, 0x22, 0x10, 0x00, 0x09, 0x99});
BENCHMARK_CAPTURE(BM_BuildFrame, worst_case_stuffed_53, std::vector<std::uint8_t>(53, 0xFA));

void BM_CheckReply(benchmark::State& state, std::vector<std::uint8_t> reply) {
  NullDispatcher port;
  std::unique_ptr<ROD30> driver(GetRO30(0, 0, &port));
  // CheckReply is called here without a request before it, so the awaited address is set by hand
  // to the reply's first byte.
  driver->AwaitedAddress[1] = reply[0];
  std::array<std::uint8_t, 201> buffer{};
  const std::uint64_t before = bench::AllocationCount();
  for (auto _ : state) {
    // Each pass starts from the same bytes and count, whatever the check does to them; this copy
    // is part of the measured time.
    std::copy(reply.begin(), reply.end(), buffer.begin());
    auto count = static_cast<std::uint8_t>(reply.size());
    benchmark::DoNotOptimize(driver->CheckReply(1, buffer.data(), 200, count, 0));
  }
  ReportAllocations(state, before);
}

BENCHMARK_CAPTURE(BM_CheckReply, ack, std::vector<std::uint8_t>{0x50, 0xC1, 0xFA});
BENCHMARK_CAPTURE(BM_CheckReply, dc1_dc3,
                  Frame(0x50, 0x31, {0x01, 0x01, 0x04, 0x03, 0x04, 0x00, 0x12, 0x34, 0x12}));
BENCHMARK_CAPTURE(BM_CheckReply, dc1_dc3_dc2,
                  Frame(0x50, 0x31,
                        {0x01, 0x01, 0x04, 0x03, 0x04, 0x00, 0x12, 0x34, 0x12, 0x02, 0x08, 0x00,
                         0x00, 0x12, 0x34, 0x00, 0x01, 0x52, 0x27}));

void BM_FindTransaction(benchmark::State& state) {
  std::array<std::uint8_t, 201> buffer{};
  const auto reply = Frame(0x50, 0x31,
                           {0x01, 0x01, 0x04, 0x03, 0x04, 0x00, 0x12, 0x34, 0x12, 0x02, 0x08, 0x00,
                            0x00, 0x12, 0x34, 0x00, 0x01, 0x52, 0x27});
  std::copy(reply.begin(), reply.end(), buffer.begin());
  for (auto _ : state) {
    // In this frame 0x02 is the last transaction and 0x03 the one before it, so two positions are
    // looked up.
    benchmark::DoNotOptimize(FindTransaction(buffer, 0x02));
    benchmark::DoNotOptimize(FindTransaction(buffer, 0x03));
  }
}
BENCHMARK(BM_FindTransaction);

}  // namespace
}  // namespace dartline
