// One driver and one line service serving several simulated lines, each from
// a thread of its own, as a forecourt service runs them. Built and run under
// ThreadSanitizer by `scripts/test.sh --tsan`: a table, buffer or hook shared
// between lines shows there as a data race, and here as figures of one line
// turning up on another.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dartline/line/line_service.hpp"
#include "dartline/ro30.hpp"
#include "dartline/sim/line.hpp"
#include "dartline/sim/virtual_sleep.hpp"
#include "dartline/sleep.hpp"

namespace dartline {
namespace {

using std::chrono::milliseconds;

constexpr int kLines = 4;
constexpr int kPumps = 3;

sim::PumpSettings Settings() {
  sim::PumpSettings s;
  s.nozzles = 1;
  s.flowRate = 150;
  s.flowStartDelay = milliseconds(200);
  return s;
}

std::int64_t Hundredths(double figure) {
  return std::llround(figure * 100);
}

// The lines, the service and the driver, set up on the test's thread.
struct Forecourt {
  Forecourt() {
    for (int c = 1; c <= kLines; ++c) {
      auto& l = *lines.emplace_back(std::make_unique<sim::SimulatedLine>());
      for (int p = 1; p <= kPumps; ++p) l.AddPump(static_cast<std::uint8_t>(p), Settings());
      service.Attach(static_cast<std::uint8_t>(c), l);
    }
    driver.reset(GetRO30(0, 0, &service));
  }
  sim::SimulatedLine& Line(int channel) { return *lines.at(static_cast<std::size_t>(channel - 1)); }

  std::vector<std::unique_ptr<sim::SimulatedLine>> lines;
  line::LineService service;
  std::unique_ptr<ROD30> driver;
};

// Runs body(channel) on a thread per line and waits for them all.
template <typename Body>
void OnEveryLine(Body body) {
  std::vector<std::thread> threads;
  for (int c = 1; c <= kLines; ++c) threads.emplace_back(body, c);
  for (auto& t : threads) t.join();
}

// Whole sales on every pump of every line at once: setup, prices, preset,
// authorize, filling, readout and totals. Prices and presets differ on every
// line and pump, so figures crossing from one line to another are caught.
TEST(LinesAtOnce, SalesOnEveryLineAtOnceKeepTheirOwnFigures) {
  Forecourt f;
  constexpr int kSales = 2;
  std::array<std::vector<std::string>, kLines + 1> faults;
  std::array<int, kLines + 1> readouts{};

  OnEveryLine([&](int c) {
    const auto channel = static_cast<std::uint8_t>(c);
    sim::SimulatedLine& line = f.Line(c);
    sim::VirtualSleep pauses(line);  // this thread's pauses on this line's clock
    ROD30& d = *f.driver;
    std::vector<std::string>& fault = faults.at(static_cast<std::size_t>(c));
    auto expect = [&](bool ok, const std::string& what) {
      if (!ok) fault.push_back(what);
    };
    try {
      d.SetupChannel(c);
      for (int p = 1; p <= kPumps; ++p) {
        PumpStatusRecord record{};
        d.GetPumpState(channel, static_cast<std::uint8_t>(p), 1, record);
      }
      for (int sale = 0; sale < kSales; ++sale) {
        for (int p = 1; p <= kPumps; ++p) {
          const auto pump = static_cast<std::uint8_t>(p);
          sim::SimulatedPump& truth = *line.Pump(pump);
          const std::int64_t price = 100 * c + 10 * p + sale;  // hundredths
          const std::int64_t preset = 100 * (c + p) + 10 * sale;
          const std::string where = "pump " + std::to_string(p) + " sale " + std::to_string(sale);
          d.SetPrice(c, p, 1, 0, 0, static_cast<double>(price) / 100);
          d.PresetVolume(c, p, 1, 0, static_cast<double>(preset) / 100);
          expect(truth.Price(1) == price && truth.PresetVolume() == preset, where + ": preset");
          truth.LiftNozzle(1);
          d.Authorize(c, p, 1);
          expect(d.GetChannelState(channel) == kLineGood, where + ": authorize");
          for (int i = 0; i < 400 && truth.State() != sim::PumpState::FillingCompleted; ++i) {
            d.PollStatus(channel, pump);
            line.AdvanceBy(milliseconds(50));
          }
          truth.HangUp();
          for (int i = 0; i < 3; ++i) d.PollStatus(channel, pump);
          double volume = -1;
          double amount = -1;
          d.ReadFillingAndUnlock(c, p, volume, amount);
          expect(d.GetChannelState(channel) == kLineGood, where + ": readout");
          expect(Hundredths(volume) == preset && truth.Volume() == preset,
                 where + ": volume " + std::to_string(volume));
          expect(Hundredths(amount) == truth.Amount(),
                 where + ": amount " + std::to_string(amount));
          double total = -1;
          double second = -1;
          d.ReadTotals(c, p, 1, total, second, 0, 0);
          std::int64_t pumpTotal = 0;
          std::int64_t pumpSecond = 0;
          truth.Counter(1, pumpTotal, pumpSecond);
          expect(Hundredths(total) == pumpTotal, where + ": total");
          ++readouts.at(static_cast<std::size_t>(c));
        }
      }
    } catch (const std::exception& e) {
      fault.push_back(std::string("exception: ") + e.what());
    }
  });

  for (int c = 1; c <= kLines; ++c) {
    SCOPED_TRACE("line " + std::to_string(c));
    EXPECT_EQ(faults.at(static_cast<std::size_t>(c)), std::vector<std::string>{});
    EXPECT_EQ(readouts.at(static_cast<std::size_t>(c)), kSales * kPumps);
    EXPECT_EQ(f.service.GetLineError(static_cast<std::uint8_t>(c)), 0);
  }
}

// The 600 ms pause after an acknowledged Authorize on line 1. Its sleep hook
// holds the pause open until every other line has completed kDuring polls of
// its own (or a generous bound has passed): a driver or service that made the
// other lines wait for the pause would leave them at zero.
TEST(LinesAtOnce, PauseOnOneLineLeavesTheOthersPolling) {
  Forecourt f;
  constexpr std::uint64_t kDuring = 25;
  std::array<std::atomic<std::uint64_t>, kLines + 1> polls{};
  std::array<std::atomic<std::uint64_t>, kLines + 1> badPolls{};
  std::array<std::uint64_t, kLines + 1> duringPause{};
  std::atomic<int> ready{0};
  std::atomic<bool> done{false};
  std::uint32_t pausedMs = 0;
  std::uint8_t authorizedState = 0;
  std::uint16_t authorizedCode = 0;

  struct Gate {
    decltype(polls)& counts;
    decltype(duringPause)& achieved;
    sim::SimulatedLine& line;
    std::uint32_t& pausedMs;
    static void Hook(void* self, std::uint32_t ms) {
      auto& g = *static_cast<Gate*>(self);
      g.pausedMs += ms;
      if (ms == 0) return;
      std::array<std::uint64_t, kLines + 1> before{};
      for (int c = 2; c <= kLines; ++c) before.at(c) = g.counts.at(c).load();
      const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      auto behind = [&] {
        for (int c = 2; c <= kLines; ++c)
          if (g.counts.at(c).load() - before.at(c) < kDuring) return true;
        return false;
      };
      while (behind() && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
      for (int c = 2; c <= kLines; ++c) g.achieved.at(c) = g.counts.at(c).load() - before.at(c);
      g.line.AdvanceBy(milliseconds(ms));
    }
  };

  OnEveryLine([&](int c) {
    const auto channel = static_cast<std::uint8_t>(c);
    sim::SimulatedLine& line = f.Line(c);
    ROD30& d = *f.driver;
    d.SetupChannel(c);
    if (c == 1) {
      Gate gate{polls, duringPause, line, pausedMs};
      SetSleepHook(&Gate::Hook, &gate);
      while (ready.load() < kLines - 1) std::this_thread::yield();
      PumpStatusRecord record{};
      d.GetPumpState(channel, 1, 1, record);
      d.SetPrice(c, 1, 1, 0, 0, 1.50);
      d.PresetVolume(c, 1, 1, 0, 10.0);
      d.Authorize(c, 1, 1);
      authorizedState = d.GetChannelState(channel);
      authorizedCode = d.PollStatus(channel, 1);
      SetSleepHook(nullptr, nullptr);
      done = true;
      return;
    }
    sim::VirtualSleep pauses(line);
    ++ready;
    // Bounded: far more polls than the pause needs.
    for (int i = 0; i < 2'000'000 && !done.load(); ++i) {
      const auto pump = static_cast<std::uint8_t>(1 + i % kPumps);
      try {
        if (d.PollStatus(channel, pump) != kStatusIdle || d.GetChannelState(channel) != kLineGood)
          ++badPolls.at(channel);
      } catch (const ESerialIO&) {
        ++badPolls.at(channel);
      }
      ++polls.at(channel);
      line.AdvanceBy(milliseconds(5));
    }
  });

  EXPECT_EQ(pausedMs, 600u);
  EXPECT_EQ(authorizedState, kLineGood);
  EXPECT_EQ(authorizedCode & 0xF8, kStatusAuthorized);
  EXPECT_EQ(f.Line(1).Pump(1)->State(), sim::PumpState::Authorized);
  for (int c = 2; c <= kLines; ++c) {
    SCOPED_TRACE("line " + std::to_string(c));
    EXPECT_GE(duringPause.at(c), kDuring) << "polls while line 1 paused";
    EXPECT_EQ(badPolls.at(c).load(), 0u);
  }
}

}  // namespace
}  // namespace dartline
