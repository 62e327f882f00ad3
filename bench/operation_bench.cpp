// Whole driver operations, each on three stacks, so the cost of every layer
// shows by difference:
//   driver     the driver over a dispatcher that replays recorded replies;
//   service    the driver and the line service over a transport that replays;
//   simulated  the driver, the line service and the simulated line with its
//              pumps (virtual clock: the wire's time passes without waiting).
// The replies are recorded from the simulated pump for each operation first,
// over whole periods of the operation: a whole number of its own cycle
// (PollStatus asks for the status ahead of every third poll) that also brings
// the driver's TX# back where it began, so that every acknowledgement replayed
// carries the TX# of the frame it answers. Pauses are hooked away and counted. Each stack must
// allocate nothing per operation; the benchmark fails otherwise.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "alloc_counter.hpp"
#include "dartline/line/line_service.hpp"
#include "dartline/ro30.hpp"
#include "dartline/sim/line.hpp"
#include "dartline/sleep.hpp"
#include "exchange_script.hpp"
#include "replay_dispatcher.hpp"
#include "replay_transport.hpp"

namespace dartline::bench {
namespace {

enum class Operation { PollStatus, SetPrice, ReadFilling, Authorize };
enum class Layer { Driver, Service, Simulated };

constexpr std::uint8_t kChannel = 1;
constexpr std::uint8_t kPump = 1;
constexpr std::uint8_t kNozzles = 4;
constexpr int kCycle = 6;  // a whole number of every op's cycle
// The TX# takes at most 16 values, so 16 cycles of an op bring it back to a
// value it takes again, and the next 16 find when it does.
constexpr int kMaxCycles = 16;

std::uint64_t g_pausedMs = 0;
void CountPause(void*, std::uint32_t ms) {
  g_pausedMs += ms;
}

void Run(ROD30& driver, Operation op) {
  switch (op) {
    case Operation::PollStatus:
      benchmark::DoNotOptimize(driver.PollStatus(kChannel, kPump));
      break;
    case Operation::SetPrice:
      driver.SetPrice(kChannel, kPump, 2, 0, 0, 12.34);
      break;
    case Operation::ReadFilling: {
      double amount = 0;
      benchmark::DoNotOptimize(driver.ReadFilling(kChannel, kPump, amount));
      benchmark::DoNotOptimize(amount);
      break;
    }
    case Operation::Authorize:
      driver.Authorize(kChannel, kPump, 1);
      break;
  }
}

// Everything one benchmark needs, on the heap (the driver and the simulated
// line are large).
struct Stack {
  sim::SimulatedLine wire;
  RecordingTransport recorder{wire};
  line::LineService simService;
  std::unique_ptr<ROD30> driver;
  ExchangeScript script;
  ReplayDispatcher canned{script};
  ReplayTransport replayWire{script};
  line::LineService replayService;
  std::string error;

  int period = 0;  // operations per recording

  std::uint8_t TxSeq() const { return driver->TxSeq[kChannel][kPump]; }

  ExchangeScript RecordPeriod(Operation op) {
    recorder.script.clear();
    recorder.recording = true;
    for (int i = 0; i < period; ++i) Run(*driver, op);
    recorder.recording = false;
    return std::move(recorder.script);
  }

  // Whole cycles of the op until the TX# is back where it began.
  void FindPeriod(Operation op) {
    for (int i = 0; i < kMaxCycles * kCycle; ++i) Run(*driver, op);
    const std::uint8_t start = TxSeq();
    for (int cycles = 1; cycles <= kMaxCycles && period == 0; ++cycles) {
      for (int i = 0; i < kCycle; ++i) Run(*driver, op);
      if (TxSeq() == start) period = cycles * kCycle;
    }
    if (period == 0) error = "the operation's TX# never comes back where it began";
  }

  // Records the operation's exchanges against the simulated pump, then leaves
  // the driver at the start of a period, bound to the stack asked for.
  void Prepare(Operation op, Layer layer) {
    sim::PumpSettings pump;
    pump.nozzles = kNozzles;
    wire.AddPump(kPump, pump);
    simService.Attach(kChannel, recorder);
    driver.reset(GetRO30(0, 0, &simService));
    driver->SetupChannel(kChannel);
    PumpStatusRecord record{};
    driver->GetPumpState(kChannel, kPump, kNozzles, record);
    for (int n = 1; n <= kNozzles; ++n) driver->SetPrice(kChannel, kPump, n, 0, 0, 1.5 + n);
    FindPeriod(op);
    if (period == 0) return;
    script = RecordPeriod(op);
    const ExchangeScript again = RecordPeriod(op);
    bool steady = again.size() == script.size() && !script.empty();
    for (std::size_t i = 0; steady && i < script.size(); ++i) {
      steady = script.at(i).reply.size() == again.at(i).reply.size();
    }
    if (!steady) {
      error = "the operation's exchanges differ from one period to the next";
      return;
    }
    // The driver is now a whole number of periods past the recording's
    // start; its fields keep their state when it is bound to another port.
    switch (layer) {
      case Layer::Driver:
        driver->Port = &canned;
        break;
      case Layer::Service:
        replayService.Attach(kChannel, replayWire);
        replayService.ConfigureLine(kChannel, line::kModeDart, line::kBaudDart);
        driver->Port = &replayService;
        break;
      case Layer::Simulated:
        simService.Attach(kChannel, wire);
        simService.ConfigureLine(kChannel, line::kModeDart, line::kBaudDart);
        break;
    }
  }
};

void BM_Operation(benchmark::State& state, Operation op, Layer layer) {
  SetSleepHook(&CountPause, nullptr);
  auto stack = std::make_unique<Stack>();
  try {
    stack->Prepare(op, layer);
  } catch (const std::exception& e) {
    stack->error = std::string("setup failed: ") + e.what();
  }
  if (!stack->error.empty()) {
    SetSleepHook(nullptr, nullptr);
    state.SkipWithError(stack->error.c_str());
    return;
  }
  ROD30& driver = *stack->driver;
  std::uint64_t failed = 0;
  g_pausedMs = 0;
  const std::uint64_t before = AllocationCount();
  try {
    for (auto _ : state) {
      Run(driver, op);
      if (driver.ChannelState[kChannel] != kLineGood) ++failed;
    }
  } catch (const std::exception& e) {
    stack->error = std::string("operation threw: ") + e.what();
  }
  const std::uint64_t allocations = AllocationCount() - before;
  SetSleepHook(nullptr, nullptr);

  const auto iterations = static_cast<double>(state.iterations());
  state.counters["allocs/op"] = static_cast<double>(allocations) / iterations;
  state.counters["exchanges/op"] = static_cast<double>(stack->script.size()) / stack->period;
  state.counters["paused_ms/op"] = static_cast<double>(g_pausedMs) / iterations;
  if (!stack->error.empty()) {
    state.SkipWithError(stack->error.c_str());
  } else if (failed != 0 || stack->canned.Rejected() != 0 || stack->canned.Mismatched() != 0) {
    state.SkipWithError(
        "an operation did not succeed (channel state, or a replayed reply refused)");
  } else if (allocations != 0) {
    state.SkipWithError("heap allocation on the exchange path");
  }
}

#define DARTLINE_OPERATION_BENCH(op)                                            \
  BENCHMARK_CAPTURE(BM_Operation, op##_driver, Operation::op, Layer::Driver);   \
  BENCHMARK_CAPTURE(BM_Operation, op##_service, Operation::op, Layer::Service); \
  BENCHMARK_CAPTURE(BM_Operation, op##_simulated, Operation::op, Layer::Simulated)

DARTLINE_OPERATION_BENCH(PollStatus);
DARTLINE_OPERATION_BENCH(SetPrice);
DARTLINE_OPERATION_BENCH(ReadFilling);
DARTLINE_OPERATION_BENCH(Authorize);

}  // namespace
}  // namespace dartline::bench
