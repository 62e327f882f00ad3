// Each pump has one writer, its line: what the journal, the events and the
// pump say of a sale agree whatever comes in between, and neither a slow
// disk nor one pump's pause holds up the line's other pumps.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "dartline/sim/customer.hpp"
#include "service/station.hpp"
#include "support/sale_printers.hpp"
#include "support/slow_sync_vfs.hpp"
#include "support/temp_dir.hpp"
#include "support/two_pump_station.hpp"

namespace dartline::service {
namespace {

using namespace std::chrono_literals;
using support::FreshTestDir;
using support::TwoPumps;

// The automatic customer at nozzle 1; after each of its looks at the pump,
// the test's hook (on the line's thread, which stands still meanwhile).
using Hook = std::function<void(const sim::SimulatedPump&, sim::Micros now)>;
class HookedCustomer final : public sim::Customer {
 public:
  HookedCustomer(sim::SimulatedPump& pump, Hook& hook)
      : pump_(pump), inner_(pump, {.nozzle = 1}), hook_(hook) {}
  void Act(sim::Micros now) override {
    inner_.Act(now);
    if (hook_) hook_(pump_, now);
  }

 private:
  sim::SimulatedPump& pump_;
  sim::AutomaticCustomer inner_;
  Hook& hook_;
};

class OneOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = FreshTestDir("one-owner");
    options_.virtualTime = true;
    options_.customer = [this](sim::SimulatedPump& pump, const PumpConfig&) {
      return std::make_unique<HookedCustomer>(pump, pump.Number() == 1 ? hook1_ : hook2_);
    };
  }
  void TearDown() override {
    if (station_ && token_) station_->Unsubscribe(token_);
    station_.reset();
    journal_.reset();
    std::filesystem::remove_all(dir_);
  }
  void StartStation(const char* vfs = nullptr) {
    journal_.emplace(dir_ / "journal.db", vfs);
    station_ = std::make_unique<Station>(TwoPumps(), *journal_, log_, options_);
    token_ = station_->Subscribe(
        [this](const Event& e) {
          std::lock_guard lock(mutex_);
          if (const auto* v = std::get_if<SaleView>(&e.body)) saleEvents_.push_back(*v);
        },
        0);
    station_->Start();
  }
  template <typename F>
  bool WaitFor(F done, std::chrono::seconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  bool Idle(int pump) {
    return WaitFor([&] {
      const auto v = station_->Pump(pump);
      return v && v->online && v->stateText == "idle" && !v->sale;
    });
  }
  std::optional<SaleView> Finished(SaleId id) {
    std::optional<SaleView> sale;
    WaitFor([&] {
      sale = journal_->Sale(id);
      return sale && sale->outcome != SaleOutcome::Running && !station_->Pump(sale->pump)->sale;
    });
    return sale;
  }
  // Declared after what the test's hooks use: takes the hooks away, on the
  // line's thread, before that goes.
  struct Unhook {
    OneOwnerTest& test;
    ~Unhook() {
      if (test.slow_) test.slow_->OnSync(nullptr);
      const auto clear = [this] { test.hook1_ = test.hook2_ = nullptr; };
      if (!test.station_ || !test.station_->OnLine(1, [&](sim::SimulatedLine*) { clear(); }))
        clear();
    }
  };
  std::int64_t Exchanges(int address) const {
    return static_cast<std::int64_t>(station_->Counters().Pump(1, address).exchanges);
  }

  std::filesystem::path dir_;
  std::optional<dartline::testing::SlowSyncVfs> slow_;  // outlives the journals on it
  std::optional<Journal> journal_;
  Log log_{std::getenv("DARTLINE_TEST_LOG") ? LogLevel::Debug : LogLevel::Warning, stderr};
  StationOptions options_;
  Hook hook1_, hook2_;  // set before the station starts; run on the line's thread
  std::unique_ptr<Station> station_;
  std::uint64_t token_ = 0;
  std::mutex mutex_;
  std::vector<SaleView> saleEvents_;
};

// A price change that comes before, with or during a sale never splits it:
// the sale's price is the one the pump filled at, in the journal and in
// every event, and its amount is its volume at that price.
TEST_F(OneOwnerTest, EverySaleCarriesThePriceThePumpFilledAt) {
  std::atomic<std::int64_t> filledAt{0};
  std::function<void()> whileFilling;  // the line's thread only
  const Unhook unhook{*this};
  hook1_ = [&](const sim::SimulatedPump& pump, sim::Micros) {
    if (!pump.FillingUnderWay() || pump.Volume() == 0 || filledAt != 0) return;
    filledAt = pump.Price(1);
    if (whileFilling) std::exchange(whileFilling, nullptr)();
  };
  auto& slow = slow_.emplace("slow-sync-prices", 0ms);
  StartStation(slow.Name());
  // A new sale's first row is being written.
  const auto creating = std::make_shared<std::atomic<bool>>(false);  // outlives the test's body
  journal_->AddHook([creating](store::Connection&, const JournalRecord& record) {
    const auto* v = std::get_if<SaleView>(&record);
    if (v && v->step == SaleStep::Requested && !v->totalBefore) *creating = true;
  });
  ASSERT_TRUE(Idle(11));
  std::int64_t next = 166;
  const auto change = [&](std::optional<Clock::time_point> at, std::string reference,
                          std::optional<Clock::time_point> issued) {
    const PriceChange c{{{"95", next++}}, at, std::move(reference), issued};
    EXPECT_EQ(station_->ChangePrices(c).refusal, Refusal::None);
  };
  const AuthorizeRequest request{1, {PresetKind::Volume, 200}, ""};
  // The change lands while the sale's first row is on its way to a slow
  // disk, and the line takes it in before it begins the sale.
  const auto authorizeWhileStored = [&] {
    *creating = false;
    std::atomic<bool> begun{false}, changed{false};
    slow.OnSync([&](bool begins) {
      if (begins && *creating) begun = true;
    });
    slow.SetDelay(300ms);
    auto answer = std::async(std::launch::async, [&] { return station_->Authorize(11, request); });
    EXPECT_TRUE(WaitFor([&] { return begun.load(); }));
    std::thread changer([&] {
      change({}, "", {});
      slow.SetDelay(0ms);
      changed = true;
    });
    station_->OnLine(1, [&](sim::SimulatedLine*) { WaitFor([&] { return changed.load(); }, 10s); });
    changer.join();
    slow.OnSync(nullptr);
    return answer.get();
  };
  struct Case {
    const char* name;
    std::function<void()> before, after, filling;
    bool whileStored = false;
  };
  const Case cases[] = {
      {"a price now, while the sale is being stored", {}, {}, {}, true},
      {"a price now, just after the authorization", {}, [&] { change({}, "", {}); }, {}},
      {"a price now, just before the authorization", [&] { change({}, "", {}); }, {}, {}},
      {"a price at a set time, due during the sale",
       {},
       [&] { change(Clock::now() + 5ms, "", {}); },
       {}},
      {"a price while the pump fills", {}, {}, [&] { change({}, "", {}); }},
      {"a price from head office, just after the authorization",
       {},
       [&] { change({}, "order-" + std::to_string(next), Clock::now()); },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Idle(11));
    filledAt = 0;
    station_->OnLine(1, [&](sim::SimulatedLine*) { whileFilling = c.filling; });
    if (c.before) c.before();
    const auto r = c.whileStored ? authorizeWhileStored() : station_->Authorize(11, request);
    ASSERT_EQ(r.refusal, Refusal::None) << r.message;
    if (c.after) c.after();
    const auto sale = Finished(r.sale);
    ASSERT_TRUE(sale);
    EXPECT_EQ(sale->outcome, SaleOutcome::Completed) << sale->reason;
    EXPECT_EQ(sale->volume, 200);
    EXPECT_EQ(sale->price, filledAt.load());
    EXPECT_EQ(sale->amount, sale->volume * sale->price / 100);
    std::lock_guard lock(mutex_);
    for (const auto& v : saleEvents_) {
      if (v.id == sale->id) {
        EXPECT_EQ(v.price, sale->price) << StepName(v);
      }
    }
  }
}

// Every sync of the journal takes 200 ms. A step of pump 11's sale is on
// disk before the next command goes to that pump, and while it is being
// written the line goes on polling pump 12. In real time at the wire's
// speed: on a virtual clock the disk takes no time.
TEST_F(OneOwnerTest, ASlowDiskHoldsOnlyThePumpWhoseStepIsBeingWritten) {
  options_.virtualTime = false;
  auto& slow = slow_.emplace("slow-sync-one-owner", 0ms);
  StartStation(slow.Name());
  Journal reader(dir_ / "journal.db");  // what is on disk, from another connection
  std::mutex m;
  std::vector<std::string> faults;
  bool authorizeSeen = false;  // under m
  const Unhook unhook{*this};
  station_->OnLine(1, [&](sim::SimulatedLine*) {
    hook1_ = [&](const sim::SimulatedPump& pump, sim::Micros) {
      if (pump.CommandsActedOn(sim::command::kAuthorize) == 0) return;
      std::lock_guard lock(m);
      if (authorizeSeen) return;
      authorizeSeen = true;
      // The engine's request step, with the totalizer read before any price
      // or authorization went out, must be stored by now.
      const auto sales = reader.Sales(0, 10);
      if (sales.empty() || !sales.back().totalBefore)
        faults.push_back("the pump was authorized before the sale's first step was stored");
      // ... and the record that the authorization may go out.
      const auto open = reader.Unfinished();
      if (open.empty() || !open.back().progress.authorizeSent || !open.back().progress.commandSent)
        faults.push_back("the pump was authorized before the journal said it might be");
    };
  });  // set on the line's thread, which runs it
  ASSERT_TRUE(Idle(11));
  ASSERT_TRUE(Idle(12));
  std::atomic<bool> during{false};
  std::atomic<std::int64_t> waits{0}, stalls{0};
  slow.OnSync([&](bool begins) {
    static thread_local std::int64_t mark = 0;
    if (begins) {
      mark = Exchanges(2);
      return;
    }
    if (!during) return;
    ++waits;
    if (Exchanges(2) == mark) ++stalls;
  });
  slow.SetDelay(200ms);
  during = true;
  const auto r = station_->Authorize(11, {1, {PresetKind::Volume, 50}, ""});
  ASSERT_EQ(r.refusal, Refusal::None) << r.message;
  const auto sale = Finished(r.sale);
  during = false;
  slow.OnSync(nullptr);
  slow.SetDelay(0ms);
  ASSERT_TRUE(sale);
  EXPECT_EQ(sale->outcome, SaleOutcome::Completed) << sale->reason;
  EXPECT_EQ(sale->volume, 50);
  std::lock_guard lock(m);
  EXPECT_TRUE(authorizeSeen);
  EXPECT_EQ(faults, std::vector<std::string>{});
  EXPECT_GE(waits.load(), 4);  // the sale's steps went to disk one by one
  EXPECT_EQ(stalls.load(), 0) << "of " << waits.load() << " slow syncs";
}

// The pause after an authorization is pump 11's own: pump 12 is polled on
// all the while (on the line's clock, a poll every few tens of ms).
TEST_F(OneOwnerTest, APumpsPauseAfterAnAuthorizationLeavesTheOthersPolled) {
  // For each pump: the last change of its exchange count, and the longest
  // time (line's clock) without one.
  struct Gap {
    std::int64_t seen = -1;
    sim::Micros at{0}, longest{0};
    void Look(std::int64_t n, sim::Micros now) {
      if (n == seen) return;
      if (seen >= 0) longest = std::max(longest, now - at);
      seen = n;
      at = now;
    }
  };
  std::atomic<bool> watching{false};
  Gap pump11, pump12;
  const Unhook unhook{*this};
  hook2_ = [&](const sim::SimulatedPump&, sim::Micros now) {
    if (!watching) return;
    pump11.Look(Exchanges(1), now);
    pump12.Look(Exchanges(2), now);
  };
  StartStation();
  ASSERT_TRUE(Idle(11));
  ASSERT_TRUE(Idle(12));
  watching = true;
  const auto r = station_->Authorize(11, {1, {PresetKind::Volume, 100}, ""});
  ASSERT_EQ(r.refusal, Refusal::None) << r.message;
  const auto sale = Finished(r.sale);
  watching = false;
  ASSERT_TRUE(sale);
  EXPECT_EQ(sale->outcome, SaleOutcome::Completed) << sale->reason;
  station_->OnLine(1, [&](sim::SimulatedLine*) {
    EXPECT_GT(pump12.seen, 0);
    EXPECT_LT(pump12.longest, sim::Micros(300ms))
        << pump12.longest.count() << " us without a poll of pump 12";
    // Pump 11 itself is left alone for its pause, as the driver's hosts see it.
    EXPECT_GE(pump11.longest, sim::Micros(600ms)) << pump11.longest.count();
  });
}

}  // namespace
}  // namespace dartline::service

namespace dartline::service {
namespace {

// Many tills at once: the pump's line alone decides, so one sale starts on
// the pump and every other request is refused busy; one key sent many times
// at once gives one sale.
TEST_F(OneOwnerTest, RequestsAtOnceForOnePumpStartOneSale) {
  hook1_ = nullptr;
  StartStation();
  ASSERT_TRUE(Idle(11));
  ASSERT_TRUE(Idle(12));
  struct Case {
    int pump;
    bool sameKey;
  };
  for (const Case c : {Case{11, false}, Case{12, true}}) {
    SCOPED_TRACE(c.sameKey ? "one key" : "a key each");
    constexpr int kTills = 8;
    std::latch together(kTills);
    std::vector<std::future<AuthorizeResult>> answers;
    for (int i = 0; i < kTills; ++i) {
      const std::string key = c.sameKey ? "one-till" : "till/" + std::to_string(i);
      answers.push_back(std::async(std::launch::async, [this, c, key, &together] {
        together.arrive_and_wait();
        return station_->Authorize(c.pump, {1, {PresetKind::Volume, 100}, key});
      }));
    }
    std::set<SaleId> sales;
    int started = 0, busy = 0;
    for (auto& a : answers) {
      const AuthorizeResult r = a.get();
      if (r.refusal == Refusal::None) {
        sales.insert(r.sale);
        started += r.repeated ? 0 : 1;
      }
      busy += r.refusal == Refusal::PumpBusy ? 1 : 0;
    }
    ASSERT_FALSE(sales.empty());
    EXPECT_EQ(started, static_cast<int>(sales.size()));
    EXPECT_EQ(busy, c.sameKey ? 0 : kTills - started);
    // On the virtual clock a sale can end before a till's thread a loaded
    // machine held back asks; that till rightly starts the next one. What
    // may never be is two sales of the pump under way at once.
    if (c.sameKey) {
      EXPECT_EQ(sales.size(), 1u);
    }
    std::optional<SaleView> before;
    for (const SaleId id : sales) {
      const auto sale = Finished(id);
      ASSERT_TRUE(sale);
      EXPECT_EQ(sale->outcome, SaleOutcome::Completed) << sale->reason;
      if (before) {
        EXPECT_GE(sale->requestedAt, before->updatedAt) << "sales " << before->id << ", " << id;
      }
      before = sale;
    }
  }
  EXPECT_GE(journal_->Sales(0, 100).size(), 2u);
}

}  // namespace
}  // namespace dartline::service
