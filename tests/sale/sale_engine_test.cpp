// The sale engine against simulated pumps on our line service: well-behaved,
// busy, unprogrammed and confused pumps, a lost line, an interruption, a
// journal that cannot write, and a host that died mid-sale.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "dartline/line/line_service.hpp"
#include "dartline/ro30.hpp"
#include "dartline/sale/sale_engine.hpp"
#include "dartline/sim/line.hpp"
#include "dartline/sim/virtual_sleep.hpp"
#include "support/sale_printers.hpp"

namespace dartline::sale {
namespace {

using sim::PumpState;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The tests of a single pump use this line and pump number throughout. The Forecourt numbers its
// pumps from 1, so kPump is the first one it adds.
constexpr std::uint8_t kLine = 1;
constexpr std::uint8_t kPump = 1;

// Prices go in by position: value[0] belongs to nozzle 1, value[1] to nozzle 2. {165, 170} gives
// count 2 and prices of 1.65 and 1.70. The at() throws when the list is longer than the array, so
// a list that is too long cannot write past it.
NozzlePrices Prices(std::initializer_list<Hundredths> values) {
  NozzlePrices p;
  for (Hundredths v : values) p.value.at(p.count++) = v;
  return p;
}

// Builds a request that is valid for one to six nozzles. All six prices are filled in first and
// count is then cut to the nozzle number, so Request(2, ...) offers 1.65 and 1.70 and the later
// values stay in the array unused. Setting count to 0 afterwards turns it into a sale that sends
// no prices.
SaleRequest Request(std::uint8_t nozzles, Preset preset, std::uint8_t nozzle = 1) {
  SaleRequest r;
  r.nozzle = nozzle;
  r.nozzles = nozzles;
  r.prices = Prices({165, 170, 180, 190, 200, 210});
  r.prices.count = nozzles;
  r.preset = preset;
  return r;
}

// The driver on our line service over a simulated line, with PumpReports
// between them, and the driver's pauses on the line's clock.
struct Forecourt {
  // Every pump gets the same settings and the numbers 1 to `pumps`. The pumps are on the line, and
  // the line is attached to the service, before the driver sets up its channel, so the driver's
  // first exchange already has something to reach.
  explicit Forecourt(sim::PumpSettings settings = {}, std::uint8_t pumps = 1) {
    for (std::uint8_t p = 1; p <= pumps; ++p) line.AddPump(p, settings);
    service.Attach(kLine, line);
    driver.reset(GetRO30(0, 0, &reports));
    driver->SetupChannel(kLine);
  }

  // Dereferences what the line returns without a check, so the number must be one the constructor
  // added.
  sim::SimulatedPump& Pump(std::uint8_t number = kPump) { return *line.Pump(number); }

  // Runs a whole sale the way a host's line thread does, every 200 ms of line
  // time; `each` runs before every wait.
  SaleRecord Run(SaleEngine& engine, const SaleRequest& request, std::function<void()> each = {}) {
    // Clock and wait both use the simulated line, so a sale of minutes takes no real time and
    // timeouts run in line time. keepGoing answers true whatever `each` does, so the run ends only
    // when the engine finishes; a test that wants to stop it calls RequestStop or disturbs the
    // line from `each`.
    RunOptions o;
    o.now = [this] { return line.Now(); };
    o.wait = [this](Micros pause) { line.AdvanceBy(pause); };
    o.keepGoing = [each] {
      if (each) each();
      return true;
    };
    return RunSale(engine, request, o);
  }

  // The order of these members matters. reports is built on service, sleep on line, and the driver
  // is given a pointer to reports. Members are destroyed in reverse, so the driver goes first,
  // while everything it was given still exists.
  sim::SimulatedLine line;
  line::LineService service;
  PumpReports reports{service};
  sim::VirtualSleep sleep{line};
  std::unique_ptr<ROD30> driver;
};

// Whatever the outcome, a sale reported as completed carries the pump's own
// figures.
void ExpectNoFalseSuccess(const SaleRecord& r, sim::SimulatedPump& pump) {
  // Any other outcome passes without a check, so this can follow runs that are allowed to fail. It
  // compares with the pump's current filling, so it must be called before that pump starts another
  // one.
  if (r.outcome != SaleOutcome::Completed) return;
  EXPECT_TRUE(r.figuresConfirmed);
  EXPECT_EQ(r.volume, pump.Volume());
  EXPECT_EQ(r.amount, pump.Amount());
}

// ---- the table of pump behaviours -------------------------------------------

struct Case {
  const char* name;
  // Null when the pump is to be met as it was built. It runs before the customer joins the line.
  std::function<void(Forecourt&)> prepare;  // before the sale
  SaleOutcome outcome;
  SaleFailure failure;
  PumpState finalState;
  // Whether the record must hold a readout. It can be true for a failed sale: a pump that was
  // stopped is still read out.
  bool figuresRead;
  sim::PumpSettings settings = {};
  // The nozzles the host believes in, as put in the request, while pumpNozzles is what the pump
  // really has. The two differ in the row where the pump gets too few prices.
  std::uint8_t nozzles = 1;
  std::uint8_t pumpNozzles = 1;
};

// An ASSERT leaves only the function it stands in. When programming fails the test is marked as
// failed, but the caller carries on after Program returns.
void Program(Forecourt& f, std::uint8_t nozzles) {
  const PriceResult r =
      SetPumpPrices(*f.driver, f.reports, kLine, kPump, Request(nozzles, {}).prices);
  ASSERT_EQ(r.failure, SaleFailure::None) << r.reason;
}

// Leaves the pump authorized, as a sale of another host (or a crashed one) would.
void LeaveAuthorized(Forecourt& f) {
  // The order is needed: without prices the pump stays unprogrammed, and the preset has to be in
  // place before the authorization. The commands go straight through the driver, so no engine
  // knows about this sale.
  Program(f, 1);
  f.driver->PresetVolume(kLine, kPump, 1, 0, 5.00);
  f.driver->Authorize(kLine, kPump, 1);
  ASSERT_EQ(f.Pump().State(), PumpState::Authorized);
}

// The two masks are built with CommandBit. An ignored command is acknowledged and has no effect, a
// refused one is turned down; for the authorization the first ends in NotEngaged and the second in
// AuthorizationRefused. `error` puts the totalizer out of step with the filling, for example by 7.
sim::PumpSettings Confused(std::uint16_t ignored, std::uint16_t refused, std::int64_t error = 0) {
  sim::PumpSettings s;
  s.ignoredCommands = ignored;
  s.refusedCommands = refused;
  s.totalizerError = error;
  return s;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class PumpBehaviour : public ::testing::TestWithParam<Case> {};

// Runs one row of the table: bring the pump into its starting state, sell 2.00 of volume, then
// compare the record with what the simulated pump itself went through. Two rules hold for all
// rows: a refused sale leaves the pump untouched, and any other sale ends with the pump confirmed
// stopped.
TEST_P(PumpBehaviour, EndsWithTheRightOutcomeAndThePumpSafe) {
  const Case& c = GetParam();
  sim::PumpSettings settings = c.settings;
  // The row's own nozzle number replaces the one in its settings, so setting nozzles inside
  // `settings` would have no effect.
  settings.nozzles = c.pumpNozzles;
  Forecourt f(settings);
  // The customer exists from here on but joins the line only after prepare. Otherwise it could
  // lift the nozzle while prepare is still bringing the pump into its state.
  sim::AutomaticCustomer customer(f.Pump());
  if (c.prepare) c.prepare(f);
  f.line.AddCustomer(customer);
  // Counted after prepare, because prepare sends commands of its own: presetting the pump includes
  // a reset. Only what the engine sends from here on may count against it.
  const std::uint32_t stopsBefore = f.Pump().CommandsHeard(sim::command::kStop);
  const std::uint32_t resetsBefore = f.Pump().CommandsHeard(sim::command::kReset);

  SaleEngine engine(*f.driver, f.reports, kLine, kPump);
  const SaleRecord r = f.Run(engine, Request(c.nozzles, {PresetKind::Volume, 200}));

  EXPECT_EQ(r.outcome, c.outcome) << r.reason;
  EXPECT_EQ(r.failure, c.failure) << r.reason;
  EXPECT_EQ(f.Pump().State(), c.finalState);
  EXPECT_EQ(r.figuresRead, c.figuresRead) << r.reason;
  // Closed is the last step for every outcome, refusals and failures included, so the step alone
  // does not tell whether fuel was sold.
  EXPECT_EQ(r.step, SaleStep::Closed);
  EXPECT_FALSE(engine.Running());
  ExpectNoFalseSuccess(r, f.Pump());
  if (r.outcome == SaleOutcome::Refused) {
    // A pump that is not ours to sell on is not touched at all.
    EXPECT_EQ(f.Pump().CommandsHeard(sim::command::kStop), stopsBefore);
    EXPECT_EQ(f.Pump().CommandsHeard(sim::command::kReset), resetsBefore);
    EXPECT_FALSE(r.commandSent);
  } else {
    EXPECT_TRUE(r.pumpStopped) << r.reason;
  }
  if (r.outcome != SaleOutcome::Completed) {
    EXPECT_NE(r.reason, "");
  }
}

// Default settings, there only to fill the settings place in rows that go on to give the two
// nozzle numbers by position.
const sim::PumpSettings kPlain{};

// A row gives name, prepare, outcome, failure, final pump state and whether figures were read,
// then optionally settings, the host's nozzles and the pump's nozzles. The names become part of
// the test names, so they must be unique and may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Sale, PumpBehaviour,
    ::testing::Values(
        Case{"idle", nullptr, SaleOutcome::Completed, SaleFailure::None,
             PumpState::FillingCompleted, true},
        Case{"already_authorized", LeaveAuthorized, SaleOutcome::Refused, SaleFailure::PumpBusy,
             PumpState::Authorized, false},
        Case{"already_filling",
             [](Forecourt& f) {
               LeaveAuthorized(f);
               // The customer is not on the line yet, so the nozzle is lifted by hand. The second
               // of line time lets the pump go from authorized to filling.
               f.Pump().LiftNozzle(1);
               f.line.AdvanceBy(seconds(1));
               ASSERT_EQ(f.Pump().State(), PumpState::Filling);
             },
             SaleOutcome::Refused, SaleFailure::PumpBusy, PumpState::Filling, false},
        Case{"switched_off",
             [](Forecourt& f) {
               Program(f, 1);
               std::array<std::uint8_t, 4> off = {0x01, 0x01, 0x0A, 0};
               f.driver->SequenceGuard(kLine, kPump);
               f.driver->Exchange(kLine, kPump, off, 3, 3);
               // Proves that the raw exchange had its effect. Without it, a pump that did not take
               // the command would make this row test an ordinary idle pump.
               ASSERT_EQ(f.Pump().State(), PumpState::SwitchedOff);
             },
             SaleOutcome::Refused, SaleFailure::SwitchedOff, PumpState::SwitchedOff, false},
        // Three nozzles, prices for all three: the pump is programmed by the sale.
        Case{"not_programmed_priced", nullptr, SaleOutcome::Completed, SaleFailure::None,
             PumpState::FillingCompleted, true, kPlain, 3, 3},
        // Three nozzles, but the host believes in one: the pump ignores the
        // prices and stays unprogrammed.
        Case{"not_programmed_too_few_prices", nullptr, SaleOutcome::Failed,
             SaleFailure::NotProgrammed, PumpState::NotProgrammed, false, kPlain, 1, 3},
        Case{"refuses_authorization", nullptr, SaleOutcome::Failed,
             SaleFailure::AuthorizationRefused, PumpState::FillingCompleted, true,
             Confused(0, sim::CommandBit(sim::command::kAuthorize))},
        Case{"acknowledges_authorization_but_stays_reset", nullptr, SaleOutcome::Failed,
             SaleFailure::NotEngaged, PumpState::FillingCompleted, true,
             Confused(sim::CommandBit(sim::command::kAuthorize), 0)},
        Case{"acknowledges_reset_but_stays", nullptr, SaleOutcome::Failed,
             SaleFailure::ResetNotTaken, PumpState::FillingCompleted, false,
             Confused(sim::CommandBit(sim::command::kReset), 0)},
        Case{"totalizer_disagrees", nullptr, SaleOutcome::Failed, SaleFailure::FiguresDisagree,
             PumpState::FillingCompleted, true, Confused(0, 0, 7)}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// ---- one behaviour at a time -------------------------------------------------

TEST(Sale, CompletedSaleCarriesThePumpsFiguresTotalsAndPrices) {
  // Two nozzles with different prices, and a sale on the second, so that a mix-up of nozzle 1 and
  // nozzle 2 shows in price, volume and totals alike.
  sim::PumpSettings s;
  s.nozzles = 2;
  Forecourt f(s);
  sim::AutomaticCustomerSettings cs;
  // The customer has to lift the nozzle the request names, here 2.
  cs.nozzle = 2;
  sim::AutomaticCustomer customer(f.Pump(), cs);
  f.line.AddCustomer(customer);
  SaleEngine engine(*f.driver, f.reports, kLine, kPump);

  const SaleRecord r = f.Run(engine, Request(2, {PresetKind::Amount, 2000}, 2));

  ASSERT_EQ(r.outcome, SaleOutcome::Completed) << r.reason;
  EXPECT_EQ(f.Pump().Price(1), 165);
  EXPECT_EQ(f.Pump().Price(2), 170);
  EXPECT_EQ(r.pumpPrice, 170);
  // The volume of the sale equals the whole total of the nozzle only because the pump is new and
  // nothing was dispensed from it before.
  EXPECT_EQ(r.volume, f.Pump().Totals(2).volume);
  EXPECT_EQ(r.volume, 1176);  // the largest volume whose amount stays within 20.00
  // 11.76 at 1.70 comes to 19.992, carried as 19.99. One hundredth more, 11.77, would come to
  // 20.009 and pass the preset of 20.00.
  EXPECT_EQ(r.amount, 1999);
  EXPECT_DOUBLE_EQ(r.volumeRead, 11.76);
  ASSERT_TRUE(r.totalBefore && r.totalAfter);
  // The totalizer is a second witness of the volume: what it gained between the two readings must
  // be what the pump reported as the filling.
  EXPECT_EQ(*r.totalAfter - *r.totalBefore, r.volume);
  EXPECT_LT(r.requestedAt, r.closedAt);
  EXPECT_EQ(r.reason, "");
}

TEST(Sale, EngineIsReusedAndTheTotalsCarryOnInTheShortTotalsForm) {
  sim::PumpSettings s;
  s.fullTotals = false;  // DC101 with the counter and the total only
  Forecourt f(s);
  sim::AutomaticCustomer customer(f.Pump());
  f.line.AddCustomer(customer);
  SaleEngine engine(*f.driver, f.reports, kLine, kPump);
  const SaleRequest request = Request(1, {PresetKind::Volume, 150});
  const SaleRecord first = f.Run(engine, request);
  ASSERT_EQ(first.outcome, SaleOutcome::Completed) << first.reason;
  ASSERT_TRUE(first.totalBefore.has_value());
  const SaleRecord second = f.Run(engine, request);
  ASSERT_EQ(second.outcome, SaleOutcome::Completed) << second.reason;
  ASSERT_TRUE(second.totalBefore && second.totalAfter);
  // Nothing was dispensed between the sales, so the second starts at the total where the first
  // ended. With 1.50 each, the total goes from 0 to 150 to 300.
  EXPECT_EQ(*second.totalBefore, *first.totalAfter);
  EXPECT_EQ(*second.totalAfter, 300);
}

TEST(Sale, CustomerWhoHangsUpEarlyGivesACompletedShorterSale) {
  Forecourt f;
  sim::AutomaticCustomerSettings cs;
  // The customer ends the filling itself, well before the preset of 10.00. Only a range is
  // checked, because the filling may run somewhat past 1.20 before it ends.
  cs.stopAtVolume = 120;
  sim::AutomaticCustomer customer(f.Pump(), cs);
  f.line.AddCustomer(customer);
  SaleEngine engine(*f.driver, f.reports, kLine, kPump);
  const SaleRecord r = f.Run(engine, Request(1, {PresetKind::Volume, 1000}));
  ASSERT_EQ(r.outcome, SaleOutcome::Completed) << r.reason;
  EXPECT_GE(r.volume, 120);
  EXPECT_LT(r.volume, 1000);
  ExpectNoFalseSuccess(r, f.Pump());
}

TEST(Sale, PresetReachedAndNozzleNeverHungUpIsClosedByAStop) {
  Forecourt f;
  sim::ScriptedCustomer customer(f.Pump());
  // The nozzle is up from time zero, so the pump can fill as soon as it is authorized, and nothing
  // in the script ever hangs it up.
  customer.LiftAt(Micros{0}, 1);  // lifted before the sale, never hung up
  f.line.AddCustomer(customer);
  EngineSettings es;
  // How long the engine waits for the nozzle after the preset is reached. When it runs out the
  // engine stops the pump, and since the figures are complete the sale still counts as completed,
  // not as a timeout.
  es.hangUpTimeout = seconds(5);
  SaleEngine engine(*f.driver, f.reports, kLine, kPump, es);
  const SaleRecord r = f.Run(engine, Request(1, {PresetKind::Volume, 100}));
  ASSERT_EQ(r.outcome, SaleOutcome::Completed) << r.reason;
  EXPECT_EQ(r.volume, 100);
  EXPECT_EQ(f.Pump().State(), PumpState::FillingCompleted);
  EXPECT_EQ(f.Pump().Totals(1).volume, 100);
}

TEST(Sale, NoLiftWithinTheTimeoutStopsThePump) {
  Forecourt f;  // no customer
  EngineSettings es;
  // With no customer the authorized pump waits for a lift that never comes. After 20 seconds of
  // line time the engine has to take the authorization back with a stop, and it still reads out a
  // filling, of 0.
  es.fillingTimeout = seconds(20);
  SaleEngine engine(*f.driver, f.reports, kLine, kPump, es);
  const SaleRecord r = f.Run(engine, Request(1, {PresetKind::Volume, 100}));
  EXPECT_EQ(r.outcome, SaleOutcome::Failed);
  EXPECT_EQ(r.failure, SaleFailure::Timeout);
  EXPECT_TRUE(r.pumpStopped);
  EXPECT_EQ(f.Pump().State(), PumpState::FillingCompleted);
  EXPECT_TRUE(r.figuresRead);
  EXPECT_EQ(r.volume, 0);
}

TEST(Sale, InterruptedMidFillingStopsReadsOutAndReports) {
  Forecourt f;
  sim::AutomaticCustomer customer(f.Pump());
  f.line.AddCustomer(customer);
  SaleEngine engine(*f.driver, f.reports, kLine, kPump);
  // The condition stays true once 2.00 has flowed, so the stop is posted again on every later
  // pass, also while the engine is already stopping. Repeated requests must change nothing.
  const SaleRecord r = f.Run(engine, Request(1, {PresetKind::Volume, 1000}), [&] {
    // Another thread's stop arrives while fuel flows.
    if (f.Pump().Volume() >= 200) engine.RequestStop();
  });
  EXPECT_EQ(r.outcome, SaleOutcome::Stopped) << r.reason;
  EXPECT_EQ(r.failure, SaleFailure::Interrupted);
  EXPECT_TRUE(r.pumpStopped);
  EXPECT_EQ(f.Pump().State(), PumpState::FillingCompleted);
  EXPECT_FALSE(f.Pump().FillingUnderWay());
  ASSERT_TRUE(r.figuresRead);
  EXPECT_EQ(r.volume, f.Pump().Totals(1).volume);
  EXPECT_GE(r.volume, 200);
  // The preset of 10.00 leaves plenty of fuel to go at 2.00, so a smaller volume shows that the
  // stop ended the filling and not the preset.
  EXPECT_LT(r.volume, 1000);
  EXPECT_TRUE(r.figuresConfirmed);
}

// A host's callback that throws while fuel flows (a progress line that cannot
// be printed, a clock that fails): the run stops the pump and reads out before
// the exception reaches the host.
TEST(Sale, CallbackThatThrowsMidFillingLeavesThePumpStoppedAndReadOut) {
  // Two ways for a host to break: one exception from keepGoing, after which all callbacks work
  // again, or a wait that never works again.
  struct Broken {
    const char* name;
    bool inKeepGoing;  // else in every wait from then on
  };
  for (const Broken& b :
       {Broken{"keepGoing throws once", true}, Broken{"wait throws every time", false}}) {
    SCOPED_TRACE(b.name);
    Forecourt f;
    sim::AutomaticCustomer customer(f.Pump());
    f.line.AddCustomer(customer);
    SaleEngine engine(*f.driver, f.reports, kLine, kPump);
    // A latch. It limits keepGoing to one exception, and it makes wait go on throwing whatever the
    // pump's volume is by then.
    bool thrown = false;
    RunOptions o;
    o.now = [&] { return f.line.Now(); };
    o.wait = [&](Micros pause) {
      // Once this has thrown, AdvanceBy is not reached any more. The engine must finish the stop
      // and the readout without the host's wait moving the line's clock.
      if (!b.inKeepGoing && (thrown || f.Pump().Volume() >= 200)) {
        thrown = true;
        throw std::runtime_error("wait failed");
      }
      f.line.AdvanceBy(pause);
    };
    o.keepGoing = [&] {
      if (b.inKeepGoing && !thrown && f.Pump().Volume() >= 200) {
        thrown = true;
        throw std::runtime_error("cannot print");
      }
      return true;
    };
    EXPECT_THROW(RunSale(engine, Request(1, {PresetKind::Volume, 1000}), o), std::runtime_error);
    ASSERT_TRUE(thrown);
    // RunSale ended with an exception and returned no record, so the result is taken from the
    // engine, which has to outlive the run for this.
    const SaleRecord& r = engine.Record();
    EXPECT_FALSE(engine.Running());
    EXPECT_EQ(r.outcome, SaleOutcome::Stopped) << r.reason;
    EXPECT_TRUE(r.pumpStopped);
    EXPECT_EQ(f.Pump().State(), PumpState::FillingCompleted);
    EXPECT_FALSE(f.Pump().FillingUnderWay());
    ASSERT_TRUE(r.figuresRead);
    EXPECT_EQ(r.volume, f.Pump().Totals(1).volume);
    EXPECT_LT(r.volume, 1000);
  }
}

TEST(Sale, StopPostedFromAnotherThreadBeforeTheFirstStepSendsNothingThatChangesThePump) {
  Forecourt f;
  Program(f, 1);
  SaleEngine engine(*f.driver, f.reports, kLine, kPump);
  // Start only takes the request. The sale moves on in Step, which leaves room to post the stop
  // before anything is sent.
  ASSERT_TRUE(engine.Start(Request(1, {PresetKind::Volume, 100}), f.line.Now()));
  // The join makes the order certain: the stop is posted before the first Step runs, so the test
  // does not depend on thread timing.
  std::thread([&] { engine.RequestStop(); }).join();
  while (engine.Step(f.line.Now())) f.line.AdvanceBy(milliseconds(200));
  EXPECT_EQ(engine.Record().outcome, SaleOutcome::Stopped);
  // Counted from the creation of the pump, so this also relies on Program sending neither a reset
  // nor an authorization.
  EXPECT_EQ(f.Pump().CommandsHeard(sim::command::kReset), 0u);
  EXPECT_EQ(f.Pump().CommandsHeard(sim::command::kAuthorize), 0u);
}

TEST(Sale, LineLostMidFillingIsAFailureAndTheStopGoesOutWhenTheLineReturns) {
  Forecourt f;
  sim::AutomaticCustomer customer(f.Pump());
  f.line.AddCustomer(customer);
  EngineSettings es;
  // The times have to fit together. The line goes dead at 1.00, is declared lost after 4 seconds
  // and works again after 10. The engine may keep trying to stop the pump for 30 seconds, so the
  // stop still gets through.
  es.lineLostAfter = seconds(4);
  es.stopTimeout = seconds(30);
  SaleEngine engine(*f.driver, f.reports, kLine, kPump, es);
  // A negative time means the line has not been cut yet. It keeps the cut to one moment, so the 10
  // seconds are measured from there.
  Micros lostAt{-1};
  const SaleRecord r = f.Run(engine, Request(1, {PresetKind::Volume, 5000}), [&] {
    if (lostAt < Micros{0} && f.Pump().Volume() >= 100) {
      lostAt = f.line.Now();
      // The rate is per million, so 1'000'000 leaves every exchange without an answer.
      f.line.SetRandomFaults(1, sim::FaultRates().Set(sim::FaultKind::NoAnswer, 1'000'000));
    }
    if (lostAt >= Micros{0} && f.line.Now() - lostAt > seconds(10))
      f.line.SetRandomFaults(1, sim::FaultRates());
  });
  EXPECT_EQ(r.outcome, SaleOutcome::Failed);
  EXPECT_EQ(r.failure, SaleFailure::LineLost) << r.reason;
  EXPECT_TRUE(r.pumpStopped) << r.reason;
  EXPECT_EQ(f.Pump().State(), PumpState::FillingCompleted);
  ASSERT_TRUE(r.figuresRead);
  // The pump fills on while the line is dead. The figures must include that fuel, which is why
  // they are compared with the totalizer and not with the volume at the cut.
  EXPECT_EQ(r.volume, f.Pump().Totals(1).volume);
  EXPECT_LT(r.volume, 5000);
}

TEST(Sale, LineThatStaysDeadIsReportedWithThePumpNotConfirmedStopped) {
  Forecourt f;
  sim::AutomaticCustomer customer(f.Pump());
  f.line.AddCustomer(customer);
  EngineSettings es;
  es.lineLostAfter = seconds(2);
  // The line never comes back, so the engine gives up stopping after 5 seconds and must close the
  // sale without claiming that the pump stopped.
  es.stopTimeout = seconds(5);
  SaleEngine engine(*f.driver, f.reports, kLine, kPump, es);
  const SaleRecord r = f.Run(engine, Request(1, {PresetKind::Volume, 5000}), [&] {
    if (f.Pump().Volume() >= 100)
      f.line.SetRandomFaults(1, sim::FaultRates().Set(sim::FaultKind::NoAnswer, 1'000'000));
  });
  EXPECT_EQ(r.outcome, SaleOutcome::Failed);
  EXPECT_EQ(r.failure, SaleFailure::LineLost);
  EXPECT_FALSE(r.pumpStopped);
  EXPECT_FALSE(r.figuresRead);
  EXPECT_NE(r.reason.find("not"), std::string::npos) << r.reason;
  // The preset of 50.00 is large enough for the pump to be still filling when the engine gives up.
  // With a small one the pump could have finished by itself.
  EXPECT_EQ(f.Pump().State(), PumpState::Filling) << "the simulated pump fills on";
}

TEST(Sale, FaultyLineDoesNotMakeAWrongFigureASuccess) {
  // Every kind of line fault at 2 % of exchanges, several seeds: a sale may
  // fail, but a completed one carries the pump's own figures.
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    Forecourt f;
    // The seed fixes the sequence of faults, so a failing run can be repeated with the seed that
    // the trace below prints.
    f.line.SetRandomFaults(seed, sim::FaultRates::Uniform(2'000));
    sim::AutomaticCustomer customer(f.Pump());
    f.line.AddCustomer(customer);
    SaleEngine engine(*f.driver, f.reports, kLine, kPump);
    const SaleRecord r = f.Run(engine, Request(1, {PresetKind::Volume, 300}));
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + r.reason);
    // Success is not asked for. The sale must come to an end, must not report figures that differ
    // from the pump's, and must not leave the pump authorized or filling.
    EXPECT_NE(r.outcome, SaleOutcome::Running);
    ExpectNoFalseSuccess(r, f.Pump());
    EXPECT_FALSE(f.Pump().State() == PumpState::Authorized ||
                 f.Pump().State() == PumpState::Filling);
  }
}

// ---- the journal ----------------------------------------------------------

struct Journal : SaleObserver {
  // Hooks for the single tests. An empty one counts as true, which means recorded, so a test sets
  // only what it needs.
  std::function<bool(const SaleRecord&)> onStep;
  std::function<bool(const SaleRecord&)> onSending;
  // The step is added before the hook runs, so a hook that looks at the list finds the current
  // step in it, and a step whose hook refuses or throws is still listed.
  std::vector<SaleStep> steps;
  std::vector<std::pair<bool, bool>> sending;  // commandSent, authorizeSent
  bool OnStep(const SaleRecord& r) override {
    steps.push_back(r.step);
    return onStep ? onStep(r) : true;
  }
  bool OnSending(const SaleRecord& r) override {
    sending.emplace_back(r.commandSent, r.authorizeSent);
    return onSending ? onSending(r) : true;
  }
};

TEST(Journal, SeesEveryStepBeforeTheNextCommandGoesOut) {
  Forecourt f;
  sim::AutomaticCustomer customer(f.Pump());
  f.line.AddCustomer(customer);
  Journal journal;
  sim::SimulatedPump& pump = f.Pump();
  // Checks inside the hooks have to be EXPECT. An ASSERT returns without a value, which does not
  // compile in a function that returns bool.
  journal.onStep = [&](const SaleRecord& r) {
    switch (r.step) {
      case SaleStep::Requested:
        EXPECT_FALSE(pump.HasPrices()) << "prices went out before the request was recorded";
        EXPECT_EQ(pump.CommandsHeard(sim::command::kReset), 0u);
        break;
      case SaleStep::Authorized:
        // This step is told after the fact: the pump has already heard the authorization. What is
        // about to go out is announced through OnSending instead.
        EXPECT_EQ(pump.CommandsHeard(sim::command::kAuthorize), 1u);
        break;
      case SaleStep::Ended:
        EXPECT_EQ(pump.State(), PumpState::FillingCompleted);
        EXPECT_EQ(pump.CommandsHeard(sim::command::kReturnFilling), 0u) << "read before recorded";
        break;
      default:
        break;
    }
    return true;
  };
  // What may go out is told before it goes.
  journal.onSending = [&](const SaleRecord& r) {
    // Both announcements fall between the first two steps, so the list still holds only Requested
    // each time.
    EXPECT_EQ(journal.steps, std::vector<SaleStep>{SaleStep::Requested});
    if (!r.authorizeSent) {
      EXPECT_FALSE(pump.HasPrices()) << "prices went out before they were announced";
      EXPECT_EQ(pump.CommandsHeard(sim::command::kReset), 0u);
    } else {
      // The second announcement comes when the reset has gone out but the authorization has not.
      EXPECT_EQ(pump.CommandsHeard(sim::command::kReset), 1u);
      EXPECT_EQ(pump.CommandsHeard(sim::command::kAuthorize), 0u);
    }
    return true;
  };
  SaleEngine engine(*f.driver, f.reports, kLine, kPump);
  engine.SetObserver(&journal);
  const SaleRecord r = f.Run(engine, Request(1, {PresetKind::Volume, 100}));
  ASSERT_EQ(r.outcome, SaleOutcome::Completed) << r.reason;
  EXPECT_EQ(journal.steps,
            (std::vector<SaleStep>{SaleStep::Requested, SaleStep::Authorized, SaleStep::Filling,
                                   SaleStep::Ended, SaleStep::ReadOut, SaleStep::Closed}));
  // The flags tell what may go out next, not what has gone. They are set before the command, so a
  // host that dies in between leaves a record saying that the pump may have been changed.
  EXPECT_EQ(journal.sending, (std::vector<std::pair<bool, bool>>{{true, false}, {true, true}}));
}

// A journal that cannot record what is about to go out: it does not go.
TEST(Journal, ThatCannotRecordACommandAheadKeepsItFromThePump) {
  for (const bool authorization : {false, true}) {
    SCOPED_TRACE(authorization ? "the authorization" : "the first command");
    Forecourt f;
    sim::AutomaticCustomer customer(f.Pump());
    f.line.AddCustomer(customer);
    Journal journal;
    // False means not recorded. With `authorization` false the first call, where authorizeSent is
    // false, is turned down. With true the first call passes and the second, where authorizeSent
    // is true, is turned down.
    journal.onSending = [&](const SaleRecord& r) { return r.authorizeSent != authorization; };
    SaleEngine engine(*f.driver, f.reports, kLine, kPump);
    engine.SetObserver(&journal);
    const SaleRecord r = f.Run(engine, Request(1, {PresetKind::Volume, 100}));
    EXPECT_EQ(r.outcome, SaleOutcome::Failed);
    EXPECT_EQ(r.failure, SaleFailure::JournalFailed) << r.reason;
    // The announcement was refused, so the record must not claim the command. In the second round
    // commandSent stays true, because prices and reset really went out before.
    EXPECT_FALSE(r.authorizeSent);
    EXPECT_EQ(r.commandSent, authorization);
    EXPECT_EQ(f.Pump().CommandsHeard(sim::command::kAuthorize), 0u);
    EXPECT_EQ(f.Pump().HasPrices(), authorization);
    EXPECT_EQ(f.Pump().Totals(1).volume, 0);
  }
}

TEST(Journal, ThatCannotWriteStopsThePumpAndFailsTheSale) {
  for (const bool throws : {false, true}) {
    Forecourt f;
    sim::AutomaticCustomer customer(f.Pump());
    f.line.AddCustomer(customer);
    Journal journal;
    journal.onStep = [throws](const SaleRecord& r) {
      // Only the Filling step fails, so the journal is broken while fuel flows and accepts the
      // later steps again.
      if (r.step != SaleStep::Filling) return true;
      // An exception from the journal counts the same as false. It ends in the record as
      // JournalFailed and does not leave RunSale, unlike one from the host's own callbacks.
      if (throws) throw std::runtime_error("disk full");
      return false;
    };
    SaleEngine engine(*f.driver, f.reports, kLine, kPump);
    engine.SetObserver(&journal);
    const SaleRecord r = f.Run(engine, Request(1, {PresetKind::Volume, 5000}));
    EXPECT_EQ(r.outcome, SaleOutcome::Failed);
    EXPECT_EQ(r.failure, SaleFailure::JournalFailed) << r.reason;
    EXPECT_TRUE(r.pumpStopped);
    EXPECT_EQ(f.Pump().State(), PumpState::FillingCompleted);
    EXPECT_LT(f.Pump().Totals(1).volume, 5000);
    EXPECT_EQ(r.volume, f.Pump().Totals(1).volume);
  }
}

// ---- pace: at once where nothing is awaited from the pump ---------------------

// RunSale with a poll interval long enough to show every wait, and the
// number of waits for a poll so far at each step the journal sees.
struct Paced {
  static constexpr Micros kPoll = std::chrono::seconds(1);
  SaleRecord Run(Forecourt& f, SaleEngine& engine, const SaleRequest& request) {
    // Notes, for each step, how many poll waits had passed by then. The numbers are running
    // totals, so equal values at two steps mean there was no wait between them.
    struct Marks : SaleObserver {
      Paced& p;
      explicit Marks(Paced& paced) : p(paced) {}
      bool OnStep(const SaleRecord& r) override {
        p.waitsAt.emplace_back(r.step, p.waits);
        return true;
      }
    } marks(*this);
    engine.SetObserver(&marks);
    RunOptions o;
    o.pollInterval = kPoll;
    o.now = [&f] { return f.line.Now(); };
    o.wait = [&](Micros pause) {
      // The pump's own pause after an authorization is not a wait for a poll.
      if (pause >= kPoll) ++waits;
      f.line.AdvanceBy(pause);
    };
    const SaleRecord r = RunSale(engine, request, o);
    // marks is a local object, so the engine must not keep a pointer to it after this function
    // returns.
    engine.SetObserver(nullptr);
    return r;
  }
  // Gives the count at the first mark of the step. A missing step is reported as a failure of its
  // own, because two missing steps would both give -1 and compare as equal.
  int WaitsAt(SaleStep step) const {
    for (const auto& [s, n] : waitsAt)
      if (s == step) return n;
    ADD_FAILURE() << "no such step";
    return -1;
  }
  // Never set back to zero, so one Paced serves one run.
  int waits = 0;
  std::vector<std::pair<SaleStep, int>> waitsAt;
};

TEST(Pace, StepsFollowAtOnceUpToTheAuthorizationAndAfterTheFilling) {
  for (const bool priced : {true, false}) {
    SCOPED_TRACE(priced ? "prices sent with the sale" : "prices already in the pump");
    Forecourt f;
    sim::AutomaticCustomer customer(f.Pump());
    f.line.AddCustomer(customer);
    SaleRequest request = Request(1, {PresetKind::Volume, 100});
    if (!priced) {
      Program(f, 1);
      // No prices in the request means that the pump keeps its own, which is why it has to be
      // programmed first.
      request.prices.count = 0;
    }
    SaleEngine engine(*f.driver, f.reports, kLine, kPump);
    Paced paced;
    const SaleRecord r = paced.Run(f, engine, request);
    ASSERT_EQ(r.outcome, SaleOutcome::Completed) << r.reason;
    // Idle check, totals, prices, reset and preset, its check, the
    // authorization and its check: none waits for a poll.
    EXPECT_EQ(paced.WaitsAt(SaleStep::Authorized), 0);
    // The customer's filling is waited for, at the poll's pace...
    EXPECT_GT(paced.WaitsAt(SaleStep::Ended), 0);
    // ... and the readout and the totals follow its end at once.
    EXPECT_EQ(paced.WaitsAt(SaleStep::Closed), paced.WaitsAt(SaleStep::Ended));
    ExpectNoFalseSuccess(r, f.Pump());
  }
}

TEST(Pace, APumpThatDoesNotReportIsAskedAtThePollsPaceNotInALoop) {
  // It acknowledges the authorization and stays reset: the engine waits for
  // a report that does not come, a poll apart, until its status timeout.
  Forecourt f(Confused(sim::CommandBit(sim::command::kAuthorize), 0));
  EngineSettings es;
  es.statusTimeout = seconds(5);
  SaleEngine engine(*f.driver, f.reports, kLine, kPump, es);
  const std::uint32_t asksBefore = f.Pump().CommandsHeard(sim::command::kReturnStatus);
  Paced paced;
  const SaleRecord r = paced.Run(f, engine, Request(1, {PresetKind::Volume, 100}));
  EXPECT_EQ(r.failure, SaleFailure::NotEngaged) << r.reason;
  EXPECT_TRUE(r.pumpStopped);
  const std::uint32_t asks = f.Pump().CommandsHeard(sim::command::kReturnStatus) - asksBefore;
  // Dividing two durations gives a plain number: 5 seconds by 1 second is 5. The number of asks
  // must therefore lie between 5 and 15.
  const auto pollsInTimeout = es.statusTimeout / Paced::kPoll;
  // The authorization's check asks once a poll (besides the other checks and
  // the driver's own asks); one that did not wait would ask hundreds of times
  // within the timeout, an exchange apart.
  EXPECT_GE(asks, static_cast<std::uint32_t>(pollsInTimeout));
  EXPECT_LE(asks, static_cast<std::uint32_t>(3 * pollsInTimeout));
}

// ---- recovery --------------------------------------------------------------

TEST(Recovery, FinishesASaleWhoseHostDiedMidFilling) {
  Forecourt f;
  sim::AutomaticCustomer customer(f.Pump());
  f.line.AddCustomer(customer);
  SaleRecord stored;
  // Keeps a full copy of the latest record, as a journal on disk would, so it outlives the engine
  // that reported it.
  struct Store : SaleObserver {
    SaleRecord* into;
    bool OnStep(const SaleRecord& r) override {
      *into = r;
      return true;
    }
  } journal;
  journal.into = &stored;
  {
    auto engine = std::make_unique<SaleEngine>(*f.driver, f.reports, kLine, kPump);
    engine->SetObserver(&journal);
    ASSERT_TRUE(engine->Start(Request(1, {PresetKind::Volume, 3000}), f.line.Now()));
    // Steps the engine by hand until 2.50 has flowed. The limit of 1000 passes, 200 seconds of
    // line time, keeps a pump that never fills from hanging the test.
    for (int i = 0; i < 1000 && f.Pump().Volume() < 250; ++i) {
      engine->Step(f.line.Now());
      f.line.AdvanceBy(milliseconds(200));
    }
    ASSERT_EQ(f.Pump().State(), PumpState::Filling);
    // The host dies here: the engine is gone, the journal holds "filling".
  }
  ASSERT_EQ(stored.step, SaleStep::Filling);
  // The pump goes on filling with no host at all, so the final volume must be above what the first
  // engine last saw.
  f.line.AdvanceBy(seconds(2));

  // A new engine, which knows of the sale only through the stored record.
  SaleEngine engine(*f.driver, f.reports, kLine, kPump);
  RunOptions o;
  o.now = [&] { return f.line.Now(); };
  o.wait = [&](Micros pause) { f.line.AdvanceBy(pause); };
  const SaleRecord r = RunRecovery(engine, stored, o);

  EXPECT_EQ(r.outcome, SaleOutcome::Recovered) << r.reason;
  EXPECT_TRUE(r.pumpStopped);
  EXPECT_TRUE(r.figuresConfirmed) << r.reason;
  EXPECT_EQ(f.Pump().State(), PumpState::FillingCompleted);
  EXPECT_EQ(r.volume, f.Pump().Totals(1).volume);
  EXPECT_GT(r.volume, 250);
  EXPECT_LT(r.volume, 3000);
}

// The next sale after a completed one of 1.50, left unfinished at one point
// or another: recovery takes the pump's filling only where the record or the
// totalizer ties it to the sale, and never the earlier customer's.
TEST(Recovery, TakesOnlyAFillingTheRecordOrTheTotalizerTiesToTheSale) {
  struct Left {
    const char* what;
    // Brings the pump where the host left it, and says what the host stored.
    std::function<void(Forecourt&, SaleRecord&)> prepare;
    SaleOutcome outcome;
    SaleFailure failure;
    // It matters only where fuel flowed after the first sale. In the rows without such a filling
    // both readings come to 0.
    bool own;  // the sale's volume is what the pump dispensed since the first sale
  };
  // Acts as the host that authorized the pump and died: a preset of 4.00, the authorization, and
  // up to 10 seconds of line time until 0.50 has flowed. The two flags in the record are what
  // later ties this filling to the sale.
  auto authorized = [](Forecourt& f, SaleRecord& stored) {
    f.driver->PresetVolume(kLine, kPump, 1, 0, 4.00);
    f.driver->Authorize(kLine, kPump, 1);
    for (int i = 0; i < 100 && f.Pump().Volume() < 50; ++i) f.line.AdvanceBy(milliseconds(100));
    ASSERT_EQ(f.Pump().State(), PumpState::Filling);
    stored.commandSent = stored.authorizeSent = true;
  };
  const std::vector<Left> cases = {
      {"its request stored, nothing sent",
       [](Forecourt&, SaleRecord& stored) { stored.totalBefore.reset(); }, SaleOutcome::NotStarted,
       SaleFailure::None, true},
      {"its request and the total before stored", [](Forecourt&, SaleRecord&) {},
       SaleOutcome::NotStarted, SaleFailure::None, true},
      {"the reset and preset sent, no authorization",
       [](Forecourt& f, SaleRecord& stored) {
         f.driver->PresetVolume(kLine, kPump, 1, 0, 4.00);
         stored.commandSent = true;
       },
       SaleOutcome::NotStarted, SaleFailure::None, true},
      {"the pump filling for someone else, nothing of this sale sent",
       [](Forecourt& f, SaleRecord&) {
         // The pump is treated just as in `authorized`, but the record keeps saying that nothing
         // was sent. The filling therefore belongs to someone else, and its figures must not enter
         // the sale.
         f.driver->PresetVolume(kLine, kPump, 1, 0, 4.00);
         f.driver->Authorize(kLine, kPump, 1);
         for (int i = 0; i < 100 && f.Pump().Volume() < 50; ++i)
           f.line.AdvanceBy(milliseconds(100));
       },
       SaleOutcome::Failed, SaleFailure::Unresolved, false},
      {"the authorization sent, the customer filling", authorized, SaleOutcome::Recovered,
       SaleFailure::None, true},
      {"the authorization sent, no totals stored",
       [&](Forecourt& f, SaleRecord& stored) {
         // The record of the sent authorization is enough to claim the filling, even without a
         // total to compare with.
         authorized(f, stored);
         stored.totalBefore.reset();
       },
       SaleOutcome::Recovered, SaleFailure::None, true},
      {"the authorization sent, the totalizer not continuing the stored one",
       [&](Forecourt& f, SaleRecord& stored) {
         // The first sale brought the total to 150, and the stored value becomes 80. The totalizer
         // then gained 70 more than the pump's filling, so the two contradict each other and no
         // figures may be taken.
         authorized(f, stored);
         *stored.totalBefore -= 70;
       },
       SaleOutcome::Failed, SaleFailure::Unresolved, false},
      {"an earlier host's record at its request, with the total before",
       [](Forecourt&, SaleRecord& stored) { stored.sentKnown = false; }, SaleOutcome::Recovered,
       SaleFailure::None, true},
      {"an earlier host's record at its request, without totals",
       [](Forecourt&, SaleRecord& stored) {
         // Neither the flags nor a total can tell what happened, so the sale stays unresolved
         // although nothing was dispensed.
         stored.sentKnown = false;
         stored.totalBefore.reset();
       },
       SaleOutcome::Failed, SaleFailure::Unresolved, true},
      {"an earlier host's record, the pump authorized for it",
       [&](Forecourt& f, SaleRecord& stored) {
         // With sentKnown false, the cleared flags do not prove that nothing was sent. The stored
         // total decides instead: it continues into the pump's filling, so the filling is taken.
         // With the flags known, the same pump and record end as unresolved.
         authorized(f, stored);
         stored.sentKnown = false;
         stored.commandSent = stored.authorizeSent = false;
       },
       SaleOutcome::Recovered, SaleFailure::None, true},
  };
  for (const Left& c : cases) {
    SCOPED_TRACE(c.what);
    Forecourt f;
    sim::AutomaticCustomer customer(f.Pump());
    f.line.AddCustomer(customer);
    SaleEngine first(*f.driver, f.reports, kLine, kPump);
    // This gives the pump a finished filling of an earlier customer, which recovery could wrongly
    // take for the unfinished sale.
    ASSERT_EQ(f.Run(first, Request(1, {PresetKind::Volume, 150})).outcome, SaleOutcome::Completed);
    const sim::TotalizerCounts before = f.Pump().Totals(1);
    // Resets are counted before prepare and stops after it. A preset sent by prepare therefore
    // adds one reset, which the check at the end allows for through commandSent.
    const std::uint32_t resets = f.Pump().CommandsHeard(sim::command::kReset);

    SaleRecord stored;
    stored.request = Request(1, {PresetKind::Volume, 400});
    stored.step = SaleStep::Requested;
    // The record is written by hand, as if the host had read the total and then died. prepare may
    // change or remove this value.
    stored.totalBefore = before.volume;
    c.prepare(f, stored);
    const std::uint32_t stops = f.Pump().CommandsHeard(sim::command::kStop);
    SaleEngine engine(*f.driver, f.reports, kLine, kPump);
    RunOptions o;
    o.now = [&] { return f.line.Now(); };
    o.wait = [&](Micros pause) { f.line.AdvanceBy(pause); };
    const SaleRecord r = RunRecovery(engine, stored, o);

    EXPECT_EQ(r.outcome, c.outcome) << r.reason;
    EXPECT_EQ(r.failure, c.failure) << r.reason;
    if (c.outcome != SaleOutcome::Recovered) {
      EXPECT_NE(r.reason, "");
    }
    EXPECT_FALSE(f.Pump().State() == PumpState::Authorized ||
                 f.Pump().State() == PumpState::Filling);
    const std::int64_t dispensed = f.Pump().Totals(1).volume - before.volume;
    EXPECT_EQ(r.volume, c.own ? dispensed : 0);
    const std::int64_t paid = f.Pump().Totals(1).amount - before.amount;
    EXPECT_EQ(r.amount, c.own ? paid : 0);
    if (c.outcome == SaleOutcome::NotStarted) {
      // Only asked: nothing that changes the pump went out.
      EXPECT_EQ(f.Pump().CommandsHeard(sim::command::kStop), stops);
      EXPECT_EQ(f.Pump().CommandsHeard(sim::command::kReset),
                resets + (stored.commandSent ? 1u : 0u));
    }
  }
}

TEST(Recovery, OfARecordWithoutNozzlesIsRefusedAndSendsNothing) {
  Forecourt f;
  // Taken after the channel was set up, so any frame from here on, even a plain poll, would show
  // in the comparison at the end.
  const std::uint64_t frames = f.line.FramesWritten();
  SaleRecord stored;
  stored.request.nozzles = 0;
  SaleEngine engine(*f.driver, f.reports, kLine, kPump);
  EXPECT_FALSE(engine.Recover(stored, f.line.Now()));
  EXPECT_EQ(engine.Record().failure, SaleFailure::BadRequest);
  // A refused record does not start the engine, so Step has nothing to do and says so.
  EXPECT_FALSE(engine.Step(f.line.Now()));
  EXPECT_EQ(f.line.FramesWritten(), frames);
}

// ---- several pumps on one line ---------------------------------------------

TEST(Line, SalesOnThreePumpsRunAtOnceOnOneThread) {
  Forecourt f({}, 3);
  // Held by pointer, so the objects handed to the line and the engines stay where they are when
  // the vectors grow.
  std::vector<std::unique_ptr<sim::AutomaticCustomer>> customers;
  std::vector<std::unique_ptr<SaleEngine>> engines;
  for (std::uint8_t p = 1; p <= 3; ++p) {
    customers.push_back(std::make_unique<sim::AutomaticCustomer>(f.Pump(p)));
    f.line.AddCustomer(*customers.back());
    engines.push_back(std::make_unique<SaleEngine>(*f.driver, f.reports, kLine, p));
    ASSERT_TRUE(
        engines.back()->Start(Request(1, {PresetKind::Volume, Hundredths{100} * p}), f.line.Now()));
  }
  // A limit of 200 seconds of line time, so that a sale that never ends fails the checks below
  // instead of hanging the test.
  for (int round = 0; round < 2000; ++round) {
    bool any = false;
    // Step has to stand first. With `any || e->Step(...)` the first running engine would keep the
    // others from being stepped in that round.
    for (auto& e : engines) any = e->Step(f.line.Now()) || any;
    if (!any) break;
    f.line.AdvanceBy(milliseconds(100));
  }
  for (std::uint8_t p = 1; p <= 3; ++p) {
    const SaleRecord& r = engines.at(p - 1)->Record();
    EXPECT_EQ(r.outcome, SaleOutcome::Completed) << r.reason;
    // Each pump has a preset of its own, 1.00, 2.00 and 3.00, so figures that end up with the
    // wrong pump are noticed.
    EXPECT_EQ(r.volume, 100 * p);
    EXPECT_EQ(r.pump, p);
    ExpectNoFalseSuccess(r, f.Pump(p));
  }
}

// ---- what the pumps report ------------------------------------------------

TEST(Reports, AFrameSentAgainForALostAckIsNoNewReport) {
  Forecourt f;
  sim::FaultRates rates;
  // 400'000 per million loses about four in ten acknowledgements, which makes the pump repeat its
  // frames.
  rates.ackLossPerMillion = 400'000;
  f.line.SetRandomFaults(3, rates);
  sim::AutomaticCustomer customer(f.Pump());
  f.line.AddCustomer(customer);
  SaleEngine engine(*f.driver, f.reports, kLine, kPump);
  const SaleRecord r = f.Run(engine, Request(1, {PresetKind::Volume, 300}));
  ASSERT_EQ(r.outcome, SaleOutcome::Completed) << r.reason;
  const sim::PumpLinkCounters& link = f.Pump().Link();
  ASSERT_GT(link.retransmissions, 5u) << "the ACKs were not lost";
  // The repeats are not part of the pump's count of frames sent, so the two agree only if each
  // repeated frame was taken once.
  EXPECT_EQ(f.reports.Of(kLine, kPump).blocks, link.dataFramesSent);
}

// A pump numbers its frames afresh after a silence (a host that stalled):
// its next report may carry the same number as the last one it sent before,
// and is still a new report.
TEST(Reports, ANewFrameUnderTheNumberOfTheLastOneIsANewReport) {
  Forecourt f;
  for (int i = 0; i < 5 && f.reports.Of(kLine, kPump).blocks == 0; ++i)
    f.driver->PollStatus(kLine, kPump);
  ASSERT_EQ(f.reports.Of(kLine, kPump).state, kStateNotProgrammed);
  const std::uint32_t reports = f.reports.Of(kLine, kPump).stateReports;
  // One second past the pump's own limit for silence, so it starts its frame numbers again.
  f.line.AdvanceBy(f.Pump().Settings().linkTimeout + seconds(1));

  // Its prices change its state; it says so in its next frame.
  PumpStatusRecord status{};
  f.driver->GetPumpState(kLine, kPump, 1, status);
  // The table holds the price in hundredths, 165, and the call below gives the same price as 1.65.
  f.driver->Prices[kLine][kPump][1] = 165;
  f.driver->SetPrice(kLine, kPump, 1, 0, 0, 1.65);
  // Makes sure the situation under test really came about. Without the new numbering the next
  // frame would simply carry the next number.
  ASSERT_EQ(f.Pump().Link().linkResets, 1u) << "the pump did not number its frames afresh";
  ASSERT_NE(f.Pump().State(), PumpState::NotProgrammed);
  for (int i = 0; i < 3 && f.reports.Of(kLine, kPump).stateReports == reports; ++i)
    f.driver->PollStatus(kLine, kPump);
  EXPECT_EQ(f.reports.Of(kLine, kPump).state, static_cast<std::uint8_t>(f.Pump().State()));
  // Exactly one more: none would mean that the new frame was taken for a repeat, two that it was
  // counted twice.
  EXPECT_EQ(f.reports.Of(kLine, kPump).stateReports, reports + 1);
}

// ---- rules checked before anything is sent ------------------------------------

TEST(Request, BrokenRulesAreRefusedBeforeAnythingIsSent) {
  struct Bad {
    const char* what;
    SaleRequest request;
  };
  // Starts from a valid request for two nozzles and changes only what the case is about, so a
  // refusal can have no other cause.
  auto with = [](std::function<void(SaleRequest&)> change) {
    SaleRequest r = Request(2, {PresetKind::Volume, 1000});
    change(r);
    return r;
  };
  const std::vector<Bad> cases = {
      {"nozzle 3 of 2", with([](SaleRequest& r) { r.nozzle = 3; })},
      {"nozzle 0", with([](SaleRequest& r) { r.nozzle = 0; })},
      {"7 nozzles", with([](SaleRequest& r) { r.nozzles = 7; })},
      {"one price for two nozzles", with([](SaleRequest& r) { r.prices.count = 1; })},
      {"price 0.00", with([](SaleRequest& r) { r.prices.value[1] = 0; })},
      {"price beyond six digits", with([](SaleRequest& r) { r.prices.value[0] = 1'000'000; })},
      {"volume preset 1000.00", with([](SaleRequest& r) {
         // In hundredths, so this is 1000.00, one step above the largest volume allowed, 999.99.
         r.preset = {PresetKind::Volume, 100'000};
       })},
      {"volume preset 1500.00", with([](SaleRequest& r) {
         r.preset = {PresetKind::Volume, 150'000};
       })},
      {"volume preset 0", with([](SaleRequest& r) {
         r.preset = {PresetKind::Volume, 0};
       })},
      {"amount buying 1000.00", with([](SaleRequest& r) {
         // At 1.65, an amount of 1650.00 buys exactly 1000.00, which is too much. The allowed edge
         // further down, 1649.99, buys a little over 999.99.
         r.preset = {PresetKind::Amount, 165'000};
       })},
      {"amount beyond eight digits", with([](SaleRequest& r) {
         r.preset = {PresetKind::Amount, 100'000'000};
       })},
      {"amount without a price", with([](SaleRequest& r) {
         // Without a price the volume that the amount buys cannot be checked. A volume preset
         // needs no price and is accepted without one.
         r.prices.count = 0;
         r.preset = {PresetKind::Amount, 100};
       })},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.what);
    Forecourt f;
    const std::uint64_t frames = f.line.FramesWritten();
    SaleEngine engine(*f.driver, f.reports, kLine, kPump);
    EXPECT_FALSE(engine.Start(c.request, f.line.Now()));
    EXPECT_EQ(engine.Record().failure, SaleFailure::BadRequest);
    EXPECT_NE(engine.Record().reason, "");
    EXPECT_FALSE(engine.Step(f.line.Now()));
    EXPECT_EQ(f.line.FramesWritten(), frames);
  }
  // The edges that are allowed.
  EXPECT_EQ(CheckRequest(with([](SaleRequest& r) {
              r.preset = {PresetKind::Volume, 99'999};
            })),
            "");
  EXPECT_EQ(CheckRequest(with([](SaleRequest& r) {
              r.preset = {PresetKind::Amount, 164'999};
            })),
            "");
  // 9999.99, the largest price that fits in six digits.
  EXPECT_EQ(CheckRequest(with([](SaleRequest& r) { r.prices.value[0] = 999'999; })), "");
}

// ---- prices between sales ------------------------------------------------

TEST(Prices, GoToEveryNozzleAndAWrongCountLeavesThePumpUnprogrammed) {
  sim::PumpSettings s;
  s.nozzles = 3;
  Forecourt f(s);
  // Two prices for three nozzles are not taken in part: the pump ends up with no prices at all.
  const PriceResult tooFew = SetPumpPrices(*f.driver, f.reports, kLine, kPump, Prices({165, 170}));
  EXPECT_EQ(tooFew.failure, SaleFailure::NotProgrammed) << tooFew.reason;
  EXPECT_FALSE(f.Pump().HasPrices());

  // The count is right this time, but the zero price makes it a bad request, where the short list
  // above was only noticed by the pump staying unprogrammed.
  const PriceResult zero = SetPumpPrices(*f.driver, f.reports, kLine, kPump, Prices({165, 0, 1}));
  EXPECT_EQ(zero.failure, SaleFailure::BadRequest);
  EXPECT_FALSE(f.Pump().HasPrices());

  const PriceResult all =
      SetPumpPrices(*f.driver, f.reports, kLine, kPump, Prices({165, 170, 189}));
  EXPECT_EQ(all.failure, SaleFailure::None) << all.reason;
  // Taking prices moves the pump out of its unprogrammed state into the one it also has after a
  // finished filling, from which a sale can start.
  EXPECT_EQ(all.pumpState, kStateFillingCompleted);
  EXPECT_EQ(f.Pump().Price(1), 165);
  EXPECT_EQ(f.Pump().Price(2), 170);
  EXPECT_EQ(f.Pump().Price(3), 189);
  // A sale without prices then keeps them.
  sim::AutomaticCustomerSettings cs;
  cs.nozzle = 3;
  sim::AutomaticCustomer customer(f.Pump(), cs);
  f.line.AddCustomer(customer);
  SaleRequest r = Request(3, {PresetKind::Volume, 100}, 3);
  // The prices that Request filled in stay in the array, but with count 0 they are not sent.
  r.prices.count = 0;
  SaleEngine engine(*f.driver, f.reports, kLine, kPump);
  const SaleRecord sale = f.Run(engine, r);
  EXPECT_EQ(sale.outcome, SaleOutcome::Completed) << sale.reason;
  // Request would have given nozzle 3 a price of 1.80. Reading 1.89 shows that the pump's own
  // price was used, and 1.00 of volume then costs 1.89.
  EXPECT_EQ(sale.pumpPrice, 189);
  EXPECT_EQ(sale.amount, 189);
}

}  // namespace
}  // namespace dartline::sale
