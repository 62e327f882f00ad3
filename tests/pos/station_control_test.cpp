// The station's hold on its pumps as a till sees it, over loopback on the real
// service (simulated pumps on the virtual clock, a real SQLite journal, a
// real HTTP and WebSocket client): pumps closed to sales and opened, across a
// restart, pumps reserved for a till, payment locks, prepay and postpay,
// the sales changed since a revision, the emergency stop of the whole
// forecourt, fillings suspended and resumed, and authorizations nobody takes
// up.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>

#include "dartline/sale/status_request.hpp"
#include "dartline/sim/customer.hpp"
#include "dartline/sim/line.hpp"
#include "dartline/sim/pump.hpp"
#include "station_over_http.hpp"

namespace dartline::pos {
namespace {

using nlohmann::json;
using namespace testing;

class StationControl : public testing::StationOverHttp {
 protected:
  StationControl() : StationOverHttp("pos-control") {
    // A filling held or left running while the other pump sells spans
    // minutes of the virtual clock on a slow machine: no sale limit ends it.
    options_.engine.fillingTimeout = std::chrono::hours(24);
  }
  service::StationConfig Config() override {
    service::StationConfig config = support::TwoPumps();
    config.authorizeTimeout = std::chrono::seconds(3);  // on the virtual clock
    config.unpaidLimit = unpaidLimit_;
    return config;
  }
  // Lifts nozzle 1 after each authorization; without a preset it fills
  // until the pump is stopped.
  std::unique_ptr<sim::Customer> CustomerOf(sim::SimulatedPump& pump,
                                            const service::PumpConfig& config) override {
    sim::AutomaticCustomerSettings settings;
    if (config.id == 12) settings.liftAfter = liftAfter12_;
    return std::make_unique<sim::AutomaticCustomer>(pump, settings);
  }

  static void AwaitOnline(EventClient& events) {
    AwaitBoth(events, [](const json& pump) { return pump["online"] == true; });
  }
  static bool Flowing(const json& m, int pump, double above) {
    return m["type"] == "flow" && m["data"]["id"] == pump &&
           m["data"]["volume"].get<double>() > above;
  }
  static Reply Authorize(HttpClient& pos, int pump, const std::string& key,
                         const std::string& body = R"({"nozzle": 1})") {
    return pos.Post("/api/pumps/" + std::to_string(pump) + "/authorize", body,
                    Key{{"Idempotency-Key", key}});
  }

  sim::Micros liftAfter12_ = std::chrono::milliseconds(300);
  int unpaidLimit_ = 100;
};

TEST_F(StationControl, AClosedPumpRefusesSalesAcrossARestartUntilOpened) {
  {
    EventClient events(Port());
    AwaitOnline(events);
    HttpClient pos(Port());
    const Reply closed = pos.Post("/api/pumps/11/close");
    ASSERT_EQ(closed.status, 200) << closed.body;
    EXPECT_EQ(closed.Json()["closed"], true);
    EXPECT_EQ(closed.Json()["closedByEmergencyStop"], false);
    EXPECT_EQ(closed.Json()["fuelPoint"], "closed");
    EXPECT_EQ(pos.Post("/api/pumps/11/close").status, 200);  // again: no change

    const Reply refused = Authorize(pos, 11, "k-1");
    EXPECT_EQ(refused.status, 409) << refused.body;
    EXPECT_EQ(refused.Json()["error"], "pump_closed");
    EXPECT_TRUE(pos.Get("/api/sales?after=0").Json().empty());  // nothing was started
    // The other pump sells on.
    const Reply other = Authorize(pos, 12, "k-2", R"({"nozzle": 1, "preset": {"volume": 2}})");
    ASSERT_EQ(other.status, 201) << other.body;
    ASSERT_TRUE(Until(events, SaleEnded(other.Json()["sale"].get<std::int64_t>(), 12)));

    for (const char* action : {"close", "open"}) {
      const Reply unknown = pos.Post(std::string("/api/pumps/99/") + action);
      EXPECT_EQ(unknown.status, 404) << action;
      EXPECT_EQ(unknown.Json()["error"], "unknown_pump") << action;
      EXPECT_EQ(pos.Post(std::string("/api/pumps/11/") + action, R"({"till": 1})").status, 400)
          << action;
    }
  }
  Restart();
  EventClient events(Port());
  AwaitOnline(events);
  HttpClient pos(Port());
  EXPECT_EQ(pos.Get("/api/pumps/11").Json()["closed"], true);
  EXPECT_EQ(pos.Get("/api/pumps/12").Json()["closed"], false);
  EXPECT_EQ(Authorize(pos, 11, "k-3").Json()["error"], "pump_closed");

  const Reply opened = pos.Post("/api/pumps/11/open");
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(opened.Json()["closed"], false);
  EXPECT_NE(opened.Json()["fuelPoint"], "closed");
  const Reply sale = Authorize(pos, 11, "k-4", R"({"nozzle": 1, "preset": {"volume": 2}})");
  ASSERT_EQ(sale.status, 201) << sale.body;
  ASSERT_TRUE(Until(events, SaleEnded(sale.Json()["sale"].get<std::int64_t>(), 11)));
  EXPECT_EQ(pos.Get("/api/sales/" + std::to_string(sale.Json()["sale"].get<std::int64_t>()))
                .Json()["outcome"],
            "completed");
}

// A pump reserved for one till refuses the others' authorizations and
// reservations, across a restart, until its till gives it up; a reservation
// whose time is over is given up by itself.
TEST_F(StationControl, AReservedPumpSellsOnlyForItsTill) {
  {
    EventClient events(Port());
    AwaitOnline(events);
    HttpClient pos(Port());
    const Reply reserved = pos.Post("/api/pumps/11/reserve", R"({"till": "t1", "seconds": 600})");
    ASSERT_EQ(reserved.status, 200) << reserved.body;
    EXPECT_EQ(reserved.Json()["reservedBy"], "t1");
    EXPECT_TRUE(reserved.Json()["reservedUntil"].is_string());
    int n = 0;
    for (const char* body : {R"({"nozzle": 1, "till": "t2"})", R"({"nozzle": 1})"}) {
      const Reply refused = Authorize(pos, 11, "r-0" + std::to_string(++n), body);
      EXPECT_EQ(refused.status, 409) << refused.body;
      EXPECT_EQ(refused.Json()["error"], "reserved") << refused.body;
    }
    EXPECT_EQ(pos.Post("/api/pumps/11/reserve", R"({"till": "t2", "seconds": 5})").Json()["error"],
              "reserved");
    EXPECT_EQ(pos.Post("/api/pumps/11/release", R"({"till": "t2"})").Json()["error"], "reserved");
    const Reply sale =
        Authorize(pos, 11, "r-1", R"({"nozzle": 1, "preset": {"volume": 1}, "till": "t1"})");
    ASSERT_EQ(sale.status, 201) << sale.body;
    ASSERT_TRUE(Until(events, SaleEnded(sale.Json()["sale"].get<std::int64_t>(), 11)));
    struct Bad {
      const char* action;
      const char* body;
      const char* field;
    };
    for (const Bad& b : {Bad{"reserve", R"({"till": "t1"})", "seconds"},
                         Bad{"reserve", R"({"till": "t1", "seconds": 0})", "seconds"},
                         Bad{"reserve", R"({"seconds": 5})", "till"},
                         Bad{"reserve", R"({"till": "", "seconds": 5})", "till"},
                         Bad{"release", R"({"till": "t1", "seconds": 5})", "seconds"}}) {
      const Reply bad = pos.Post(std::string("/api/pumps/11/") + b.action, b.body);
      EXPECT_EQ(bad.status, 400) << b.body;
      EXPECT_EQ(bad.Json()["field"], b.field) << b.body << ": " << bad.body;
    }
  }
  Restart();
  EventClient events(Port());
  AwaitOnline(events);
  HttpClient pos(Port());
  EXPECT_EQ(pos.Get("/api/pumps/11").Json()["reservedBy"], "t1");
  EXPECT_EQ(Authorize(pos, 11, "r-2", R"({"nozzle": 1, "till": "t2"})").Json()["error"],
            "reserved");
  const Reply released = pos.Post("/api/pumps/11/release", R"({"till": "t1"})");
  ASSERT_EQ(released.status, 200) << released.body;
  EXPECT_TRUE(released.Json()["reservedBy"].is_null());
  EXPECT_EQ(pos.Post("/api/pumps/11/release", R"({"till": "t1"})").status, 200);  // again
  EXPECT_EQ(
      Authorize(pos, 11, "r-3", R"({"nozzle": 1, "preset": {"volume": 1}, "till": 7})").status,
      201);

  // On the wall clock: given up a second later.
  ASSERT_EQ(pos.Post("/api/pumps/12/reserve", R"({"till": 7, "seconds": 1})").Json()["reservedBy"],
            "7");
  bool reservedSeen = false;
  ASSERT_TRUE(Until(events, [&](const json& m) {
    if (m["type"] != "pump" || m["data"]["id"] != 12) return false;
    reservedSeen = reservedSeen || m["data"]["reservedBy"] == "7";
    return reservedSeen && m["data"]["reservedBy"].is_null();
  }));
  EXPECT_EQ(
      Authorize(pos, 12, "r-4", R"({"nozzle": 1, "preset": {"volume": 1}, "till": "t2"})").status,
      201);
}

// The till taking a sale's payment locks it: only it closes it, and a second
// close by another till is told who closed it and when. A pump holding as
// many unclosed sales as it may refuses postpay, not prepay; a prepaid sale
// that ends below what was paid owes the rest back. A till that was away
// finds the old sales changed since the revision it saw last.
TEST_F(StationControl, TillsLockCloseAndRefundSales) {
  Stop();
  unpaidLimit_ = 2;
  Start();
  EventClient events(Port());
  AwaitOnline(events);
  HttpClient pos(Port());
  std::vector<std::int64_t> sales;
  for (const char* key : {"p-1", "p-2"}) {
    const Reply sale = Authorize(pos, 12, key, R"({"nozzle": 1, "preset": {"volume": 1}})");
    ASSERT_EQ(sale.status, 201) << sale.body;
    sales.push_back(sale.Json()["sale"].get<std::int64_t>());
    ASSERT_TRUE(Until(events, SaleEnded(sales.back(), 12)));
  }
  const std::string first = "/api/sales/" + std::to_string(sales.at(0));
  // The last change a till saw: the end of the second sale.
  const auto seen =
      pos.Get("/api/sales/" + std::to_string(sales.at(1))).Json()["revision"].get<std::int64_t>();
  const Reply refused = Authorize(pos, 12, "p-3", R"({"nozzle": 1, "mode": "postpay"})");
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(refused.Json()["error"], "unpaid_sales");

  const Reply locked = pos.Post(first + "/lock", R"({"till": "t1"})");
  ASSERT_EQ(locked.status, 200) << locked.body;
  EXPECT_EQ(locked.Json()["lockedBy"], "t1");
  EXPECT_EQ(pos.Post(first + "/lock", R"({"till": "t1"})").status, 200);  // again
  for (const char* body : {R"({"till": "t2"})", ""}) {
    const Reply other = pos.Post(first + "/close", body);
    EXPECT_EQ(other.status, 409) << body;
    EXPECT_EQ(other.Json()["error"], "locked") << body;
  }
  EXPECT_EQ(pos.Post(first + "/lock", R"({"till": "t2"})").Json()["error"], "locked");
  EXPECT_EQ(pos.Post(first + "/unlock", R"({"till": "t2"})").Json()["error"], "locked");
  const Reply closed = pos.Post(first + "/close", R"({"till": "t1", "reference": "card-4411"})");
  ASSERT_EQ(closed.status, 200) << closed.body;
  EXPECT_EQ(closed.Json()["closedBy"], "t1");
  EXPECT_EQ(closed.Json()["paymentReference"], "card-4411");
  EXPECT_EQ(pos.Post(first + "/close", R"({"till": "t1"})").status, 200);  // the same till
  const Reply second = pos.Post(first + "/close", R"({"till": "t2"})");
  EXPECT_EQ(second.status, 409) << second.body;
  EXPECT_EQ(second.Json()["error"], "already_closed");
  const std::string message = second.Json()["message"];
  EXPECT_NE(message.find("t1"), std::string::npos) << message;
  EXPECT_NE(message.find(closed.Json()["closedAt"].get<std::string>()), std::string::npos)
      << message;
  EXPECT_EQ(pos.Post(first + "/lock", R"({"till": 5})").Json()["error"], "locked");
  EXPECT_EQ(pos.Post(first + "/lock", R"({"till": ""})").status, 400);

  // One unclosed sale left: postpay again; then prepay past the limit.
  const Reply third = Authorize(pos, 12, "p-4", R"({"nozzle": 1, "preset": {"volume": 1}})");
  ASSERT_EQ(third.status, 201) << third.body;
  ASSERT_TRUE(Until(events, SaleEnded(third.Json()["sale"].get<std::int64_t>(), 12)));
  EXPECT_EQ(Authorize(pos, 12, "p-5", R"({"nozzle": 1})").Json()["error"], "unpaid_sales");
  const Reply prepaid =
      Authorize(pos, 12, "p-6", R"({"nozzle": 1, "mode": "prepay", "preset": {"amount": 1000}})");
  ASSERT_EQ(prepaid.status, 201) << prepaid.body;
  const auto id = prepaid.Json()["sale"].get<std::int64_t>();
  ASSERT_TRUE(Until(events, [&](const json& m) { return Flowing(m, 12, 0.5); }));
  ASSERT_EQ(pos.Post("/api/pumps/12/stop").status, 200);
  json ended;
  ASSERT_TRUE(Until(events, [&](const json& m) {
    if (m["type"] == "sale" && m["data"]["id"] == id && m["data"]["outcome"] != "")
      ended = m["data"];
    return !ended.is_null();
  }));
  EXPECT_EQ(ended["mode"], "prepay");
  ASSERT_TRUE(ended["refund"].is_number()) << ended.dump();
  EXPECT_NEAR(ended["refund"].get<double>(), 1000.0 - ended["amount"].get<double>(), 0.001)
      << ended.dump();
  EXPECT_GT(ended["refund"].get<double>(), 0.0);
  EXPECT_EQ(pos.Get("/api/sales/" + std::to_string(id)).Json()["refund"], ended["refund"]);
  EXPECT_TRUE(pos.Get("/api/sales/" + std::to_string(sales.at(1))).Json()["refund"].is_null());
  EXPECT_EQ(Authorize(pos, 12, "p-7", R"({"nozzle": 1, "mode": "cash"})").Json()["field"], "mode");

  // The first sale is old, yet it changed since the revision seen.
  const json changed = pos.Get("/api/sales?changedAfter=" + std::to_string(seen)).Json();
  std::vector<std::int64_t> ids;
  std::int64_t last = seen;
  for (const json& sale : changed) {
    ids.push_back(sale["id"].get<std::int64_t>());
    EXPECT_GT(sale["revision"].get<std::int64_t>(), last);
    last = sale["revision"].get<std::int64_t>();
  }
  EXPECT_NE(std::find(ids.begin(), ids.end(), sales.at(0)), ids.end());
  EXPECT_EQ(std::find(ids.begin(), ids.end(), sales.at(1)), ids.end());  // unchanged since
  EXPECT_TRUE(pos.Get("/api/sales?changedAfter=" + std::to_string(last)).Json().empty());
  EXPECT_EQ(pos.Get("/api/sales?changedAfter=x").Json()["field"], "changedAfter");
}

// Two fillings under way, one pump closed by hand during its filling (which
// goes on): the emergency stop stops both, reads both sales out, and closes
// every pump; its release opens only the pump it closed.
TEST_F(StationControl, AnEmergencyStopStopsEveryFillingAndItsReleaseOpensWhatItClosed) {
  EventClient events(Port());
  AwaitOnline(events);
  HttpClient pos(Port());
  const Reply a = Authorize(pos, 11, "e-1");
  const Reply b = Authorize(pos, 12, "e-2");
  ASSERT_EQ(a.status, 201) << a.body;
  ASSERT_EQ(b.status, 201) << b.body;
  bool flowingA = false, flowingB = false;
  ASSERT_TRUE(Until(events, [&](const json& m) {
    flowingA = flowingA || Flowing(m, 11, 0.5);
    flowingB = flowingB || Flowing(m, 12, 0.5);
    return flowingA && flowingB;
  }));
  const Reply closed = pos.Post("/api/pumps/12/close");
  ASSERT_EQ(closed.status, 200) << closed.body;
  EXPECT_EQ(closed.Json()["fuelPoint"], "fuelling");  // closed to new sales, not stopped
  const double before = closed.Json()["volume"].get<double>();
  ASSERT_TRUE(Until(events, [&](const json& m) { return Flowing(m, 12, before + 0.5); }));

  const Reply stopped = pos.Post("/api/emergency-stop");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  const json found = stopped.Json();
  EXPECT_EQ(found["allStopped"], true) << found.dump();
  ASSERT_EQ(found["pumps"].size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const json& p = found["pumps"][i];
    EXPECT_EQ(p["pump"], 11 + i);
    EXPECT_EQ(p["confirmation"], "stopped") << p.dump();
    EXPECT_FALSE(sale::Live(p["pumpState"].get<std::uint8_t>())) << p.dump();
  }
  const auto endedA = SaleEnded(a.Json()["sale"].get<std::int64_t>(), 11);
  const auto endedB = SaleEnded(b.Json()["sale"].get<std::int64_t>(), 12);
  bool doneA = false, doneB = false;
  ASSERT_TRUE(Until(events, [&](const json& m) {
    doneA = endedA(m) || doneA;
    doneB = endedB(m) || doneB;
    return doneA && doneB;
  }));
  for (const Reply* r : {&a, &b}) {
    const json sale = pos.Get("/api/sales/" + r->Json()["sale"].dump()).Json();
    EXPECT_EQ(sale["outcome"], "stopped") << sale.dump();
    EXPECT_GT(sale["volume"].get<double>(), 0.5) << sale.dump();
    EXPECT_NEAR(sale["totalAfter"].get<double>() - sale["totalBefore"].get<double>(),
                sale["volume"].get<double>(), 0.001);
  }
  const json pumps = pos.Get("/api/pumps").Json();
  EXPECT_EQ(pumps[0]["closed"], true);
  EXPECT_EQ(pumps[0]["closedByEmergencyStop"], true);
  EXPECT_EQ(pumps[0]["fuelPoint"], "closed");
  EXPECT_EQ(pumps[1]["closed"], true);
  EXPECT_EQ(pumps[1]["closedByEmergencyStop"], false);  // closed by hand before
  EXPECT_EQ(Authorize(pos, 11, "e-3").Json()["error"], "pump_closed");

  const Reply released = pos.Post("/api/emergency-stop/release");
  ASSERT_EQ(released.status, 200) << released.body;
  EXPECT_EQ(pos.Get("/api/pumps/11").Json()["closed"], false);
  EXPECT_EQ(pos.Get("/api/pumps/12").Json()["closed"], true);
  EXPECT_EQ(Authorize(pos, 11, "e-4", R"({"nozzle": 1, "preset": {"volume": 1}})").status, 201);
  EXPECT_EQ(Authorize(pos, 12, "e-5").Json()["error"], "pump_closed");
  EXPECT_EQ(pos.Post("/api/emergency-stop/other").status, 404);
  EXPECT_EQ(pos.Get("/api/emergency-stop").status, 405);
}

// A silent line: its pumps are closed all the same, and reported not
// reachable rather than stopped.
TEST_F(StationControl, AnEmergencyStopReportsPumpsThatDoNotAnswer) {
  EventClient events(Port());
  AwaitOnline(events);
  station_->OnLine(1, [](sim::SimulatedLine* line) {
    line->SetRandomFaults(1, sim::FaultRates{}.Set(sim::FaultKind::NoAnswer, 1'000'000));
  });
  HttpClient pos(Port());
  const Reply stopped = pos.Post("/api/emergency-stop");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(stopped.Json()["allStopped"], false);
  const json found = stopped.Json()["pumps"];
  for (const json& p : found) {
    EXPECT_EQ(p["confirmation"], "unreachable") << p.dump();
    EXPECT_TRUE(p["pumpState"].is_null()) << p.dump();
  }
  for (const json& p : pos.Get("/api/pumps").Json()) EXPECT_EQ(p["closed"], true) << p.dump();
}

// A filling held by the station flows no more until resumed, each confirmed by
// the pump's own state; a stop ends a held filling; what cannot be held or
// resumed is refused.
TEST_F(StationControl, AFillingSuspendedFlowsNoMoreUntilResumed) {
  EventClient events(Port());
  AwaitOnline(events);
  HttpClient pos(Port());
  const Reply a = Authorize(pos, 11, "s-1");
  ASSERT_EQ(a.status, 201) << a.body;
  const auto id = a.Json()["sale"].get<std::int64_t>();
  ASSERT_TRUE(Until(events, [&](const json& m) { return Flowing(m, 11, 0.5); }));
  const Reply held = pos.Post("/api/pumps/11/suspend");
  ASSERT_EQ(held.status, 200) << held.body;
  EXPECT_EQ(held.Json()["fuelPoint"], "suspended");
  EXPECT_EQ(held.Json()["pumpState"], 8);
  EXPECT_EQ(pos.Post("/api/pumps/11/suspend").status, 200);  // again: no change
  // Time passes while pump 12 sells twice; pump 11 stays where it was held.
  std::vector<double> volumes;
  for (const char* key : {"s-2", "s-3"}) {
    const Reply other = Authorize(pos, 12, key, R"({"nozzle": 1, "preset": {"volume": 1}})");
    ASSERT_EQ(other.status, 201) << other.body;
    ASSERT_TRUE(Until(events, SaleEnded(other.Json()["sale"].get<std::int64_t>(), 12)));
    ASSERT_EQ(pos.Post("/api/sales/" + other.Json()["sale"].dump() + "/close").status, 200);
    const json pump = pos.Get("/api/pumps/11").Json();
    EXPECT_EQ(pump["fuelPoint"], "suspended");
    volumes.push_back(pump["volume"].get<double>());
  }
  EXPECT_EQ(volumes.at(0), volumes.at(1));

  const Reply resumed = pos.Post("/api/pumps/11/resume");
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  EXPECT_EQ(resumed.Json()["fuelPoint"], "fuelling");
  EXPECT_EQ(pos.Post("/api/pumps/11/resume").status, 200);  // again: no change
  ASSERT_TRUE(Until(events, [&](const json& m) { return Flowing(m, 11, volumes.at(1) + 0.5); }));

  struct Refused {
    const char* target;
    int status;
    const char* error;
  };
  for (const Refused& r : {Refused{"/api/pumps/12/suspend", 409, "not_filling"},
                           Refused{"/api/pumps/12/resume", 409, "not_suspended"},
                           Refused{"/api/pumps/99/suspend", 404, "unknown_pump"}}) {
    const Reply reply = pos.Post(r.target);
    EXPECT_EQ(reply.status, r.status) << r.target << ": " << reply.body;
    EXPECT_EQ(reply.Json()["error"], r.error) << r.target;
  }
  EXPECT_EQ(pos.Post("/api/pumps/11/suspend", R"({"till": 1})").status, 400);

  ASSERT_EQ(pos.Post("/api/pumps/11/suspend").status, 200);
  ASSERT_EQ(pos.Post("/api/pumps/11/stop").status, 200);
  ASSERT_TRUE(Until(events, SaleEnded(id, 11)));
  const json sale = pos.Get("/api/sales/" + std::to_string(id)).Json();
  EXPECT_EQ(sale["outcome"], "stopped") << sale.dump();
  EXPECT_GT(sale["volume"].get<double>(), volumes.at(1) + 0.5);
  EXPECT_FALSE(sale::Live(pos.Get("/api/pumps/11").Json()["pumpState"].get<std::uint8_t>()));
}

// Every nozzle's totalizers, read from the pump when asked: a sale's volume
// and amount show on its nozzle's counters, and on no other.
TEST_F(StationControl, TotalsAreReadFromThePumpWhenAsked) {
  EventClient events(Port());
  AwaitOnline(events);
  HttpClient pos(Port());
  const Reply before = pos.Get("/api/pumps/11/totals");
  ASSERT_EQ(before.status, 200) << before.body;
  ASSERT_EQ(before.Json()["nozzles"].size(), 2u);
  const Reply sale = Authorize(pos, 11, "t-1", R"({"nozzle": 1, "preset": {"volume": 2}})");
  ASSERT_EQ(sale.status, 201) << sale.body;
  ASSERT_TRUE(Until(events, SaleEnded(sale.Json()["sale"].get<std::int64_t>(), 11)));
  const json sold = pos.Get("/api/sales/" + sale.Json()["sale"].dump()).Json();
  const Reply after = pos.Get("/api/pumps/11/totals");
  ASSERT_EQ(after.status, 200) << after.body;
  const json was = before.Json()["nozzles"];
  const json now = after.Json()["nozzles"];
  EXPECT_EQ(now[0]["grade"], "95");
  EXPECT_EQ(now[0]["volume"], sold["totalAfter"]);
  EXPECT_NEAR(now[0]["volume"].get<double>() - was[0]["volume"].get<double>(), 2.0, 0.001);
  EXPECT_NEAR(now[0]["amount"].get<double>() - was[0]["amount"].get<double>(),
              sold["amount"].get<double>(), 0.001);
  EXPECT_EQ(now[1], was[1]);
  EXPECT_TRUE(after.Json()["at"].is_string());
  EXPECT_EQ(pos.Get("/api/pumps/99/totals").status, 404);
  EXPECT_EQ(pos.Post("/api/pumps/11/totals").status, 405);
}

// A filling that ended holds its pump completed until a till closes its
// sale, across a restart; a sale that dispensed nothing holds nothing.
TEST_F(StationControl, AnEndedSaleHoldsItsPumpCompletedUntilClosed) {
  std::int64_t id = 0;
  {
    EventClient events(Port());
    AwaitOnline(events);
    HttpClient pos(Port());
    const Reply sale = Authorize(pos, 11, "c-1", R"({"nozzle": 1, "preset": {"volume": 2}})");
    ASSERT_EQ(sale.status, 201) << sale.body;
    id = sale.Json()["sale"].get<std::int64_t>();
    ASSERT_TRUE(Until(events, SaleEnded(id, 11)));
    const json pump = pos.Get("/api/pumps/11").Json();
    EXPECT_EQ(pump["fuelPoint"], "completed") << pump.dump();
    EXPECT_EQ(pump["unpaidSales"], json::array({id}));
    EXPECT_EQ(pos.Get("/api/pumps/12").Json()["unpaidSales"], json::array());
  }
  Restart();
  EventClient events(Port());
  // Online comes with the pump's first answer, its state with its first
  // status report (inoperative until then): the first state it shows counts.
  json shown;
  ASSERT_TRUE(Until(events, [&](const json& m) {
    EachPump(m, [&](const json& pump) {
      if (shown.is_null() && pump["id"] == 11 && pump["online"] == true &&
          pump["fuelPoint"] != "inoperative")
        shown = pump;
    });
    return !shown.is_null();
  }));
  EXPECT_EQ(shown["fuelPoint"], "completed") << shown.dump();
  HttpClient pos(Port());
  EXPECT_EQ(pos.Get("/api/pumps/11").Json()["fuelPoint"], "completed");
  ASSERT_EQ(pos.Post("/api/sales/" + std::to_string(id) + "/close").status, 200);
  ASSERT_TRUE(Until(events, [](const json& m) {
    return m["type"] == "pump" && m["data"]["id"] == 11 && m["data"]["unpaidSales"].empty();
  }));
  EXPECT_EQ(pos.Get("/api/pumps/11").Json()["fuelPoint"], "idle");
}

// Pump 12's customer never comes: its authorization is withdrawn once its
// time is up, the pump stopped; pump 11's filling goes on well past that time.
TEST_F(StationControl, AnAuthorizationNobodyTakesUpExpiresAndAFillingDoesNot) {
  Stop();
  liftAfter12_ = std::chrono::hours(1);
  Start();
  EventClient events(Port());
  AwaitOnline(events);
  HttpClient pos(Port());
  const Reply filling = Authorize(pos, 11, "x-1", R"({"nozzle": 1, "preset": {"volume": 15}})");
  const Reply unused = Authorize(pos, 12, "x-2");
  ASSERT_EQ(filling.status, 201) << filling.body;
  ASSERT_EQ(unused.status, 201) << unused.body;
  const auto endedFilling = SaleEnded(filling.Json()["sale"].get<std::int64_t>(), 11);
  const auto endedUnused = SaleEnded(unused.Json()["sale"].get<std::int64_t>(), 12);
  bool doneFilling = false, doneUnused = false;
  ASSERT_TRUE(Until(events, [&](const json& m) {
    doneFilling = endedFilling(m) || doneFilling;
    doneUnused = endedUnused(m) || doneUnused;
    return doneFilling && doneUnused;
  }));
  const json expired = pos.Get("/api/sales/" + unused.Json()["sale"].dump()).Json();
  EXPECT_EQ(expired["outcome"], "expired") << expired.dump();
  EXPECT_EQ(expired["volume"], 0.0);
  EXPECT_NE(expired["reason"].get<std::string>().find("3 s"), std::string::npos);
  const json pump = pos.Get("/api/pumps/12").Json();
  EXPECT_FALSE(sale::Live(pump["pumpState"].get<std::uint8_t>())) << pump.dump();
  const json filled = pos.Get("/api/sales/" + filling.Json()["sale"].dump()).Json();
  EXPECT_EQ(filled["outcome"], "completed") << filled.dump();
  EXPECT_EQ(filled["volume"], 15.0);
  // The pump sells again.
  EXPECT_EQ(Authorize(pos, 12, "x-3").status, 201);
}

}  // namespace
}  // namespace dartline::pos
