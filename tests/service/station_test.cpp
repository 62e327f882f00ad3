#include "service/station.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "dartline/sim/customer.hpp"
#include "support/sale_printers.hpp"
#include "support/temp_dir.hpp"
#include "support/two_pump_station.hpp"

namespace dartline::service {
namespace {

using namespace std::chrono_literals;
using support::FreshTestDir;
using support::TwoPumps;

// The automatic customer at nozzle 1, and the test's action for its pump
// (by address), run at its first look at the pump filling.
class WatchedCustomer final : public sim::Customer {
 public:
  WatchedCustomer(sim::SimulatedPump& pump, std::map<int, std::function<void()>>& watches)
      : pump_(pump), inner_(pump, Settings()), watches_(watches) {}
  void Act(sim::Micros now) override {
    inner_.Act(now);
    const auto it = watches_.find(pump_.Number());
    if (it == watches_.end() || !pump_.FillingUnderWay() || pump_.Volume() == 0) return;
    const auto act = std::move(it->second);
    watches_.erase(it);
    act();
  }

 private:
  static sim::AutomaticCustomerSettings Settings() {
    sim::AutomaticCustomerSettings s;
    s.nozzle = 1;
    return s;
  }
  sim::SimulatedPump& pump_;
  sim::AutomaticCustomer inner_;
  std::map<int, std::function<void()>>& watches_;  // the line's thread only
};

// Runs a station on the virtual clock, with a customer at each pump who
// lifts after an authorization and hangs up when the preset ends the filling.
class StationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = FreshTestDir("station");
    journal_.emplace(dir_ / "journal.db");
    journal_->AddHook([this](store::Connection&, const JournalRecord& record) {
      if (const auto* v = std::get_if<SaleView>(&record)) {
        std::lock_guard lock(mutex_);
        written_.push_back(*v);
      }
    });
    options_.virtualTime = true;
    options_.customer = [this](sim::SimulatedPump& pump, const PumpConfig&) {
      return std::make_unique<WatchedCustomer>(pump, watches_);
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

  // Waits (bounded) until `done` holds; it is asked after every event, and
  // without the events' lock held (it may reach into a line).
  template <typename F>
  bool WaitFor(F done, std::chrono::seconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, 5ms);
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
      return sale && sale->outcome != SaleOutcome::Running && !station_->Pump(sale->pump)->sale;
    });
    return sale;
  }
  // Runs `act` once on the line's own thread, so the line stands still
  // meanwhile, at the first moment the pump fills, however far the virtual
  // clock runs ahead of this thread. Armed before `start` (which starts the
  // sale), so no filling can pass unseen. False when it never filled.
  bool WhileFilling(int line, int address, const std::function<void()>& start,
                    const std::function<void()>& act) {
    std::atomic<bool> done{false};
    station_->OnLine(line, [&](sim::SimulatedLine*) {
      watches_[address] = [&] {
        act();
        done = true;
      };
    });
    start();
    const bool filled = WaitFor([&] { return done.load(); });
    station_->OnLine(line, [&](sim::SimulatedLine*) { watches_.erase(address); });
    return filled;
  }
  // Every journal row and sale event of the sale that carries an outcome
  // carries its final figures too: a POS acting on the outcome never bills
  // what was not yet read.
  void ExpectOutcomeOnlyWithFigures(const SaleView& final) {
    std::lock_guard lock(mutex_);
    std::vector<SaleView> seen = written_;
    for (const auto& e : events_)
      if (const auto* v = std::get_if<SaleView>(&e.body)) seen.push_back(*v);
    int withOutcome = 0;
    for (const auto& v : seen) {
      if (v.id != final.id || v.outcome == SaleOutcome::Running) continue;
      ++withOutcome;
      EXPECT_EQ(v.outcome, final.outcome);
      EXPECT_EQ(v.volume, final.volume) << StepName(v);
      EXPECT_EQ(v.amount, final.amount) << StepName(v);
      EXPECT_EQ(v.totalAfter, final.totalAfter) << StepName(v);
    }
    EXPECT_GE(withOutcome, 2);  // the journal's row and the event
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
  Log log_{std::getenv("DARTLINE_TEST_LOG") ? LogLevel::Debug : LogLevel::Warning, stderr};
  StationOptions options_;
  std::unique_ptr<Station> station_;
  std::uint64_t token_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  std::vector<SaleView> written_;                 // each sale as the journal wrote it
  std::map<int, std::function<void()>> watches_;  // pump address -> action, the line's thread only
};

TEST_F(StationTest, AWholeSaleIsJournalledStepByStepAndMatchesThePump) {
  StartStation();
  ASSERT_TRUE(Online(11));
  const auto before = Sim(1, 1).Totals(1);
  const AuthorizeResult r = station_->Authorize(11, {1, {PresetKind::Volume, 500}, "till-1/0001"});
  ASSERT_EQ(r.refusal, Refusal::None) << r.message;
  // The POS hears of the sale once it is stored.
  ASSERT_TRUE(journal_->Sale(r.sale));
  const auto sale = Finished(r.sale);
  ASSERT_TRUE(sale);
  EXPECT_EQ(sale->outcome, SaleOutcome::Completed) << sale->reason;
  EXPECT_EQ(sale->volume, 500);
  EXPECT_EQ(sale->amount, 825);
  EXPECT_EQ(sale->price, 165);
  EXPECT_EQ(sale->grade, "95");
  ASSERT_TRUE(sale->totalBefore && sale->totalAfter);
  EXPECT_EQ(*sale->totalAfter - *sale->totalBefore, 500);
  ExpectOutcomeOnlyWithFigures(*sale);
  {
    // Flowing figures at a few a second: the 5.00 at 0.50 a second take 10 s
    // on the line's clock, however often the line polls the pump.
    std::lock_guard lock(mutex_);
    int flows = 0;
    for (const auto& e : events_)
      if (e.kind == EventKind::Flow && std::get<PumpView>(e.body).id == 11) ++flows;
    EXPECT_GE(flows, 10);
    EXPECT_LE(flows, 10 * 4 + 2);
  }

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
  EXPECT_EQ(distinct,
            (std::vector<SaleStep>{SaleStep::Requested, SaleStep::Authorized, SaleStep::Filling,
                                   SaleStep::Ended, SaleStep::ReadOut}));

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
      if (s.outcome != SaleOutcome::Running) done.push_back(s);
    return done.size() >= 6;
  }));
  for (const auto& s : done) {
    EXPECT_EQ(s.outcome, SaleOutcome::Completed) << s.reason;
    ASSERT_TRUE(s.totalBefore && s.totalAfter);
    EXPECT_EQ(*s.totalAfter - *s.totalBefore, s.volume);
  }
}

}  // namespace
}  // namespace dartline::service

namespace dartline::service {
namespace {

// A new price reaches a pump only when no sale runs on it: the filling under
// way keeps its price, an idle pump takes the new one at once, and the busy
// one takes it once its sale has ended. The journal says when each took it.
TEST_F(StationTest, APriceChangeWaitsForThePumpsSaleToEnd) {
  StartStation();
  ASSERT_TRUE(Online(11));
  ASSERT_TRUE(Online(12));
  AuthorizeResult r;
  ASSERT_TRUE(WhileFilling(
      1, 1,
      [&] {
        r = station_->Authorize(11, {1, {PresetKind::Volume, 1000}, ""});
        ASSERT_EQ(r.refusal, Refusal::None) << r.message;
      },
      [&] { EXPECT_EQ(station_->SetGradePrice("95", 171, std::nullopt).refusal, Refusal::None); }));

  // The idle pump takes it while the other still fills at the old price.
  const auto tookNew = [&](int pump) {
    for (const auto& t : journal_->PricesTaken(pump))
      if (t.nozzle == 1 && t.price == 171) return true;
    return false;
  };
  ASSERT_TRUE(WaitFor([&] { return tookNew(12); }));
  station_->OnLine(1, [&](sim::SimulatedLine* line) {
    const auto* busy = line->Pump(1);
    if (busy->FillingUnderWay()) {
      EXPECT_EQ(busy->Price(1), 165);
    }
    EXPECT_EQ(line->Pump(2)->Price(1), 171);
  });

  const auto sale = Finished(r.sale);
  ASSERT_TRUE(sale);
  EXPECT_EQ(sale->outcome, SaleOutcome::Completed) << sale->reason;
  EXPECT_EQ(sale->price, 165);
  EXPECT_EQ(sale->amount, 1650);
  ASSERT_TRUE(WaitFor([&] { return tookNew(11); }));
  for (const auto& t : journal_->PricesTaken(11)) {
    if (t.price == 171) {
      EXPECT_GE(t.at, sale->updatedAt);
    }
  }
  EXPECT_EQ(Sim(1, 1).Price(1), 171);
  EXPECT_EQ(Sim(1, 1).Price(2), 155);  // the other grade is left as it was
}

// A resting pump is polled plainly: it says what changed by itself, and is
// asked for its whole status only at first and seldom after.
TEST_F(StationTest, RestingPumpsAreSeldomAskedForTheirStatus) {
  StartStation();
  ASSERT_TRUE(Online(11));
  const auto asks = [&] { return Sim(1, 1).CommandsHeard(dart::command::kReturnStatus); };
  const std::uint32_t asked = asks();
  EXPECT_GE(asked, 1u) << "asked once at first";
  const std::uint64_t heard = Sim(1, 1).Link().framesHeard;
  ASSERT_TRUE(WaitFor([&] { return Sim(1, 1).Link().framesHeard >= heard + 300; }));
  EXPECT_LE(asks(), asked + 1) << "a status request every third poll is gone";

  station_->OnLine(1, [](sim::SimulatedLine* line) { line->Pump(1)->LiftNozzle(2); });
  EXPECT_TRUE(WaitFor([&] { return station_->Pump(11)->nozzle == 2; }));
}

// A scheduled change of two grades comes into force whole at its time, and
// the pumps say which change they took.
TEST_F(StationTest, AScheduledPriceComesIntoForceAtItsTime) {
  StartStation();
  ASSERT_TRUE(Online(11));
  const auto at = Clock::now() + 300ms;
  ASSERT_EQ(station_->ChangePrices({{{"diesel", 160}, {"95", 169}}, at, "night"}).refusal,
            Refusal::None);
  const auto grade = [&](const std::string& name) {
    for (const auto& g : station_->Grades())
      if (g.grade == name) return g;
    return GradeView{};
  };
  EXPECT_EQ(grade("diesel").price, 155);  // not before its time
  EXPECT_EQ(grade("diesel").pendingPrice, 160);
  EXPECT_EQ(grade("diesel").pendingReference, "night");
  ASSERT_TRUE(WaitFor([&] { return Sim(1, 1).Price(2) == 160; }, 10s));
  EXPECT_GE(Clock::now(), at);
  EXPECT_EQ(Sim(1, 1).Price(1), 169);
  for (const char* name : {"diesel", "95"}) {
    EXPECT_FALSE(grade(name).pendingPrice);
    EXPECT_EQ(grade(name).reference, "night");
  }
  EXPECT_EQ(journal_->Grades()[1].price, 160);  // a restart keeps it
  EXPECT_EQ(journal_->Grades()[1].reference, "night");
  ASSERT_TRUE(WaitFor([&] { return journal_->PricesTaken(11).size() == 4u; }));
  for (const auto& t : journal_->PricesTaken(11))
    EXPECT_EQ(t.reference, t.price == 165 || t.price == 155 ? "" : "night") << t.price;
}

// Several grades change together or not at all, and a change with a
// reference once: repeated after a later change, it does not bring its old
// price back.
TEST_F(StationTest, APriceChangeOfSeveralGradesIsTakenWholeAndOnce) {
  StartStation();
  ASSERT_TRUE(Online(11));
  ASSERT_TRUE(Online(12));
  const auto prices = [](const std::vector<GradeView>& grades) {
    std::map<std::string, std::pair<std::int64_t, std::string>> out;
    for (const auto& g : grades) out[g.grade] = {g.price, g.reference};
    return out;
  };
  const auto priceEvents = [&] {
    std::lock_guard lock(mutex_);
    return std::count_if(events_.begin(), events_.end(),
                         [](const Event& e) { return e.kind == EventKind::Price; });
  };
  const auto before = prices(station_->Grades());
  struct Case {
    PriceChange change;
    Refusal refusal;
  };
  const Case refused[] = {
      {{{{"95", 170}, {"super", 180}}, std::nullopt, "o-bad"}, Refusal::UnknownGrade},
      {{{{"95", 170}, {"diesel", 0}}, std::nullopt, "o-bad"}, Refusal::BadPrice},
      {{{{"95", 170}, {"diesel", 1'000'000}}, std::nullopt, "o-bad"}, Refusal::BadPrice},
      {{{{"95", 170}, {"95", 171}}, std::nullopt, "o-bad"}, Refusal::BadPrice},
      {{{}, std::nullopt, "o-bad"}, Refusal::BadPrice},
  };
  for (const auto& c : refused) {
    const auto r = station_->ChangePrices(c.change);
    EXPECT_EQ(r.refusal, c.refusal) << r.message;
    EXPECT_FALSE(r.message.empty());
  }
  EXPECT_EQ(prices(station_->Grades()), before);
  EXPECT_EQ(prices(Journal(dir_ / "journal.db").Grades()), before);
  EXPECT_EQ(priceEvents(), 0);
  // The refused reference stays unused.
  ASSERT_EQ(station_->ChangePrices({{{"95", 170}, {"diesel", 160}}, std::nullopt, "o-bad"}).refusal,
            Refusal::None);
  ASSERT_EQ(station_->ChangePrices({{{"95", 175}}, std::nullopt, "o-2"}).refusal, Refusal::None);
  const auto again =
      station_->ChangePrices({{{"95", 170}, {"diesel", 160}}, std::nullopt, "o-bad"});
  EXPECT_EQ(again.refusal, Refusal::None);
  EXPECT_TRUE(again.repeated);
  EXPECT_EQ(priceEvents(), 3);
  // The POS's price has no reference.
  ASSERT_EQ(station_->SetGradePrice("diesel", 158, std::nullopt).refusal, Refusal::None);
  const std::map<std::string, std::pair<std::int64_t, std::string>> after{{"95", {175, "o-2"}},
                                                                          {"diesel", {158, ""}}};
  EXPECT_EQ(prices(station_->Grades()), after);
  EXPECT_EQ(prices(Journal(dir_ / "journal.db").Grades()), after);
  for (int pump : {11, 12}) {
    ASSERT_TRUE(WaitFor([&] {
      const auto taken = journal_->PricesTaken(pump);
      return !taken.empty() && taken.back().price == 158;
    })) << pump;
    std::map<int, std::pair<std::int64_t, std::string>> last;
    for (const auto& t : journal_->PricesTaken(pump)) {
      // The repeat came after 175: 170 may have been taken before, never after.
      EXPECT_FALSE(t.nozzle == 1 && t.price == 170 && last[1].first == 175) << pump;
      last[t.nozzle] = {t.price, t.reference};
    }
    EXPECT_EQ(last[1], std::make_pair(std::int64_t{175}, std::string("o-2"))) << pump;
    EXPECT_EQ(last[2], std::make_pair(std::int64_t{158}, std::string())) << pump;
  }
}

// An order issued before the one that last set one of its grades (one that
// came late, or was sent again after a newer one) is refused whole.
TEST_F(StationTest, AChangeIssuedBeforeTheLastOneOfAGradeIsRefusedWhole) {
  StartStation();
  const auto t1 = FromStoredTime(StoredTime(Clock::now()));
  const auto t2 = t1 + 1min;
  const auto change = [&](std::vector<GradePrice> prices, const std::string& reference,
                          std::optional<Clock::time_point> issued) {
    return station_->ChangePrices({std::move(prices), std::nullopt, reference, issued});
  };
  ASSERT_EQ(change({{"95", 180}}, "new", t2).refusal, Refusal::None);
  const auto old = change({{"95", 170}, {"diesel", 160}}, "old", t1);
  EXPECT_EQ(old.refusal, Refusal::Conflict);
  EXPECT_NE(old.message.find("superseded: grade 95 was set by \"new\""), std::string::npos)
      << old.message;
  // Nothing of it, and it may still come whole once the newer one is gone.
  const auto price = [&](const std::string& grade) {
    for (const auto& g : Journal(dir_ / "journal.db").Grades())
      if (g.grade == grade) return g.price;
    return std::int64_t{0};
  };
  EXPECT_EQ(price("95"), 180);
  EXPECT_EQ(price("diesel"), 155);
  EXPECT_FALSE(journal_->PriceChangeApplied("old"));
  // A grade no dated order set takes an older one; an undated change always goes.
  EXPECT_EQ(change({{"diesel", 161}}, "old-diesel", t1).refusal, Refusal::None);
  EXPECT_EQ(change({{"95", 182}}, "undated", std::nullopt).refusal, Refusal::None);
  EXPECT_EQ(change({{"95", 183}}, "old-again", t1).refusal, Refusal::None);  // "undated" set it
  EXPECT_EQ(price("95"), 183);
  EXPECT_EQ(price("diesel"), 161);
}

TEST_F(StationTest, AStopEndsTheFillingAndTheFiguresAreThePumps) {
  StartStation();
  ASSERT_TRUE(Online(11));
  AuthorizeResult r;
  ASSERT_TRUE(WhileFilling(
      1, 1,
      [&] {
        r = station_->Authorize(11, {1, {PresetKind::Amount, 5000}, ""});
        ASSERT_EQ(r.refusal, Refusal::None) << r.message;
      },
      [&] { EXPECT_EQ(station_->StopPump(11).refusal, Refusal::None); }));
  const auto sale = Finished(r.sale);
  ASSERT_TRUE(sale);
  EXPECT_EQ(sale->outcome, SaleOutcome::Stopped) << sale->reason;
  const auto pump = Sim(1, 1);
  EXPECT_EQ(sale->volume, pump.Totals(1).volume);
  EXPECT_GT(sale->volume, 0);
  ExpectOutcomeOnlyWithFigures(*sale);
  EXPECT_LT(sale->amount, 5000);
  EXPECT_NE(pump.State(), sim::PumpState::Authorized);
  EXPECT_NE(pump.State(), sim::PumpState::Filling);
}

// Nobody lifts the nozzle: the pump stays authorized until the station stops,
// and the stopping station must not leave it so.
TEST_F(StationTest, AStationThatStopsLeavesNoPumpAuthorized) {
  options_.customer = [](sim::SimulatedPump& pump, const PumpConfig&) {
    return std::make_unique<sim::ScriptedCustomer>(pump);
  };
  StartStation();
  ASSERT_TRUE(Online(11));
  const auto r = station_->Authorize(11, {1, {PresetKind::Volume, 1000}, ""});
  ASSERT_EQ(r.refusal, Refusal::None) << r.message;
  ASSERT_TRUE(WaitFor([&] { return journal_->Sale(r.sale)->step == SaleStep::Authorized; }));
  ASSERT_EQ(Sim(1, 1).State(), sim::PumpState::Authorized);
  station_->Shutdown();
  const auto pump = Sim(1, 1);
  EXPECT_NE(pump.State(), sim::PumpState::Authorized);
  const auto sale = journal_->Sale(r.sale);
  ASSERT_TRUE(sale);
  EXPECT_EQ(sale->outcome, SaleOutcome::Stopped) << sale->reason;
  EXPECT_EQ(sale->volume, 0);
  EXPECT_TRUE(journal_->Unfinished().empty());
}

// A sale on one pump is being stored when the station stops, and the other
// pump's stop has to wait for the disk behind it: the disk's time is none of
// the line's, so the bound on ending the sales is not spent meanwhile. The
// write is held until the line's clock has gone past that bound (or, when
// the line rightly stands still, for a while of the wall clock).
TEST_F(StationTest, AStationThatStopsWhileASaleIsStoredStillEndsTheOthers) {
  struct Held {
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = true, holding = false, released = false;
    std::optional<sim::Micros> since;  // the line's clock when it first looked
  } held;
  // At pump 12, nobody: only the line's clock, looked at on the line's thread.
  class ClockWatch final : public sim::Customer {
   public:
    explicit ClockWatch(Held& held) : held_(held) {}
    void Act(sim::Micros now) override {
      std::lock_guard lock(held_.mutex);
      if (!held_.holding || held_.released) return;
      if (!held_.since) held_.since = now;
      if (now - *held_.since < 15s) return;
      held_.released = true;
      held_.changed.notify_all();
    }

   private:
    Held& held_;
  };
  options_.customer = [&](sim::SimulatedPump& pump,
                          const PumpConfig& p) -> std::unique_ptr<sim::Customer> {
    if (p.id == 12) return std::make_unique<ClockWatch>(held);
    return std::make_unique<sim::ScriptedCustomer>(pump);
  };
  journal_->AddHook([&](store::Connection&, const JournalRecord& record) {
    const auto* v = std::get_if<SaleView>(&record);
    if (!v || v->pump != 12 || v->step != SaleStep::Requested) return;
    std::unique_lock lock(held.mutex);
    if (!held.armed) return;
    held.armed = false;
    held.holding = true;
    held.changed.notify_all();
    held.changed.wait_for(lock, 2s, [&] { return held.released; });
  });
  StartStation();
  ASSERT_TRUE(Online(11));
  ASSERT_TRUE(Online(12));
  const auto r = station_->Authorize(11, {1, {PresetKind::Volume, 1000}, ""});
  ASSERT_EQ(r.refusal, Refusal::None) << r.message;
  ASSERT_TRUE(WaitFor([&] { return journal_->Sale(r.sale)->step == SaleStep::Authorized; }));
  AuthorizeResult second;
  std::thread asking([&] { second = station_->Authorize(12, {1, {}, ""}); });
  bool holding = false;
  {
    std::unique_lock lock(held.mutex);
    holding = held.changed.wait_for(lock, 60s, [&] { return held.holding; });
  }
  station_->Shutdown();
  asking.join();
  ASSERT_TRUE(holding);
  EXPECT_NE(Sim(1, 1).State(), sim::PumpState::Authorized);
  const auto sale = journal_->Sale(r.sale);
  ASSERT_TRUE(sale);
  EXPECT_EQ(sale->outcome, SaleOutcome::Stopped) << sale->reason;
  ASSERT_EQ(second.refusal, Refusal::None) << second.message;
  EXPECT_EQ(journal_->Sale(second.sale)->outcome, SaleOutcome::Stopped);
  EXPECT_TRUE(journal_->Unfinished().empty());
}

TEST_F(StationTest, RequestsThatCannotBeServedAreRefusedBeforeAnythingIsSent) {
  StartStation();
  ASSERT_TRUE(Online(11));
  const auto running = station_->Authorize(11, {1, {PresetKind::Volume, 2000}, "a"});
  ASSERT_EQ(running.refusal, Refusal::None);
  struct Case {
    int pump;
    AuthorizeRequest request;
    Refusal refusal;
  };
  const Case cases[] = {
      {99, {1, {}, ""}, Refusal::UnknownPump},
      {12, {0, {}, ""}, Refusal::BadNozzle},
      {12, {3, {}, ""}, Refusal::BadNozzle},
      {12, {1, {PresetKind::Volume, 100'000}, ""}, Refusal::BadPreset},  // beyond the readout
      {12, {1, {PresetKind::Amount, 0}, ""}, Refusal::BadPreset},
      {11, {1, {}, ""}, Refusal::PumpBusy},
      {12, {1, {}, "a"}, Refusal::Conflict},  // the key belongs to pump 11's sale
      {11, {2, {PresetKind::Volume, 2000}, "a"}, Refusal::Conflict},  // ... to another nozzle's
  };
  for (const auto& c : cases) {
    const auto r = station_->Authorize(c.pump, c.request);
    EXPECT_EQ(r.refusal, c.refusal) << c.pump << "/" << c.request.nozzle << ": " << r.message;
    EXPECT_FALSE(r.message.empty());
  }
  EXPECT_EQ(journal_->Sales(0, 10).size(), 1u);  // nothing else was stored
  EXPECT_EQ(station_->SetGradePrice("super", 100, std::nullopt).refusal, Refusal::UnknownGrade);
  EXPECT_EQ(station_->SetGradePrice("95", 0, std::nullopt).refusal, Refusal::BadPrice);
  EXPECT_EQ(station_->SetGradePrice("95", 1'000'000, std::nullopt).refusal, Refusal::BadPrice);
  EXPECT_EQ(station_->CloseSale(running.sale).refusal, Refusal::Conflict);
  EXPECT_EQ(station_->CloseSale(running.sale + 7).refusal, Refusal::UnknownSale);
  EXPECT_EQ(station_->StopPump(99).refusal, Refusal::UnknownPump);
}

// Events carry consecutive numbers, and one who subscribes late gets what it
// missed from the ring.
TEST_F(StationTest, EventsAreNumberedAndReplayed) {
  StartStation();
  ASSERT_TRUE(Online(11));
  const auto r = station_->Authorize(11, {1, {PresetKind::Volume, 100}, ""});
  ASSERT_TRUE(Finished(r.sale));
  std::vector<Event> seen;
  {
    std::lock_guard lock(mutex_);
    seen = events_;
  }
  ASSERT_FALSE(seen.empty());
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].seq, i + 1);
  bool sawCompleted = false;
  for (const auto& e : seen)
    if (e.kind == EventKind::Sale && std::get<SaleView>(e.body).outcome == SaleOutcome::Completed)
      sawCompleted = true;
  EXPECT_TRUE(sawCompleted);
  std::vector<std::uint64_t> late;
  const auto token = station_->Subscribe([&](const Event& e) { late.push_back(e.seq); }, 5);
  station_->Unsubscribe(token);
  ASSERT_FALSE(late.empty());
  EXPECT_EQ(late.front(), 6u);
  EXPECT_GE(late.back(), seen.back().seq);
  const auto lines = station_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].up);
  EXPECT_GT(lines[0].exchanges, 0u);
  EXPECT_GT(lines[0].pollCycleMs, 0);
}

}  // namespace
}  // namespace dartline::service

namespace dartline::service {
namespace {

// One line held up (as by the driver's pause after an authorization) leaves
// the other polling: each line has its own thread.
TEST_F(StationTest, APauseOnOneLineDoesNotStallAnother) {
  StationConfig c = TwoPumps();
  LineConfig second = c.lines[0];
  second.number = 2;
  c.lines.push_back(second);
  c.pumps[1].line = 2;
  StartStation(c);
  ASSERT_TRUE(Online(11));
  ASSERT_TRUE(Online(12));
  bool otherMoved = false;
  station_->OnLine(1, [&](sim::SimulatedLine*) {
    const auto before = station_->Counters().Of(2).exchanges;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!otherMoved && std::chrono::steady_clock::now() < until) {
      otherMoved = station_->Counters().Of(2).exchanges >= before + 20;
      std::this_thread::sleep_for(1ms);
    }
  });
  EXPECT_TRUE(otherMoved);
  // Each pump's own share of its line's traffic.
  const auto pump = station_->Pump(12);
  EXPECT_GT(pump->exchanges, 0u);
  EXPECT_LE(pump->exchanges, station_->Counters().Of(2).exchanges);
}

}  // namespace
}  // namespace dartline::service

namespace dartline::service {
namespace {

// A step the journal cannot store stops the pump: the engine takes back the
// authorization it could not record, and what flowed meanwhile is read out
// and stored once the journal writes again; nothing is lost.
TEST_F(StationTest, AJournalThatCannotWriteStopsThePump) {
  journal_->AddHook([&](store::Connection&, const JournalRecord& r) {
    if (const auto* s = std::get_if<SaleView>(&r); s && s->step == SaleStep::Authorized)
      throw std::runtime_error("disk full");
  });
  StartStation();
  ASSERT_TRUE(Online(11));
  const auto r = station_->Authorize(11, {1, {PresetKind::Volume, 2000}, ""});
  ASSERT_EQ(r.refusal, Refusal::None) << r.message;
  const auto sale = Finished(r.sale);
  ASSERT_TRUE(sale);
  EXPECT_EQ(sale->outcome, SaleOutcome::Failed);
  EXPECT_NE(sale->reason.find("journal"), std::string::npos) << sale->reason;
  const auto pump = Sim(1, 1);
  EXPECT_GE(pump.CommandsActedOn(sim::command::kAuthorize), 1u);  // it had been authorized
  EXPECT_FALSE(pump.FillingUnderWay());
  EXPECT_NE(pump.State(), sim::PumpState::Authorized);
  EXPECT_LT(pump.Totals(1).volume, 2000);
  EXPECT_EQ(sale->volume, pump.Totals(1).volume);
  EXPECT_TRUE(journal_->Unfinished().empty());
}

}  // namespace
}  // namespace dartline::service

namespace dartline::service {
namespace {

// The service restarted while its pump is unreachable: the unfinished sale is
// not given up (closing it would lose the fuel it dispensed) but asked for
// again until the pump answers; then it is finished from the pump's record.
TEST_F(StationTest, RecoveryWaitsForAPumpThatDoesNotAnswer) {
  sim::SimulatedLine line;  // the pumps outlive both stations
  // A slow filling and a long preset: it is still under way when the first
  // station goes, however far the virtual clock runs ahead of this thread.
  auto& pump = line.AddPump(1, {.nozzles = 2, .flowRate = 10});
  line.AddPump(2, {.nozzles = 2});
  sim::AutomaticCustomer customer(pump, {});
  line.AddCustomer(customer);
  options_.simulatedLine = [&](int n) { return n == 1 ? &line : nullptr; };
  options_.recoveryRetry = 1000ms;
  options_.engine.statusTimeout = 500ms;
  options_.engine.fillingTimeout = 24h;
  options_.endSalesOnStop = false;  // the first station goes as a crash would

  StartStation();
  ASSERT_TRUE(Online(11));
  const auto r = station_->Authorize(11, {1, {PresetKind::Volume, 99'999}, ""});
  ASSERT_TRUE(WaitFor([&] { return journal_->Sale(r.sale)->step == SaleStep::Filling; }));
  station_.reset();  // gone mid-filling: from here nothing is sent to the pump
  ASSERT_TRUE(pump.FillingUnderWay());
  token_ = 0;

  line.ScriptFault({sim::FaultKind::NoAnswer}, 2000);  // the pump's line is cut for a while
  StartStation();
  // Several rounds of asking, and the sale still open.
  ASSERT_TRUE(WaitFor([&] { return station_->Counters().Of(1).noAnswers > 1200; }));
  EXPECT_TRUE(journal_->Sale(r.sale)->outcome == SaleOutcome::Running)
      << journal_->Sale(r.sale)->reason;
  EXPECT_EQ(station_->Authorize(11, {1, {}, ""}).refusal, Refusal::PumpBusy);

  const auto sale = Finished(r.sale);
  ASSERT_TRUE(sale);
  EXPECT_EQ(sale->outcome, SaleOutcome::Recovered) << sale->reason;
  std::int64_t total = -1;
  station_->OnLine(1, [&](sim::SimulatedLine* l) { total = l->Pump(1)->Totals(1).volume; });
  EXPECT_EQ(sale->volume, total);
  EXPECT_GT(sale->volume, 0);
  station_.reset();  // its line thread runs on this test's line and customer
}

}  // namespace
}  // namespace dartline::service
