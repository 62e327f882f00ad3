#include "service/station.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>

#include "dartline/sim/customer.hpp"

namespace dartline::service {
namespace {

using namespace std::chrono_literals;

StationConfig TwoPumps() {
  StationConfig c;
  c.grades = {{"95", 165}, {"diesel", 155}};
  LineConfig line;
  line.number = 1;
  line.customers = false;
  c.lines.push_back(line);
  for (int a = 1; a <= 2; ++a) {
    PumpConfig p;
    p.id = 10 + a;
    p.line = 1;
    p.address = a;
    p.grades = {"95", "diesel"};
    c.pumps.push_back(p);
  }
  return c;
}

// Runs a station on the virtual clock, with a customer at each pump who
// lifts after an authorization and hangs up when the preset ends the filling.
class StationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("dartline-station-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    journal_.emplace(dir_ / "journal.db");
    options_.virtualTime = true;
    options_.customer = [](sim::SimulatedPump& pump, const PumpConfig&) {
      sim::AutomaticCustomerSettings s;
      s.nozzle = 1;
      return std::make_unique<sim::AutomaticCustomer>(pump, s);
    };
  }
  void TearDown() override {
    if (station_) {
      if (token_) station_->Unsubscribe(token_);
      station_.reset();
    }
    journal_.reset();
    std::filesystem::remove_all(dir_);
  }

  void StartStation(StationConfig config = TwoPumps()) {
    station_ = std::make_unique<Station>(std::move(config), *journal_, log_, options_);
    token_ = station_->Subscribe(
        [this](const Event& e) {
          std::lock_guard lock(mutex_);
          events_.push_back(e);
          changed_.notify_all();
        },
        0);
    station_->Start();
  }

  // Waits (bounded) until `done` holds; it is asked after every event.
  template <typename F>
  bool WaitFor(F done, std::chrono::seconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    while (!done()) {
      if (changed_.wait_until(lock, until) == std::cv_status::timeout) return done();
    }
    return true;
  }
  bool Online(int pump) {
    return WaitFor([&] {
      const auto v = station_->Pump(pump);
      return v && v->online && v->stateText == "idle";
    });
  }
  std::optional<SaleView> Finished(SaleId id) {
    std::optional<SaleView> sale;
    WaitFor([&] {
      sale = journal_->Sale(id);
      return sale && !sale->outcome.empty() && !station_->Pump(sale->pump)->sale;
    });
    return sale;
  }
  sim::SimulatedPump Sim(int line, int address) {
    std::optional<sim::SimulatedPump> copy;
    station_->OnLine(line, [&](sim::SimulatedLine* l) {
      copy.emplace(*l->Pump(static_cast<std::uint8_t>(address)));
    });
    return *copy;
  }

  std::filesystem::path dir_;
  std::optional<Journal> journal_;
  Log log_{LogLevel::Warning, stderr};
  StationOptions options_;
  std::unique_ptr<Station> station_;
  std::uint64_t token_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

TEST_F(StationTest, AWholeSaleIsJournalledStepByStepAndMatchesThePump) {
  StartStation();
  ASSERT_TRUE(Online(11));
  const auto before = Sim(1, 1).Totals(1);
  const AuthorizeResult r =
      station_->Authorize(11, {1, {PresetKind::Volume, 500}, "till-1/0001"});
  ASSERT_EQ(r.refusal, Refusal::None) << r.message;
  // The POS hears of the sale once it is stored.
  ASSERT_TRUE(journal_->Sale(r.sale));
  const auto sale = Finished(r.sale);
  ASSERT_TRUE(sale);
  EXPECT_EQ(sale->outcome, "completed") << sale->reason;
  EXPECT_EQ(sale->volume, 500);
  EXPECT_EQ(sale->amount, 825);
  EXPECT_EQ(sale->price, 165);
  EXPECT_EQ(sale->grade, "95");
  ASSERT_TRUE(sale->totalBefore && sale->totalAfter);
  EXPECT_EQ(*sale->totalAfter - *sale->totalBefore, 500);

  const auto pump = Sim(1, 1);
  EXPECT_EQ(pump.Totals(1).volume - before.volume, 500);
  EXPECT_EQ(pump.Totals(1).fillings - before.fillings, 1);
  EXPECT_EQ(pump.State() == sim::PumpState::Authorized, false);
  // Every nozzle carries its grade's price: nothing made up reached the pump.
  EXPECT_EQ(pump.Price(1), 165);
  EXPECT_EQ(pump.Price(2), 155);

  // Steps in order, each stored once the engine reached it.
  const auto steps = journal_->Steps(r.sale);
  std::vector<SaleStep> distinct;
  for (auto s : steps)
    if (distinct.empty() || distinct.back() != s) distinct.push_back(s);
  EXPECT_EQ(distinct, (std::vector<SaleStep>{SaleStep::Requested, SaleStep::Authorized,
                                             SaleStep::Filling, SaleStep::Ended,
                                             SaleStep::ReadOut}));

  // The same key gives the same sale, and starts nothing.
  const AuthorizeResult again =
      station_->Authorize(11, {1, {PresetKind::Volume, 500}, "till-1/0001"});
  EXPECT_EQ(again.refusal, Refusal::None);
  EXPECT_TRUE(again.repeated);
  EXPECT_EQ(again.sale, r.sale);
  EXPECT_EQ(journal_->Sales(0, 10).size(), 1u);

  EXPECT_EQ(station_->CloseSale(r.sale).refusal, Refusal::None);
  EXPECT_EQ(station_->CloseSale(r.sale).refusal, Refusal::None);
  EXPECT_TRUE(journal_->Sale(r.sale)->closedAt);
}

}  // namespace
}  // namespace dartline::service

namespace dartline::service {
namespace {

// The embedded forecourt: customers arrive by themselves and lift a nozzle,
// and the station, without a POS, sells to each of them.
TEST_F(StationTest, TheEmbeddedForecourtSellsToItsCustomers) {
  options_.customer = nullptr;
  StartStation(EmbeddedStation());
  std::vector<SaleView> done;
  ASSERT_TRUE(WaitFor([&] {
    done.clear();
    for (const auto& s : journal_->Sales(0, 100))
      if (!s.outcome.empty()) done.push_back(s);
    return done.size() >= 6;
  }));
  for (const auto& s : done) {
    EXPECT_EQ(s.outcome, "completed") << s.reason;
    ASSERT_TRUE(s.totalBefore && s.totalAfter);
    EXPECT_EQ(*s.totalAfter - *s.totalBefore, s.volume);
  }
}

}  // namespace
}  // namespace dartline::service
