// The API over loopback on the real service: a station of simulated pumps on
// the virtual clock, its journal in a real SQLite file, a real HTTP and
// WebSocket client. What the service decides (idempotent authorize and
// close, busy pumps, a silent line) is seen here as the POS sees it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>

#include "dartline/sim/customer.hpp"
#include "dartline/sim/line.hpp"
#include "dartline/sim/pump.hpp"
#include "station_over_http.hpp"

namespace dartline::pos {
namespace {

using nlohmann::json;
using namespace testing;

class ForecourtApi : public testing::StationOverHttp {
 protected:
  ForecourtApi() : StationOverHttp("pos") {}
  // Lifts nozzle 1 after each authorization; hangs up when the preset ends
  // the filling (never, without a preset: the POS stops it).
  std::unique_ptr<sim::Customer> CustomerOf(sim::SimulatedPump& pump,
                                            const service::PumpConfig& config) override {
    if (config.id == callingPump_) {
      // Drives up and lifts nozzle 1 before anyone authorized the pump.
      auto customer = std::make_unique<sim::ScriptedCustomer>(pump);
      customer->LiftAt(std::chrono::seconds(2), 1);
      return customer;
    }
    return std::make_unique<sim::AutomaticCustomer>(pump, sim::AutomaticCustomerSettings{});
  }

  // Waits for both pumps to be idle and online, from the snapshot on.
  static void AwaitIdle(EventClient& events) {
    AwaitBoth(events,
              [](const json& pump) { return pump["online"] == true && pump["state"] == "idle"; });
  }
  // A POS follows the stream until both pumps are idle and one event more,
  // then loses the connection (no close): `seen` is the last number it had.
  void SeeIdleAndDrop(std::uint64_t& seen) {
    EventClient events(Port());
    AwaitIdle(events);
    ASSERT_TRUE(Until(events, [&](const json& m) {
      seen = m["seq"].get<std::uint64_t>();
      return true;
    }));
    events.Drop();
  }
  int callingPump_ = 0;  // a pump whose customer lifts unasked, set before SetUp
};

TEST_F(ForecourtApi, ASaleFromAuthorizeToCloseOnceWhateverIsRepeated) {
  EventClient events(Port());
  AwaitIdle(events);
  HttpClient pos(Port());

  const std::string body = R"({"nozzle": 1, "preset": {"volume": 5}})";
  const Reply first =
      pos.Post("/api/pumps/11/authorize", body, Key{{"Idempotency-Key", "till-1/0001"}});
  ASSERT_EQ(first.status, 201) << first.body;
  const auto sale = first.Json()["sale"].get<std::int64_t>();
  EXPECT_EQ(first.Json()["view"]["grade"], "95");
  // The same key: the same sale, nothing new started, here or on another pump.
  const Reply again =
      pos.Post("/api/pumps/11/authorize", body, Key{{"Idempotency-Key", "till-1/0001"}});
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.Json()["sale"], sale);
  EXPECT_EQ(again.Json()["repeated"], true);
  const Reply elsewhere =
      pos.Post("/api/pumps/12/authorize", body, Key{{"Idempotency-Key", "till-1/0001"}});
  EXPECT_EQ(elsewhere.status, 409);
  EXPECT_EQ(elsewhere.Json()["error"], "conflict");

  // Flowing figures come over the stream, then the sale's end.
  double lastFlow = 0;
  const auto ended = SaleEnded(sale, 11);
  ASSERT_TRUE(Until(events, [&](const json& m) {
    if (m["type"] == "flow" && m["data"]["id"] == 11) lastFlow = m["data"]["volume"].get<double>();
    return ended(m);
  }));
  EXPECT_GT(lastFlow, 0.0);

  const json view = pos.Get("/api/sales/" + std::to_string(sale)).Json();
  EXPECT_EQ(view["outcome"], "completed") << view.dump();
  EXPECT_EQ(view["volume"], 5.0);
  EXPECT_EQ(view["amount"], 8.25);
  EXPECT_EQ(view["price"], 1.65);
  EXPECT_EQ(view["preset"], json({{"volume", 5.0}}));
  EXPECT_DOUBLE_EQ(view["totalAfter"].get<double>() - view["totalBefore"].get<double>(), 5.0);
  EXPECT_EQ(view["key"], "till-1/0001");
  EXPECT_EQ(view["closedAt"], nullptr);

  // The journal in order, and from a given id on.
  const json all = pos.Get("/api/sales?after=0").Json();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["id"], sale);
  EXPECT_TRUE(pos.Get("/api/sales?after=" + std::to_string(sale)).Json().empty());

  // Closed once; closing again changes nothing.
  const Reply closed = pos.Post("/api/sales/" + std::to_string(sale) + "/close");
  ASSERT_EQ(closed.status, 200) << closed.body;
  ASSERT_TRUE(closed.Json()["closedAt"].is_string());
  const Reply closedAgain = pos.Post("/api/sales/" + std::to_string(sale) + "/close");
  EXPECT_EQ(closedAgain.status, 200);
  EXPECT_EQ(closedAgain.Json()["closedAt"], closed.Json()["closedAt"]);
  EXPECT_EQ(pos.Post("/api/sales/999/close").status, 404);
}

class CallingPump : public ForecourtApi {
 protected:
  CallingPump() { callingPump_ = 11; }
};

// Postpay: the customer lifts first, the pump calls, the attendant
// authorizes it; every change shows as a fuel point state with the pump's own
// codes beside.
TEST_F(CallingPump, ANozzleLiftedUnaskedCallsAndTheTillAuthorizesIt) {
  EventClient events(Port());
  HttpClient pos(Port());
  std::vector<std::string> states;  // pump 11's fuel point states, in order, without repeats
  const auto follow = [&](const json& m) {
    const auto take = [&](const json& pump) {
      if (pump["id"] != 11) return;
      const std::string state = pump["fuelPoint"];
      if (states.empty() || states.back() != state) states.push_back(state);
    };
    if (m["type"] == "snapshot") {
      for (const auto& pump : m["data"]["pumps"]) take(pump);
    } else if (m["type"] == "pump" || m["type"] == "flow") {
      take(m["data"]);
    }
  };
  // The lift may come before the stream opens: then the snapshot shows it.
  ASSERT_TRUE(Until(events, [&](const json& m) {
    follow(m);
    return !states.empty() && states.back() == "calling";
  })) << ::testing::PrintToString(states);
  const json calling = pos.Get("/api/pumps/11").Json();
  EXPECT_EQ(calling["fuelPoint"], "calling");
  EXPECT_EQ(calling["nozzle"], 1);
  EXPECT_EQ(calling["sale"], nullptr);
  EXPECT_EQ(calling["pumpState"], 5);  // the pump's own DC1: filling completed
  EXPECT_EQ(pos.Get("/api/pumps/12").Json()["fuelPoint"], "idle");

  const Reply authorized =
      pos.Post("/api/pumps/11/authorize", R"({"nozzle": 1})", Key{{"Idempotency-Key", "att-1"}});
  ASSERT_EQ(authorized.status, 201) << authorized.body;
  const auto sale = authorized.Json()["sale"].get<std::int64_t>();
  ASSERT_TRUE(Until(events, [&](const json& m) {
    follow(m);
    return m["type"] == "flow" && m["data"]["id"] == 11 && m["data"]["fuelPoint"] == "fuelling";
  })) << ::testing::PrintToString(states);
  // The attendant's second press is the same authorization.
  const Reply again =
      pos.Post("/api/pumps/11/authorize", R"({"nozzle": 1})", Key{{"Idempotency-Key", "att-1"}});
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.Json()["sale"], sale);
  ASSERT_EQ(pos.Post("/api/pumps/11/stop").status, 200);
  const auto ended = SaleEnded(sale, 11);
  ASSERT_TRUE(Until(events, [&](const json& m) {
    follow(m);
    return ended(m);
  }));
  // The nozzle is still out and the sale is over: the pump calls again.
  EXPECT_EQ(pos.Get("/api/pumps/11").Json()["fuelPoint"], "calling");
  const std::vector<std::string> order = {"calling", "authorized", "fuelling"};
  auto at = states.begin();
  for (const auto& state : order) {
    at = std::find(at, states.end(), state);
    EXPECT_NE(at, states.end()) << state << " missing from " << ::testing::PrintToString(states);
  }
}

TEST_F(ForecourtApi, ABusyPumpIsRefusedThenStoppedAndItsSaleClosed) {
  EventClient events(Port());
  AwaitIdle(events);
  HttpClient pos(Port());
  // No preset: the customer fills until the POS stops the pump.
  const Reply start =
      pos.Post("/api/pumps/12/authorize", R"({"nozzle": 1})", Key{{"Idempotency-Key", "a"}});
  ASSERT_EQ(start.status, 201) << start.body;
  const auto sale = start.Json()["sale"].get<std::int64_t>();
  ASSERT_TRUE(Until(events, [](const json& m) {
    return m["type"] == "flow" && m["data"]["id"] == 12 && m["data"]["volume"].get<double>() > 0.5;
  }));

  const Reply busy =
      pos.Post("/api/pumps/12/authorize", R"({"nozzle": 2})", Key{{"Idempotency-Key", "b"}});
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.Json()["error"], "pump_busy");
  const Reply early = pos.Post("/api/sales/" + std::to_string(sale) + "/close");
  EXPECT_EQ(early.status, 409) << early.body;  // still running: nothing to pay yet
  const Reply pump = pos.Get("/api/pumps/12");
  EXPECT_EQ(pump.Json()["sale"], sale);

  ASSERT_EQ(pos.Post("/api/pumps/12/stop").status, 200);
  ASSERT_TRUE(Until(events, SaleEnded(sale, 12)));
  const json view = pos.Get("/api/sales/" + std::to_string(sale)).Json();
  EXPECT_GT(view["volume"].get<double>(), 0.5);
  EXPECT_EQ(pos.Post("/api/sales/" + std::to_string(sale) + "/close").status, 200);

  // The refusals the service gives, as the POS sees them.
  const Reply nozzle =
      pos.Post("/api/pumps/11/authorize", R"({"nozzle": 3})", Key{{"Idempotency-Key", "c"}});
  EXPECT_EQ(nozzle.status, 400);
  EXPECT_EQ(nozzle.Json()["error"], "bad_nozzle");
  EXPECT_EQ(nozzle.Json()["field"], "nozzle");
  EXPECT_EQ(
      pos.Post("/api/pumps/99/authorize", R"({"nozzle": 1})", Key{{"Idempotency-Key", "d"}}).status,
      404);
  EXPECT_EQ(pos.Post("/api/pumps/99/stop").status, 404);
}

TEST_F(ForecourtApi, APumpThatStopsAnsweringIsRefusedAsLineDown) {
  EventClient events(Port());
  AwaitIdle(events);
  station_->OnLine(1, [](sim::SimulatedLine* line) {
    line->SetRandomFaults(1, sim::FaultRates{}.Set(sim::FaultKind::NoAnswer, 1'000'000));
  });
  ASSERT_TRUE(Until(events, [](const json& m) {
    return m["type"] == "pump" && m["data"]["id"] == 11 && m["data"]["online"] == false;
  }));
  HttpClient pos(Port());
  const Reply down =
      pos.Post("/api/pumps/11/authorize", R"({"nozzle": 1})", Key{{"Idempotency-Key", "x"}});
  EXPECT_EQ(down.status, 503) << down.body;
  EXPECT_EQ(down.Json()["error"], "line_down");
  EXPECT_TRUE(pos.Get("/api/sales?after=0").Json().empty());  // nothing was started
}

// A journal that cannot store is the service's trouble, not the POS's
// conflict: 503 journal_unavailable, and nothing reaches the pump.
TEST_F(ForecourtApi, AJournalThatCannotStoreAnswersUnavailable) {
  EventClient events(Port());
  AwaitIdle(events);
  // The hook stays with the journal after the test's body: it holds its own flag.
  const auto full = std::make_shared<std::atomic<bool>>(true);
  journal_->AddHook([full](store::Connection&, const service::JournalRecord&) {
    if (*full) throw service::JournalError("database or disk is full");
  });
  HttpClient pos(Port());
  struct Case {
    boost::beast::http::verb method;
    const char* target;
    const char* body;
  };
  const Case cases[] = {
      {boost::beast::http::verb::post, "/api/pumps/11/authorize", R"({"nozzle": 1})"},
      {boost::beast::http::verb::put, "/api/grades/95", R"({"price": 1.70})"},
  };
  for (const auto& c : cases) {
    const Reply r = pos.Call(c.method, c.target, c.body, Key{{"Idempotency-Key", "full"}});
    EXPECT_EQ(r.status, 503) << c.target << ": " << r.body;
    EXPECT_EQ(r.Json()["error"], "journal_unavailable") << c.target;
  }
  EXPECT_TRUE(pos.Get("/api/sales?after=0").Json().empty());
  EXPECT_EQ(pos.Get("/api/pumps/11").Json()["sale"], nullptr);
  station_->OnLine(1, [](sim::SimulatedLine* line) {
    EXPECT_EQ(line->Pump(1)->CommandsActedOn(sim::command::kAuthorize), 0u);
  });
  *full = false;  // the same request, once the journal stores again
  const Reply again =
      pos.Post("/api/pumps/11/authorize", R"({"nozzle": 1})", Key{{"Idempotency-Key", "full"}});
  EXPECT_EQ(again.status, 201) << again.body;
}

TEST_F(ForecourtApi, APosThatWasAwayCatchesUpWithoutLosingAnything) {
  HttpClient pos(Port());
  std::uint64_t seen = 0;
  ASSERT_NO_FATAL_FAILURE(SeeIdleAndDrop(seen));
  // Meanwhile a sale runs from start to end.
  const Reply start =
      pos.Post("/api/pumps/11/authorize", R"({"nozzle": 1, "preset": {"amount": 3.3}})",
               Key{{"Idempotency-Key", "away"}});
  ASSERT_EQ(start.status, 201) << start.body;
  const auto sale = start.Json()["sale"].get<std::int64_t>();

  EventClient back(Port(), "after=" + std::to_string(seen));
  std::uint64_t expected = seen + 1;
  bool gap = false;
  const auto ended = SaleEnded(sale, 11);
  ASSERT_TRUE(Until(back, [&](const json& m) {
    EXPECT_NE(m["type"], "snapshot");
    gap = gap || m["seq"] != expected;
    expected = m["seq"].get<std::uint64_t>() + 1;
    return ended(m);
  }));
  EXPECT_FALSE(gap);
  // And the journal gives the same sale to one that only remembers ids.
  const json missed = pos.Get("/api/sales?after=0").Json();
  ASSERT_EQ(missed.size(), 1u);
  EXPECT_EQ(missed[0]["amount"], 3.3);
  EXPECT_EQ(missed[0]["outcome"], "completed");
}

TEST_F(ForecourtApi, APosBackFromAnEarlierRunGetsAFreshStartNotThisRunsEvents) {
  std::uint64_t seen = 0;
  ASSERT_NO_FATAL_FAILURE(SeeIdleAndDrop(seen));
  Restart();  // the service stops and starts again on its journal
  // The new run goes on until it has told more events than the old one had.
  std::uint64_t first = 0, latest = 0;
  {
    EventClient fresh(Port());
    ASSERT_TRUE(Until(fresh, [&](const json& m) {
      latest = m["seq"].get<std::uint64_t>();
      if (m["type"] == "snapshot") first = latest;
      return latest - first > seen + 2;
    }));
  }
  EXPECT_GT(first, seen) << "numbers rise across the restart";

  EventClient back(Port(), "after=" + std::to_string(seen));
  const auto answer = back.Next();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["type"], "snapshot") << answer->dump();
  EXPECT_EQ((*answer)["reset"], true);
  EXPECT_GE((*answer)["seq"].get<std::uint64_t>(), latest);
  EXPECT_EQ((*answer)["data"]["pumps"].size(), 2u);
  // Within the new run a POS still catches up event by event.
  EventClient again(Port(), "after=" + std::to_string(latest));
  const auto next = again.Next();
  ASSERT_TRUE(next);
  EXPECT_NE((*next)["type"], "snapshot") << next->dump();
  EXPECT_EQ((*next)["seq"].get<std::uint64_t>(), latest + 1);
}

}  // namespace
}  // namespace dartline::pos
