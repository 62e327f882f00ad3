// A fault soak: whole sales on two pumps, driven as a host drives them, over
// the line service and a simulated line with seeded random faults of every
// kind. It judges what the host is told:
//   - a command the driver reports done (ChannelState 1) reached the pump:
//     the prices, the preset and the authorization are the pump's own;
//   - a readout the driver reports good carries the pump's figures, and of
//     the filling of this very sale, never an earlier one;
//   - the driver's tables keep the values its rules can produce.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "forecourt.hpp"

namespace dartline::e2e {
namespace {

using sim::FaultKind;
using sim::Micros;
using std::chrono::milliseconds;

// DARTLINE_SOAK_SEED=n runs the same soak with another seed.
std::uint64_t Seed() {
  const char* text = std::getenv("DARTLINE_SOAK_SEED");
  return text != nullptr ? std::strtoull(text, nullptr, 10) : 20261218;
}
constexpr std::uint32_t kRatePerKind = 15'000;  // 1.5 % of exchanges for each kind
constexpr Micros kPollEvery = milliseconds(100);
constexpr Micros kQuickFilling = std::chrono::seconds(5);
constexpr Micros kWaitLimit = std::chrono::seconds(40);
constexpr int kReadAttempts = 3;
constexpr int kMaxRounds = 400'000;

sim::PumpSettings Settings(std::uint8_t nozzles) {
  sim::PumpSettings s;
  s.nozzles = nozzles;
  s.flowRate = 200;
  s.flowStartDelay = milliseconds(300);
  return s;
}

std::int64_t Hundredths(double value) {
  return std::llround(value * 100);
}

struct Tally {
  std::uint64_t operations = 0;
  std::uint64_t exceptions = 0;  // ESerialIO: failed exchanges, the host tries again
  std::uint64_t commandsDone = 0;
  std::uint64_t commandsNotOnThePump = 0;
  std::uint64_t salesTold = 0;  // readouts the host was told are good
  std::uint64_t foreignFillings = 0;
  std::uint64_t figuresChecked = 0;
  std::uint64_t wrongFigures = 0;
};

// One pump as a host drives it: program, preset, authorize, wait for the end
// of the filling, read it, read the totals, and again.
class HostedPump {
 public:
  enum class Step { Program, Preset, Authorize, Wait, Read, Totals };

  HostedPump(Forecourt& f, std::uint8_t pump, std::uint8_t nozzle, Tally& tally)
      : f_(f), pump_(pump), nozzle_(nozzle), truth_(f.Pump(pump)), tally_(tally) {}

  int Sales() const { return sale_; }

  void Tick() {
    ++tally_.operations;
    try {
      Run();
    } catch (const ESerialIO&) {
      ++tally_.exceptions;  // the step runs again on the next tick
    }
  }

 private:
  ROD30& D() { return *f_.driver; }
  bool Good() { return f_.ChannelState() == 1; }
  static double Figure(std::int64_t hundredths) { return static_cast<double>(hundredths) / 100; }
  // Exact equality with the double nearest the pump's figure. Through memory,
  // so that x87 excess precision (32-bit Windows) does not enter.
  static bool SameFigure(double got, std::int64_t hundredths) {
    volatile double expected = static_cast<double>(hundredths) / 100;
    return got == expected;
  }

  void Check(bool equal, const char* what, double got, std::int64_t truth) {
    ++tally_.figuresChecked;
    if (equal) return;
    ++tally_.wrongFigures;
    ADD_FAILURE() << "pump " << int(pump_) << " sale " << sale_ << ": " << what << " " << got
                  << ", the pump has " << Figure(truth);
  }
  // A command the driver reports done must have reached the pump.
  void Done(bool onThePump, const char* what) {
    ++tally_.commandsDone;
    if (onThePump) return;
    ++tally_.commandsNotOnThePump;
    ADD_FAILURE() << "pump " << int(pump_) << " sale " << sale_ << ": " << what
                  << " taken for done, the pump never got it";
  }

  void Run() {
    switch (step_) {
      case Step::Program: {
        PumpStatusRecord record{};
        const std::uint8_t nozzles = truth_.Settings().nozzles;
        D().GetPumpState(kChannel, pump_, nozzles, record);
        bool good = true;
        for (std::uint8_t n = 1; n <= nozzles; ++n) {
          const double price = 1.45 + 0.94 * n + pump_ * 0.1;
          D().SetPrice(kChannel, pump_, n, 0, 0, price);
          if (Good()) Done(truth_.Price(n) == Hundredths(price), "a price");
          good = good && Good();
        }
        if (good) step_ = Step::Preset;
        break;
      }
      case Step::Preset: {
        static constexpr double kVolumes[] = {1.00, 2.50, 4.00};
        static constexpr double kAmounts[] = {3.00, 5.55, 7.77};
        // A pump takes no preset for a filling still under way; then its ACK
        // says nothing about the preset.
        const bool judged = !truth_.FillingUnderWay();
        if (sale_ % 2 == 0) {
          const double volume = kVolumes[sale_ / 2 % 3];
          D().PresetVolume(kChannel, pump_, nozzle_, 0, volume);
          if (Good() && judged)
            Done(truth_.PresetVolume() == Hundredths(volume), "a volume preset");
        } else {
          const double amount = kAmounts[sale_ / 2 % 3];
          D().PresetAmount(kChannel, pump_, nozzle_, 0, amount);
          if (Good() && judged)
            Done(truth_.PresetAmount() == Hundredths(amount), "an amount preset");
        }
        if (Good()) {
          step_ = Step::Authorize;
          // An authorization the driver saw fail may still have reached the
          // pump: the sale's filling is any from here on.
          fillingsBefore_ = truth_.Totals(nozzle_).fillings;
        }
        break;
      }
      case Step::Authorize: {
        const std::uint32_t heard = truth_.CommandsHeard(sim::command::kAuthorize);
        D().Authorize(kChannel, pump_, nozzle_);
        if (Good()) {
          Done(truth_.CommandsHeard(sim::command::kAuthorize) > heard, "an authorization");
          step_ = Step::Wait;
          since_ = f_.line.Now();
          sawFilling_ = false;
        }
        break;
      }
      case Step::Wait: {
        const std::uint16_t code = D().PollStatus(kChannel, pump_);
        if ((code & 0xF8) == kStatusFilling) sawFilling_ = true;
        // A short filling may be over between two polls.
        const Micros waited = f_.line.Now() - since_;
        if ((code == kStatusIdle && (sawFilling_ || waited > kQuickFilling)) ||
            waited > kWaitLimit) {
          step_ = Step::Read;
          attempts_ = 0;
        }
        break;
      }
      case Step::Read: {
        double volume = -1;
        double amount = -1;
        ++attempts_;
        // As a host ends a sale: read, then release every nozzle.
        D().ReadFillingAndUnlock(kChannel, pump_, volume, amount);
        // While a filling is still under way its figures move on; a figure
        // from before is no lie.
        if (Good() && !truth_.FillingUnderWay()) {
          ++tally_.salesTold;
          Check(SameFigure(volume, truth_.Volume()), "volume", volume, truth_.Volume());
          Check(SameFigure(amount, truth_.Amount()), "amount", amount, truth_.Amount());
          // The figures are this sale's: exactly one filling since its authorization.
          const std::int64_t fillings = truth_.Totals(nozzle_).fillings - fillingsBefore_;
          if (fillings != 1) {
            ++tally_.foreignFillings;
            ADD_FAILURE() << "pump " << int(pump_) << " sale " << sale_ << ": read as good after "
                          << fillings << " fillings of its own";
          }
        }
        if (Good() || attempts_ >= kReadAttempts) {
          step_ = Step::Totals;
          attempts_ = 0;
        }
        break;
      }
      case Step::Totals: {
        double total = -1;
        double second = -1;
        ++attempts_;
        const std::uint8_t counter = nozzle_;  // the volume counter of the nozzle
        D().ReadTotals(kChannel, pump_, counter, total, second, 0, 0);
        if (Good()) {
          std::int64_t truth = 0;
          std::int64_t meter = 0;
          truth_.Counter(counter, truth, meter);
          Check(SameFigure(total, truth), "total", total, truth);
        }
        if (Good() || attempts_ >= kReadAttempts) {
          step_ = Step::Preset;
          ++sale_;
        }
        break;
      }
    }
  }

  Forecourt& f_;
  std::uint8_t pump_;
  std::uint8_t nozzle_;
  sim::SimulatedPump& truth_;
  Tally& tally_;
  Step step_ = Step::Program;
  int sale_ = 0;
  int attempts_ = 0;
  Micros since_{0};
  bool sawFilling_ = false;
  std::int64_t fillingsBefore_ = 0;
};

// The last frames on the line, shown when the soak fails;
// DARTLINE_SOAK_ADDRESS=51 (hex) shows only those of that pump.
class RecentTrace final : public line::LineTrace {
 public:
  void OnEvent(const line::TraceEvent& e) override {
    Entry& entry = ring_.at(next_++ % ring_.size());
    entry.kind = e.kind;
    entry.at = e.at;
    entry.length = std::min(e.bytes.size(), entry.bytes.size());
    std::copy_n(e.bytes.begin(), entry.length, entry.bytes.begin());
  }
  void Print() const {
    static constexpr const char* kKinds[] = {"out",       "accepted",  "rejected", "incomplete",
                                             "no answer", "collision", "transport"};
    for (std::size_t i = next_ > ring_.size() ? next_ - ring_.size() : 0; i < next_; ++i) {
      const Entry& e = ring_.at(i % ring_.size());
      const char* only = std::getenv("DARTLINE_SOAK_ADDRESS");
      if (only && e.length > 0 && e.bytes[0] != std::strtoul(only, nullptr, 16)) continue;
      std::printf("  %10lld us %-10s", static_cast<long long>(e.at.count()),
                  kKinds[static_cast<int>(e.kind)]);
      for (std::size_t k = 0; k < e.length; ++k) std::printf(" %02X", e.bytes.at(k));
      std::printf("\n");
    }
  }

 private:
  struct Entry {
    line::TraceKind kind{};
    Micros at{0};
    std::array<std::uint8_t, 64> bytes{};
    std::size_t length = 0;
  };
  std::vector<Entry> ring_ = std::vector<Entry>(1000);
  std::size_t next_ = 0;
};

// The driver's tables hold only values its rules can produce.
void ExpectTablesInRange(ROD30& d, std::uint8_t pump, std::uint8_t nozzles) {
  EXPECT_TRUE(d.ChannelState[kChannel] == 1 || d.ChannelState[kChannel] == 3);
  EXPECT_LE(d.TxSeq[kChannel][pump], 15);
  EXPECT_LE(d.PollCount[kChannel][pump], 2);
  EXPECT_LE(d.LastNozzle[kChannel][pump], 15);
  EXPECT_EQ(d.NozzleCount[kChannel][pump], nozzles);
  const std::uint8_t status = d.PumpState[kChannel][pump].Status;
  EXPECT_TRUE(status == 0 || status == kStatusIdle || (status >= kStatusFilling && status <= 0xEF))
      << int(status);
}

// Sales on two pumps until the line has carried `exchanges` exchanges.
void Soak(const char* name, std::uint64_t exchanges, const line::LineOptions& options,
          const sim::SimulatedLineSettings& lineSettings) {
  Forecourt f({{1, Settings(2)}, {2, Settings(1)}}, options, lineSettings);
  const std::uint64_t seed = Seed();
  sim::FaultRates rates = sim::FaultRates::Uniform(kRatePerKind);
  rates.ackLossPerMillion = kRatePerKind;
  f.line.SetRandomFaults(seed, rates);
  sim::AutomaticCustomerSettings second;
  second.nozzle = 2;
  sim::AutomaticCustomer customerA(f.Pump(1), second);
  sim::AutomaticCustomer customerB(f.Pump(2));
  f.line.AddCustomer(customerA);
  f.line.AddCustomer(customerB);

  RecentTrace trace;
  f.service.SetTrace(&trace);
  Tally tally;
  HostedPump a(f, 1, 2, tally);
  HostedPump b(f, 2, 1, tally);
  for (int round = 0; round < kMaxRounds && f.line.Exchanges() < exchanges; ++round) {
    a.Tick();
    ExpectTablesInRange(*f.driver, 1, 2);
    b.Tick();
    ExpectTablesInRange(*f.driver, 2, 1);
    f.line.AdvanceBy(kPollEvery);
    if (::testing::Test::HasFailure()) {
      trace.Print();
      break;
    }
  }
  f.service.SetTrace(nullptr);
  EXPECT_GE(f.line.Exchanges(), exchanges);

  const sim::FaultCounts& faults = f.line.Faults();
  const auto u = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
  std::printf("%s, seed %llu: %llu exchanges, %llu operations, %llu failed with ESerialIO\n", name,
              u(seed), u(f.line.Exchanges()), u(tally.operations), u(tally.exceptions));
  std::printf("  faults injected: %llu, and %llu of the driver's ACKs lost\n", u(faults.Total()),
              u(faults.acksLost));
  for (std::size_t k = 0; k < sim::kFaultKinds; ++k) {
    const auto kind = static_cast<FaultKind>(k);
    std::printf("    %-20s %llu\n", std::string(sim::FaultName(kind)).c_str(), u(faults.Of(kind)));
    EXPECT_GT(faults.Of(kind), 0u) << sim::FaultName(kind);
  }
  const std::int64_t fillings = f.Pump(1).Totals(2).fillings + f.Pump(2).Totals(1).fillings;
  std::printf("  sales %d, fillings pumped %lld, sales read as good %llu\n", a.Sales() + b.Sales(),
              static_cast<long long>(fillings), u(tally.salesTold));
  std::printf("  commands reported done %llu, of them not on the pump: %llu\n",
              u(tally.commandsDone), u(tally.commandsNotOnThePump));
  std::printf("  figures checked %llu, wrong figures accepted: %llu, foreign fillings: %llu\n",
              u(tally.figuresChecked), u(tally.wrongFigures), u(tally.foreignFillings));
  EXPECT_GT(faults.acksLost, 0u);
  EXPECT_EQ(tally.wrongFigures, 0u);
  EXPECT_EQ(tally.foreignFillings, 0u);
  EXPECT_EQ(tally.commandsNotOnThePump, 0u);
  // Faults cost attempts, not sales: most sales still end as good ones.
  EXPECT_GT(tally.salesTold, static_cast<std::uint64_t>(a.Sales() + b.Sales()) / 2);
}

TEST(FaultSoak, WholeSalesUnderEveryFaultNeverTakeAWrongFigureOrAnUnheardCommand) {
  Soak("fault soak", 100'000, {}, {});
}

// Every answer in bursts up to 20 ms apart, on a line set to a gap of 10 ms:
// many replies get a look mid-way and fail their attempt; none may be taken
// in pieces.
TEST(FaultSoak, AUsbAdapterWithAGapShorterThanItsBursts) {
  line::LineOptions options;
  options.gap = milliseconds(10);
  sim::SimulatedLineSettings settings;
  settings.bursts = true;
  Soak("fault soak, USB adapter, gap 10 ms", 30'000, options, settings);
}

TEST(FaultSoak, AnEchoingAdapterWithEchoReadBack) {
  line::LineOptions options;
  options.echo = true;
  sim::SimulatedLineSettings settings;
  settings.echo = true;
  Soak("fault soak, echoing adapter", 30'000, options, settings);
}

}  // namespace
}  // namespace dartline::e2e
