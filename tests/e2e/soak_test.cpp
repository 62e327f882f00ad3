// A fault soak: repeated sales on two pumps under seeded random faults of every
// kind. The driver must never crash or leave its tables out of range, and
// whenever an operation ends without an exception and with ChannelState 1,
// the figures it returned must be the pumps' own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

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
constexpr int kSalesPerPump = 300;
constexpr Micros kPollEvery = milliseconds(100);
constexpr Micros kQuickFilling = std::chrono::seconds(5);
constexpr Micros kWaitLimit = std::chrono::seconds(40);
constexpr int kReadAttempts = 3;

sim::PumpSettings Settings(std::uint8_t nozzles) {
  sim::PumpSettings s;
  s.nozzles = nozzles;
  s.flowRate = 200;
  s.flowStartDelay = milliseconds(300);
  return s;
}

struct Tally {
  std::uint64_t operations = 0;
  std::uint64_t exceptions = 0;  // ESerialIO: failed exchanges, the host tries again
  std::uint64_t figuresChecked = 0;
  std::uint64_t wrongFigures = 0;
  std::uint64_t fillingsRead = 0;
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

  void Run() {
    switch (step_) {
      case Step::Program: {
        PumpStatusRecord record{};
        const std::uint8_t nozzles = truth_.Settings().nozzles;
        D().GetPumpState(kChannel, pump_, nozzles, record);
        bool good = true;
        for (std::uint8_t n = 1; n <= nozzles; ++n) {
          D().SetPrice(kChannel, pump_, n, 0, 0, 1.45 + 0.94 * n + pump_ * 0.1);
          good = good && Good();
        }
        if (good) step_ = Step::Preset;
        break;
      }
      case Step::Preset: {
        static constexpr double kVolumes[] = {1.00, 2.50, 4.00};
        static constexpr double kAmounts[] = {3.00, 5.55, 7.77};
        if (sale_ % 2 == 0) {
          D().PresetVolume(kChannel, pump_, nozzle_, 0, kVolumes[sale_ / 2 % 3]);
        } else {
          D().PresetAmount(kChannel, pump_, nozzle_, 0, kAmounts[sale_ / 2 % 3]);
        }
        if (Good()) step_ = Step::Authorize;
        break;
      }
      case Step::Authorize:
        D().Authorize(kChannel, pump_, nozzle_);
        if (Good()) {
          step_ = Step::Wait;
          since_ = f_.line.Now();
          sawFilling_ = false;
        }
        break;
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
        if (Good()) {
          ++tally_.fillingsRead;
          // While a filling is still under way its figures move on; a
          // figure from before is no lie.
          if (!truth_.FillingUnderWay()) {
            Check(SameFigure(volume, truth_.Volume()), "volume", volume, truth_.Volume());
            Check(SameFigure(amount, truth_.Amount()), "amount", amount, truth_.Amount());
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

TEST(FaultSoak, RepeatedSalesUnderRandomFaultsNeverAcceptAWrongFigure) {
  Forecourt f({{1, Settings(2)}, {2, Settings(1)}});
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

  Tally tally;
  HostedPump a(f, 1, 2, tally);
  HostedPump b(f, 2, 1, tally);
  for (int round = 0; round < 100'000 && (a.Sales() < kSalesPerPump || b.Sales() < kSalesPerPump);
       ++round) {
    a.Tick();
    ExpectTablesInRange(*f.driver, 1, 2);
    b.Tick();
    ExpectTablesInRange(*f.driver, 2, 1);
    f.line.AdvanceBy(kPollEvery);
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GE(a.Sales(), kSalesPerPump);
  EXPECT_GE(b.Sales(), kSalesPerPump);

  const sim::FaultCounts& faults = f.line.Faults();
  std::printf(
      "fault soak, seed %llu: %llu exchanges, %llu operations, %llu failed with ESerialIO\n",
      static_cast<unsigned long long>(seed), static_cast<unsigned long long>(f.line.Exchanges()),
      static_cast<unsigned long long>(tally.operations),
      static_cast<unsigned long long>(tally.exceptions));
  std::printf("  faults injected: %llu, and %llu of the driver's ACKs lost\n",
              static_cast<unsigned long long>(faults.Total()),
              static_cast<unsigned long long>(faults.acksLost));
  for (std::size_t k = 0; k < sim::kFaultKinds; ++k) {
    const auto kind = static_cast<FaultKind>(k);
    std::printf("    %-16s %llu\n", std::string(sim::FaultName(kind)).c_str(),
                static_cast<unsigned long long>(faults.Of(kind)));
    EXPECT_GT(faults.Of(kind), 0u) << sim::FaultName(kind);
  }
  const std::int64_t fillings = f.Pump(1).Totals(2).fillings + f.Pump(2).Totals(1).fillings;
  std::printf("  fillings pumped %lld, readouts accepted %llu, figures checked %llu\n",
              static_cast<long long>(fillings), static_cast<unsigned long long>(tally.fillingsRead),
              static_cast<unsigned long long>(tally.figuresChecked));
  std::printf("  wrong figures accepted: %llu\n",
              static_cast<unsigned long long>(tally.wrongFigures));
  EXPECT_GT(faults.acksLost, 0u);
  EXPECT_EQ(tally.wrongFigures, 0u);
  EXPECT_GE(f.line.Exchanges(), 5000u);
}

}  // namespace
}  // namespace dartline::e2e
