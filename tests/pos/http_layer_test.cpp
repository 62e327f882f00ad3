// The HTTP side on its own, over loopback with a real client: malformed
// requests, limits, the token and the event streams. The forecourt's answers
// are set by the test; what the service itself decides is tested in
// forecourt_api_test.cpp on the real service.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pos/server.hpp"
#include "scripted_forecourt.hpp"
#include "support/http_client.hpp"
#include "support/sale_printers.hpp"

namespace dartline::pos {
namespace {

using boost::beast::http::verb;
using testing::EventClient;
using testing::HttpClient;
using testing::Reply;
using testing::ScriptedForecourt;

// Starts a server on a scripted forecourt as soon as it is constructed, so a test needs only
// Port() to connect. The forecourt is declared before the server and therefore outlives it:
// whatever the server still does while it is being destroyed finds the forecourt alive. Keep that
// order of members.
struct Running {
  explicit Running(ServerOptions options = {}) : server(forecourt, Prepare(std::move(options))) {
    server.Start();
  }
  // Static because it runs in the initializer list, before the server exists. Port 0 makes the
  // system pick a free port, so tests running side by side don't collide; the number to connect to
  // comes from Port(). Whatever port the caller set is overwritten.
  static ServerOptions Prepare(ServerOptions options) {
    options.port = 0;
    return options;
  }
  std::uint16_t Port() const { return server.Port(); }
  ScriptedForecourt forecourt;
  Server server;
};

// Sets just the fields the stream tests look at; the rest keep PumpView's defaults. The text need
// not be a real state: the test of the slow client passes 4096 characters to make each event big.
service::PumpView PumpWithState(int id, std::string text) {
  service::PumpView pump;
  pump.id = id;
  pump.online = true;
  pump.stateText = std::move(text);
  return pump;
}

// The expected figures are the ones the scripted forecourt starts with, so a change to its initial
// pumps, grades or lines has to be followed here.
TEST(HttpLayer, ReadsAnswerWithTheForecourtsViews) {
  Running running;
  HttpClient client(running.Port());

  const Reply pumps = client.Get("/api/pumps");
  ASSERT_EQ(pumps.status, 200) << pumps.body;
  EXPECT_EQ(pumps.headers.at("Content-Type"), "application/json");
  const auto list = pumps.Json();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["id"], 2);
  // The code goes out as a plain JSON number, 192; a hexadecimal string would not compare equal.
  EXPECT_EQ(list[1]["hostCode"], 0xC0);
  EXPECT_EQ(list[1]["grades"], nlohmann::json::array({"95", "diesel"}));
  // No sale is an explicit null. The list is const, so operator[] cannot quietly insert a null for
  // a missing key as it does on a mutable json.
  EXPECT_EQ(list[1]["sale"], nullptr);

  EXPECT_EQ(client.Get("/api/pumps/2").Json()["address"], 2);
  const auto grades = client.Get("/api/grades").Json();
  EXPECT_DOUBLE_EQ(grades[0]["price"].get<double>(), 1.65);
  EXPECT_EQ(client.Get("/api/grades/diesel").Json()["grade"], "diesel");
  EXPECT_EQ(client.Get("/api/lines").Json()[0]["noAnswers"], 2);

  const Reply metrics = client.Get("/metrics");
  ASSERT_EQ(metrics.status, 200);
  // The newline belongs to the pattern: without it a value of 1000 would match as well as 100.
  EXPECT_NE(metrics.body.find("dartline_line_exchanges_total{line=\"1\"} 100\n"),
            std::string::npos);
  EXPECT_NE(metrics.body.find("dartline_pump_online{pump=\"2\",line=\"1\",address=\"2\"} 1\n"),
            std::string::npos);
  EXPECT_NE(metrics.body.find("# TYPE dartline_line_retries_total counter\n"), std::string::npos);

  const Reply page = client.Get("/");
  ASSERT_EQ(page.status, 200);
  // The pattern stops before the end of the tag, so further attributes on the script element don't
  // matter.
  EXPECT_NE(page.body.find("<script src=\"/app.js\""), std::string::npos);
  // Under default-src 'self' a browser runs no inline script, which is why the page has to load
  // /app.js as a file of its own.
  EXPECT_NE(page.headers.at("Content-Security-Policy").find("default-src 'self'"),
            std::string::npos);
  EXPECT_EQ(client.Get("/app.js").headers.at("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(client.Get("/app.css").status, 200);
  // HEAD: the same headers, no body.
  const Reply head = client.Call(verb::head, "/api/pumps");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // Compared with the GET of the same target further up. The two lengths agree only while nothing
  // changes the forecourt's pumps between the two requests.
  EXPECT_EQ(head.headers.at("Content-Length"), std::to_string(pumps.body.size()));
  const Reply headPage = client.Call(verb::head, "/");
  EXPECT_EQ(headPage.status, 200);
  EXPECT_EQ(headPage.body, "");
  EXPECT_EQ(headPage.headers.at("Content-Length"), std::to_string(page.body.size()));
  // Had the server sent a body after a HEAD, its bytes would be read as the start of this reply.
  EXPECT_EQ(client.Get("/api/lines").status, 200);  // the connection still speaks HTTP

  // The API's own description, as built in from the repository.
  const Reply described = client.Get("/api/openapi.json");
  ASSERT_EQ(described.status, 200);
  EXPECT_EQ(described.headers.at("Content-Type"), "application/json");
  const auto document = described.Json();
  EXPECT_EQ(document["openapi"], "3.1.0");
  EXPECT_TRUE(document["paths"].contains("/api/pumps/{id}/authorize"));
  EXPECT_EQ(client.Get("/openapi.json").status, 404);  // one place only
}

// A sale's step and outcome reach the POS in the words they always had: the
// engine's steps up to the readout, then what closed the sale.
TEST(HttpLayer, ASalesStepAndOutcomeAreShownInThePosWords) {
  using service::SaleOutcome;
  using service::SaleStep;
  // One sale as the forecourt holds it and the two words the POS must see for it. The shown step
  // depends on the outcome too: a Closed step reads "closed", "failed" or "recovered" according to
  // what ended the sale.
  struct Case {
    SaleStep step;
    SaleOutcome outcome;
    // Turns the row's step into Closed and gives the sale a closing time. The one row that sets it
    // goes in as ReadOut with Completed and must come out as "closed" with "completed".
    bool closedByTill;
    const char* shownStep;
    // A sale still running has no outcome yet, which is shown as an empty string and not as null.
    const char* shownOutcome;
  };
  // The last two rows show that step and outcome are worded separately: Recovered gives
  // "recovered" twice, while NotStarted gives the step "recovered" with the outcome "not_started".
  const Case cases[] = {
      {SaleStep::Requested, SaleOutcome::Running, false, "requested", ""},
      {SaleStep::Authorized, SaleOutcome::Expired, false, "authorized", "expired"},
      {SaleStep::Filling, SaleOutcome::Running, false, "filling", ""},
      {SaleStep::Ended, SaleOutcome::Running, false, "ended", ""},
      {SaleStep::ReadOut, SaleOutcome::Stopped, false, "read out", "stopped"},
      {SaleStep::ReadOut, SaleOutcome::Completed, true, "closed", "completed"},
      {SaleStep::Closed, SaleOutcome::Failed, false, "failed", "failed"},
      {SaleStep::Closed, SaleOutcome::Refused, false, "failed", "refused"},
      {SaleStep::Closed, SaleOutcome::Recovered, false, "recovered", "recovered"},
      {SaleStep::Closed, SaleOutcome::NotStarted, false, "recovered", "not_started"},
  };
  Running running;
  {
    // Held just for this block. It must be released before the first request, since a handler
    // wanting the same mutex would wait for this thread while this thread waits for the reply.
    std::lock_guard lock(running.forecourt.mutex);
    for (const Case& c : cases) {
      service::SaleView sale;
      // Ids run from 1 in the order of the table, which is what lets the loop below ask for row i
      // as sale i + 1. This counts on the forecourt starting without sales.
      sale.id = static_cast<service::SaleId>(running.forecourt.sales.size() + 1);
      sale.pump = 1;
      sale.nozzle = 1;
      sale.grade = "95";
      sale.price = 165;
      sale.requestedAt = sale.updatedAt = service::Clock::now();
      sale.step = c.closedByTill ? SaleStep::Closed : c.step;
      sale.outcome = c.outcome;
      // Left unset in the other rows, including those whose step is already Closed: they ended
      // without the till.
      if (c.closedByTill) sale.closedAt = service::Clock::now();
      running.forecourt.sales.push_back(sale);
    }
  }
  HttpClient client(running.Port());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Reply reply = client.Get("/api/sales/" + std::to_string(i + 1));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.Json()["step"], cases[i].shownStep) << reply.body;
    EXPECT_EQ(reply.Json()["outcome"], cases[i].shownOutcome) << reply.body;
  }
}

// Follows money and volume from the decimals of the JSON to the integers the forecourt gets, and
// back: 10.5 arrives as 1050 and is shown as 10.5 again. The three authorizations also cover both
// places for the key, the header and the body, and a request without a preset.
TEST(HttpLayer, ChangesReachTheForecourtInHundredths) {
  Running running;
  HttpClient client(running.Port());

  Reply reply =
      client.Post("/api/pumps/2/authorize", R"({"nozzle": 2, "preset": {"volume": 10.5}})",
                  {{"Idempotency-Key", "pos-1"}});
  ASSERT_EQ(reply.status, 201) << reply.body;
  EXPECT_EQ(reply.Json()["sale"], 1);
  EXPECT_EQ(reply.Json()["view"]["preset"]["volume"], 10.5);
  // Here the key travels in the body, with no Idempotency-Key header. The amount is one that
  // cutting off instead of rounding would turn into 28.
  reply = client.Post("/api/pumps/1/authorize",
                      R"({"nozzle": 1, "preset": {"amount": 0.29}, "key": "pos-2"})");
  ASSERT_EQ(reply.status, 201) << reply.body;
  reply = client.Post("/api/pumps/1/authorize", R"({"nozzle": 1, "key": "pos-3"})");
  ASSERT_EQ(reply.status, 201) << reply.body;
  {
    // The block ends the lock before the next requests go out, for the same reason as when sales
    // are filled in: the server may need the mutex to answer them.
    std::lock_guard lock(running.forecourt.mutex);
    const auto& got = running.forecourt.authorizations;
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].nozzle, 2);
    EXPECT_EQ(got[0].preset.kind, service::PresetKind::Volume);
    EXPECT_EQ(got[0].preset.value, 1050);
    EXPECT_EQ(got[0].idempotencyKey, "pos-1");
    EXPECT_EQ(got[1].preset.kind, service::PresetKind::Amount);
    // Rounding to the nearest hundredth is what gives 29.
    EXPECT_EQ(got[1].preset.value, 29);  // 0.29 * 100 is 28.999... in binary
    EXPECT_EQ(got[2].preset.kind, service::PresetKind::None);
  }
  // A stop needs no body; an empty object is taken just the same.
  EXPECT_EQ(client.Post("/api/pumps/1/stop").status, 200);
  EXPECT_EQ(client.Post("/api/pumps/1/stop", "{}").status, 200);
  EXPECT_EQ(client.Post("/api/sales/1/close").Json()["id"], 1);

  // One price with a time to take effect and one without. The comparison below covers the grades,
  // the values and their order, but not the time.
  reply = client.Call(verb::put, "/api/grades/diesel",
                      R"({"price": 1.59, "at": "2026-12-18T20:00:00Z"})");
  EXPECT_EQ(reply.status, 200) << reply.body;
  reply = client.Call(verb::put, "/api/grades/95", R"({"price": 1.7})");
  EXPECT_EQ(reply.status, 200) << reply.body;
  // Held to the end of the test, as no request follows. Being declared after the server, it is
  // released before the server is destroyed.
  std::lock_guard lock(running.forecourt.mutex);
  const std::vector<std::pair<std::string, std::int64_t>> prices{{"diesel", 159}, {"95", 170}};
  EXPECT_EQ(running.forecourt.prices, prices);
}

// One request and the error it must get. An empty key means that no Idempotency-Key header is
// sent, and an empty field means that the reply must carry null there.
struct BadRequest {
  verb method;
  std::string target, body, key;
  int status;
  std::string error, field;
};

// Each row breaks one rule, and the reply must name the part of the request that broke it, with a
// dotted path for members of the preset. The forecourt would record an authorization that got past
// the checks, so its empty list at the end covers the whole table.
TEST(HttpLayer, BadRequestsAreRefusedWithTheFieldAtFault) {
  const std::string authorize = "/api/pumps/1/authorize";
  // Some rows depend on which check comes first. 1e400 fits no double, so the body fails as
  // bad_json although the nozzle is missing as well. Pump ids 0 and x are malformed and give 400,
  // while 99999999999, too large for a 32-bit integer, is an unknown pump like 9 and gives 404. A
  // key in the body that differs from the header's is refused instead of one winning. Times must
  // be real dates in UTC: February 30 and an offset of +01:00 both fail.
  const std::vector<BadRequest> cases = {
      {verb::post, authorize, "{", "k", 400, "bad_json", ""},
      {verb::post, authorize, "[1]", "k", 400, "bad_json", ""},
      {verb::post, authorize, R"({"nozzle":1,"extra":true})", "k", 400, "unknown_field", "extra"},
      {verb::post, authorize, R"({"nozzle":"1"})", "k", 400, "bad_field", "nozzle"},
      {verb::post, authorize, R"({"nozzle":0})", "k", 400, "bad_field", "nozzle"},
      {verb::post, authorize, R"({"nozzle":1.5})", "k", 400, "bad_field", "nozzle"},
      {verb::post, authorize, R"({"preset":{"volume":1}})", "k", 400, "missing_field", "nozzle"},
      {verb::post, authorize, R"({"nozzle":1,"preset":7})", "k", 400, "bad_field", "preset"},
      {verb::post, authorize, R"({"nozzle":1,"preset":{}})", "k", 400, "bad_field", "preset"},
      {verb::post, authorize, R"({"nozzle":1,"preset":{"volume":1,"amount":2}})", "k", 400,
       "bad_field", "preset"},
      {verb::post, authorize, R"({"nozzle":1,"preset":{"amout":5}})", "k", 400, "unknown_field",
       "preset.amout"},
      {verb::post, authorize, R"({"nozzle":1,"preset":{"volume":"5"}})", "k", 400, "bad_field",
       "preset.volume"},
      {verb::post, authorize, R"({"nozzle":1,"preset":{"volume":0}})", "k", 400, "bad_field",
       "preset.volume"},
      {verb::post, authorize, R"({"nozzle":1,"preset":{"volume":-2}})", "k", 400, "bad_field",
       "preset.volume"},
      {verb::post, authorize, R"({"nozzle":1,"preset":{"amount":10.005}})", "k", 400, "bad_field",
       "preset.amount"},
      {verb::post, authorize, R"({"nozzle":1,"preset":{"amount":10000}})", "k", 400, "bad_field",
       "preset.amount"},
      {verb::post, authorize, R"({"preset":{"amount":1e400}})", "k", 400, "bad_json", ""},
      {verb::post, authorize, R"({"nozzle":1})", "", 400, "missing_field", "key"},
      {verb::post, authorize, R"({"nozzle":1,"key":"a"})", "b", 400, "bad_field", "key"},
      {verb::post, authorize, R"({"nozzle":1,"key":""})", "", 400, "bad_field", "key"},
      {verb::post, authorize, R"({"nozzle":1})", "has space", 400, "bad_field", "Idempotency-Key"},
      {verb::post, authorize, R"({"nozzle":1})", std::string(129, 'k'), 400, "bad_field",
       "Idempotency-Key"},
      {verb::get, authorize, "", "", 405, "method_not_allowed", ""},
      {verb::post, "/api/pumps/1/stop", R"({"now":true})", "", 400, "unknown_field", "now"},
      {verb::post, "/api/pumps/1/launch", "", "", 404, "not_found", ""},
      {verb::post, "/api/pumps/x/stop", "", "", 400, "bad_id", ""},
      {verb::get, "/api/pumps/0", "", "", 400, "bad_id", ""},
      {verb::get, "/api/pumps/99999999999", "", "", 404, "unknown_pump", ""},
      {verb::get, "/api/pumps/9", "", "", 404, "unknown_pump", ""},
      {verb::get, "/api/pumps?all=1", "", "", 400, "unknown_field", "all"},
      {verb::delete_, "/api/pumps", "", "", 405, "method_not_allowed", ""},
      {verb::get, "/api/sales?after=x", "", "", 400, "bad_field", "after"},
      {verb::get, "/api/sales?after=-1", "", "", 400, "bad_field", "after"},
      {verb::get, "/api/sales?limit=0", "", "", 400, "bad_field", "limit"},
      {verb::get, "/api/sales?limit=1001", "", "", 400, "bad_field", "limit"},
      {verb::get, "/api/sales?from=3", "", "", 400, "unknown_field", "from"},
      {verb::get, "/api/sales/9", "", "", 404, "unknown_sale", ""},
      {verb::post, "/api/sales/1/pay", "", "", 404, "not_found", ""},
      {verb::put, "/api/grades/95", R"({"price":"1.65"})", "", 400, "bad_field", "price"},
      {verb::put, "/api/grades/95", R"({})", "", 400, "missing_field", "price"},
      {verb::put, "/api/grades/95", R"({"price":1.65,"at":"tomorrow"})", "", 400, "bad_field",
       "at"},
      {verb::put, "/api/grades/95", R"({"price":1.65,"at":"2026-02-30T10:00:00Z"})", "", 400,
       "bad_field", "at"},
      {verb::put, "/api/grades/95", R"({"price":1.65,"at":"2026-12-18T10:00:00+01:00"})", "", 400,
       "bad_field", "at"},
      {verb::put, "/api/grades/95", R"({"price":1.65,"at":"2620-12-18T10:00:00Z"})", "", 400,
       "bad_field", "at"},
      {verb::put, "/api/grades/95", R"({"price":1.65,"when":1})", "", 400, "unknown_field", "when"},
      {verb::get, "/api/grades/kerosene", "", "", 404, "unknown_grade", ""},
      {verb::post, "/api/grades", "", "", 405, "method_not_allowed", ""},
      {verb::get, "/api/events", "", "", 426, "upgrade_required", ""},
      {verb::get, "/api/pumps/%zz", "", "", 400, "bad_target", ""},
      {verb::get, "/api//pumps", "", "", 400, "bad_target", ""},
      {verb::get, "/api/nothing", "", "", 404, "not_found", ""},
      {verb::get, "/secret.txt", "", "", 404, "not_found", ""},
      {verb::post, "/", "", "", 405, "method_not_allowed", ""},
  };
  Running running;
  HttpClient client(running.Port());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(boost::beast::http::to_string(c.method)) + " " + c.target + " " +
                 c.body);
    std::map<std::string, std::string> headers;
    // Leaving the header out is not the same as sending it empty: the rows without a key expect
    // missing_field.
    if (!c.key.empty()) headers["Idempotency-Key"] = c.key;
    const Reply reply = client.Call(c.method, c.target, c.body, headers);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    const auto body = reply.Json();
    // Ends the test at once, because the lookups by name below need an object.
    ASSERT_TRUE(body.is_object()) << reply.body;
    EXPECT_EQ(body["error"], c.error);
    EXPECT_TRUE(body["message"].is_string());
    // Both branches are made json values so that they have one type; null and an empty string are
    // different answers here.
    EXPECT_EQ(body["field"], c.field.empty() ? nlohmann::json(nullptr) : nlohmann::json(c.field));
    // HTTP requires a 405 to list the methods that would work. A missing header makes at() throw,
    // which also fails the test.
    if (c.status == 405) {
      EXPECT_FALSE(reply.headers.at("Allow").empty());
    }
  }
  std::lock_guard lock(running.forecourt.mutex);
  EXPECT_TRUE(running.forecourt.authorizations.empty());  // nothing bad got through
}

// The requests are well formed, so they pass the HTTP checks and the status can only come from the
// refusal the forecourt was told to give.
TEST(HttpLayer, RefusalsOfTheForecourtAnswerWithTheirStatus) {
  struct Case {
    service::Refusal refusal;
    int status;
    std::string error, field;
  };
  const std::vector<Case> cases = {
      {service::Refusal::UnknownPump, 404, "unknown_pump", ""},
      {service::Refusal::PumpBusy, 409, "pump_busy", ""},
      {service::Refusal::LineDown, 503, "line_down", ""},
      {service::Refusal::BadNozzle, 400, "bad_nozzle", "nozzle"},
      {service::Refusal::BadPreset, 400, "bad_preset", "preset"},
      {service::Refusal::Conflict, 409, "conflict", ""},
      {service::Refusal::JournalUnavailable, 503, "journal_unavailable", ""},
  };
  Running running;
  HttpClient client(running.Port());
  for (const auto& c : cases) {
    // Set again before every request, so each reply belongs to the refusal of its own row.
    running.forecourt.RefuseNext(c.refusal);
    const Reply reply =
        client.Post("/api/pumps/1/authorize", R"({"nozzle":1})", {{"Idempotency-Key", "k"}});
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.Json()["error"], c.error);
    EXPECT_EQ(reply.Json()["field"],
              c.field.empty() ? nlohmann::json(nullptr) : nlohmann::json(c.field));
  }
  // Stops and price changes must translate refusals in the same way as authorizations. The paths
  // and bodies are valid here too.
  running.forecourt.RefuseNext(service::Refusal::LineDown);
  EXPECT_EQ(client.Post("/api/pumps/1/stop").status, 503);
  running.forecourt.RefuseNext(service::Refusal::UnknownGrade);
  EXPECT_EQ(client.Call(verb::put, "/api/grades/x", R"({"price":1})").status, 404);
  running.forecourt.RefuseNext(service::Refusal::BadPrice);
  EXPECT_EQ(client.Call(verb::put, "/api/grades/95", R"({"price":1})").Json()["field"], "price");
}

// Runs the same requests under both settings. Changes need the token in either case; reads and the
// event stream need it only when it is asked of everyone, and the page itself is served without
// it.
TEST(HttpLayer, TheTokenGuardsChangesAndByTheSettingEverything) {
  for (const bool forAll : {false, true}) {
    SCOPED_TRACE(forAll ? "token for all" : "token for changes");
    ServerOptions options;
    options.access = {"s3cret-token", forAll, {}};
    Running running(options);
    HttpClient client(running.Port());
    struct Case {
      verb method;
      std::string target, authorization;
      int status;
    };
    // The one status in the table that depends on the setting.
    const int readStatus = forAll ? 401 : 200;
    // The token must match exactly: another case in its last letter, one character more and a mere
    // prefix are all refused. The scheme's name is compared without regard to case, so "bearer"
    // works, but it cannot be left out or be "Basic".
    const std::vector<Case> cases = {
        {verb::get, "/api/pumps", "", readStatus},
        {verb::get, "/metrics", "", readStatus},
        {verb::get, "/api/pumps", "Bearer s3cret-token", 200},
        {verb::get, "/", "", 200},  // the page itself holds nothing
        {verb::post, "/api/pumps/1/stop", "", 401},
        {verb::post, "/api/pumps/1/stop", "Bearer s3cret-tokeN", 401},
        {verb::post, "/api/pumps/1/stop", "Bearer s3cret-token2", 401},
        {verb::post, "/api/pumps/1/stop", "Bearer s3cret", 401},
        {verb::post, "/api/pumps/1/stop", "Basic s3cret-token", 401},
        {verb::post, "/api/pumps/1/stop", "s3cret-token", 401},
        {verb::post, "/api/pumps/1/stop", "Bearer s3cret-token", 200},
        {verb::post, "/api/pumps/1/stop", "bearer s3cret-token", 200},
        {verb::put, "/api/grades/95", "", 401},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.target + " [" + c.authorization + "]");
      std::map<std::string, std::string> headers;
      if (!c.authorization.empty()) headers["Authorization"] = c.authorization;
      // A PUT gets a valid body, so that a 401 is due to the missing token and not to something
      // wrong with the price.
      const Reply reply =
          client.Call(c.method, c.target, c.method == verb::put ? R"({"price":1})" : "", headers);
      EXPECT_EQ(reply.status, c.status) << reply.body;
      if (c.status == 401) {
        EXPECT_EQ(reply.headers.at("WWW-Authenticate"), "Bearer");
        // Searches for the first part of the token, so even a shortened echo of it in the error
        // would be noticed.
        EXPECT_EQ(reply.body.find("s3cret"), std::string::npos);
      }
    }
    // The stream is a read: without a token it opens unless the setting covers everything. The
    // token goes into the query here, as a browser's WebSocket has no way to set an Authorization
    // header.
    EventClient without(running.Port());
    EXPECT_EQ(without.Connected(), !forAll);
    if (forAll) {
      EXPECT_EQ(without.Refusal().status, 401);
    }
    // When just changes are guarded, a wrong token does not matter to a read, and the stream opens
    // all the same.
    EventClient wrong(running.Port(), "token=nope");
    EXPECT_EQ(wrong.Connected(), !forAll);
    EventClient with(running.Port(), "token=s3cret-token");
    EXPECT_TRUE(with.Connected());
  }
}

TEST(HttpLayer, CrossSiteBrowserRequestsAreRefused) {
  Running running;
  HttpClient client(running.Port());
  // An Origin carries the port when it is not the scheme's default, so the server's own origin has
  // to be built with it.
  const std::string host = "127.0.0.1:" + std::to_string(running.Port());
  EXPECT_EQ(client.Post("/api/pumps/1/stop", "", {{"Origin", "http://evil.example"}}).status, 403);
  // Browsers send the word null as Origin for pages without a usable one, such as a sandboxed
  // frame. It counts as foreign, not as absent.
  EXPECT_EQ(client.Post("/api/pumps/1/stop", "", {{"Origin", "null"}}).status, 403);
  EXPECT_EQ(client.Post("/api/pumps/1/stop", "", {{"Origin", "http://" + host}}).status, 200);
  std::lock_guard lock(running.forecourt.mutex);
  EXPECT_TRUE(running.forecourt.authorizations.empty());
}

// A page of another site whose name the attacker points at this address
// names its own host: only this server's names get through, and nothing a
// refused request asks for reaches the pumps.
TEST(HttpLayer, RequestsForAnotherHostAreRefused) {
  ServerOptions options;
  // A name the server could not know from its listen address, added to the loopback names it takes
  // by itself.
  options.access.hosts = {"pos.station.lan"};
  Running running(options);
  const std::string port = std::to_string(running.Port());
  struct Case {
    std::string host, origin;
    int status;
    std::string error;
  };
  // A well-formed host that is not ours gives 421, one that cannot be a host at all gives 400: a
  // port above 65535, an underscore, a name in the brackets meant for IPv6. In the first row
  // Origin and Host agree, so a comparison of the two would find nothing wrong; the host has to be
  // checked by itself. Names that merely begin with ours are foreign, while letter case, a final
  // dot and a missing port make no difference.
  const std::vector<Case> cases = {
      {"evil.example:" + port, "http://evil.example:" + port, 421, "unknown_host"},
      {"evil.example:" + port, "", 421, "unknown_host"},
      {"evil.example", "", 421, "unknown_host"},
      {"127.0.0.1.evil.example:" + port, "", 421, "unknown_host"},
      {"localhost.evil.example:" + port, "", 421, "unknown_host"},
      {"pos.station.lan.evil.example", "", 421, "unknown_host"},
      {"10.1.2.3:" + port, "", 421, "unknown_host"},  // not the listen address
      {"[fe80::1]:" + port, "", 421, "unknown_host"},
      {"127.0.0.1:" + port + "@evil.example", "", 400, "bad_host"},
      {"evil.example:" + port + ", 127.0.0.1", "", 400, "bad_host"},
      {"evil_example", "", 400, "bad_host"},
      {"127.0.0.1:99999", "", 400, "bad_host"},
      {"[::1", "", 400, "bad_host"},
      {"[localhost]:" + port, "", 400, "bad_host"},
      {":" + port, "", 400, "bad_host"},
      {"127.0.0.1:" + port, "", 200, ""},
      {"127.0.0.1:" + port, "http://127.0.0.1:" + port, 200, ""},
      {"127.0.0.1", "", 200, ""},
      {"127.0.0.2:" + port, "", 200, ""},  // all of 127/8 is loopback
      {"localhost:" + port, "http://localhost:" + port, 200, ""},
      {"LocalHost.:" + port, "", 200, ""},
      {"[::1]:" + port, "", 200, ""},
      {"pos.station.lan:" + port, "http://pos.station.lan:" + port, 200, ""},
      {"POS.station.LAN", "", 200, ""},
      // The name is ours but the page is not.
      {"localhost:" + port, "http://evil.example:" + port, 403, "cross_origin"},
  };
  HttpClient client(running.Port());
  for (const auto& c : cases) {
    SCOPED_TRACE("Host: " + c.host + " Origin: " + c.origin);
    std::map<std::string, std::string> headers{{"Host", c.host}};
    if (!c.origin.empty()) headers["Origin"] = c.origin;
    // A change, a read of the API and the page: the host is checked for all three, the page
    // included, although it needs no token.
    for (const char* target : {"/api/pumps/1/stop", "/api/pumps", "/"}) {
      SCOPED_TRACE(target);
      const Reply reply = std::string_view(target) == "/api/pumps/1/stop"
                              ? client.Post(target, "", headers)
                              : client.Get(target, headers);
      EXPECT_EQ(reply.status, c.status) << reply.body;
      if (c.status != 200) {
        EXPECT_EQ(reply.Json()["error"], c.error);
      }
    }
    // The stream's upgrade, by Host alone (this client sends no Origin).
    const bool hostTaken = c.status == 200 || c.error == "cross_origin";
    // For the row with our host and a foreign Origin the three requests above get 403, yet this
    // upgrade succeeds.
    EventClient events(running.Port(), "", c.host);
    EXPECT_EQ(events.Connected(), hostTaken);
    if (!hostTaken) {
      EXPECT_EQ(events.Refusal().status, c.status);
      EXPECT_EQ(events.Refusal().Json()["error"], c.error);
    }
  }
  {
    std::lock_guard lock(running.forecourt.mutex);
    // Nine rows expect 200 and each posts one stop; the reads and the streams add none. A new row
    // with 200 raises this number.
    EXPECT_EQ(running.forecourt.stops.size(), 9u) << "only requests for this server stop a pump";
  }
  // Without Host: HTTP/1.1 must have one, HTTP/1.0 may not; two are one too many.
  struct Raw {
    std::string request;
    int status;
    std::string error;
  };
  // Written out as text because the headers of the other calls are a map, which cannot hold Host
  // twice. Two Host lines are refused even when the first names this server.
  const std::vector<Raw> raws = {
      {"GET /api/pumps HTTP/1.1\r\n\r\n", 400, "missing_host"},
      {"POST /api/pumps/1/stop HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 400, "missing_host"},
      {"GET /api/pumps HTTP/1.1\r\nHost: \r\n\r\n", 400, "bad_host"},
      {"GET /api/pumps HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n", 400, "bad_host"},
      {"GET /api/pumps HTTP/1.0\r\n\r\n", 200, ""},
  };
  for (const auto& raw : raws) {
    SCOPED_TRACE(raw.request);
    // A new connection for each request, since the server may close one after a malformed request,
    // and HTTP/1.0 closes by default.
    HttpClient fresh(running.Port());
    const Reply reply = fresh.Raw(raw.request);
    EXPECT_EQ(reply.status, raw.status) << reply.body;
    if (raw.status != 200) {
      EXPECT_EQ(reply.Json()["error"], raw.error);
    }
  }
}

TEST(HttpLayer, AServerOnEveryAddressTakesAnyAddressButNoForeignName) {
  ServerOptions options;
  options.address = "0.0.0.0";
  Running running(options);
  HttpClient client(running.Port());
  EXPECT_EQ(client.Get("/api/pumps", {{"Host", "192.168.7.20:8080"}}).status, 200);
  EXPECT_EQ(client.Get("/api/pumps", {{"Host", "[fd00::20]"}}).status, 200);
  EXPECT_EQ(client.Get("/api/pumps", {{"Host", "evil.example"}}).status, 421);
}

// Each part that goes over a limit has a client of its own, because the server closes the
// connection after such a refusal.
TEST(HttpLayer, LimitsOnSize) {
  Running running;
  {
    HttpClient client(running.Port());
    // The long text is no valid time either, but the size has to be noticed first: 413 and not 400
    // for the field.
    const Reply big = client.Call(verb::put, "/api/grades/95",
                                  R"({"price":1,"at":")" + std::string(20000, 'x') + "\"}");
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(big.Json()["error"], "body_too_large");
    // With the rest of the body unread, the server could not find where a next request begins, so
    // the connection must end.
    EXPECT_FALSE(client.Open());
  }
  {
    HttpClient client(running.Port());
    const Reply big = client.Get("/api/pumps", {{"X-Filler", std::string(9000, 'x')}});
    EXPECT_EQ(big.status, 431);
    EXPECT_FALSE(client.Open());
  }
  HttpClient client(running.Port());
  // Even input that is not HTTP gets a proper reply with a JSON error, not just a closed socket.
  const Reply garbage = client.Raw("HELLO THERE\r\n\r\n");
  EXPECT_EQ(garbage.status, 400);
  EXPECT_EQ(garbage.Json()["error"], "bad_request");
}

// Each server starts with no connection: a closed one is counted until the
// server has seen it close, which the client cannot wait for.
TEST(HttpLayer, LimitsOnConnectionsAndStreams) {
  ServerOptions options;
  // Three connections and two streams: the numbers differ so that the two limits cannot be
  // mistaken for each other.
  options.limits.maxConnections = 3;
  options.limits.maxWebSocketClients = 2;
  {
    Running running(options);
    // Keeps the clients alive to the end of the block; a client destroyed inside the loop would
    // give its place back.
    std::vector<std::unique_ptr<HttpClient>> open;
    for (int i = 0; i < 3; ++i) {
      open.push_back(std::make_unique<HttpClient>(running.Port()));
      // The reply also proves that the server has accepted and counted this connection before the
      // next one is opened.
      EXPECT_EQ(open.back()->Get("/api/lines").status, 200);  // each is served
    }
    HttpClient extra(running.Port());
    // The connection over the limit is accepted long enough to be told why it is turned away.
    const Reply refused = extra.Get("/api/lines");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.Json()["error"], "too_many_connections");
    EXPECT_EQ(running.server.Stats().refusedConnections.load(), 1u);
  }
  Running running(options);
  EventClient first(running.Port()), second(running.Port());
  ASSERT_TRUE(first.Connected());
  ASSERT_TRUE(second.Connected());
  EventClient third(running.Port());
  EXPECT_FALSE(third.Connected());
  EXPECT_EQ(third.Refusal().status, 503);
  // Streams are not HTTP connections: requests are still served.
  HttpClient client(running.Port());
  // With a limit of three connections, the two open streams would leave a single place if they
  // counted.
  EXPECT_EQ(client.Get("/api/lines").status, 200);
}

// The seq of every message until `last`, in order.
std::vector<std::uint64_t> ReadUntil(EventClient& client, std::uint64_t last) {
  std::vector<std::uint64_t> seqs;
  // Reads at least one message. It stops at the first number that reaches `last`, so a jump past
  // it ends the loop too and shows up as a difference in the caller's comparison.
  while (seqs.empty() || seqs.back() < last) {
    const auto message = client.Next();
    // The stream ended or gave nothing more: the short list makes the comparison fail instead of
    // the loop running on.
    if (!message) break;
    seqs.push_back((*message)["seq"].get<std::uint64_t>());
  }
  return seqs;
}

// Both ends are included: Range(6, 9) is 6, 7, 8, 9. With `from` above `to` it is empty.
std::vector<std::uint64_t> Range(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> out;
  for (auto s = from; s <= to; ++s) out.push_back(s);
  return out;
}

// Follows one numbering, from 1 on, through every way of joining: new, back after a short absence,
// already up to date, away too long, and with a number that was never given out. The numbers
// expected below depend on the exact count of events emitted so far, so an added Emit shifts all
// that follow.
TEST(HttpLayer, StreamsStartWithASnapshotAndCatchUpAfterADrop) {
  ServerOptions options;
  options.limits.ringEvents = 8;
  Running running(options);
  auto& forecourt = running.forecourt;
  for (int i = 0; i < 3; ++i)
    forecourt.Emit(service::EventKind::PumpState, PumpWithState(1, "idle"));

  EventClient client(running.Port());
  ASSERT_TRUE(client.Connected());
  const auto snapshot = client.Next();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ((*snapshot)["type"], "snapshot");
  // The snapshot carries the number of the last event it already contains, so the first event
  // after it is 4.
  EXPECT_EQ((*snapshot)["seq"], 3);
  // This client asked for no catch-up, so the snapshot is the normal start and not a sign of lost
  // events.
  EXPECT_EQ((*snapshot)["reset"], false);
  EXPECT_EQ((*snapshot)["data"]["pumps"].size(), 2u);
  EXPECT_EQ((*snapshot)["data"]["grades"][1]["grade"], "diesel");
  EXPECT_EQ((*snapshot)["data"]["lines"][0]["line"], 1);

  forecourt.Emit(service::EventKind::Flow, PumpWithState(1, "filling"));
  // 170 hundredths, shown to the client as 1.7.
  service::GradeView grade{"95", 170, std::nullopt, std::nullopt, "", ""};
  forecourt.Emit(service::EventKind::Price, grade);
  const auto flow = client.Next();
  ASSERT_TRUE(flow);
  EXPECT_EQ((*flow)["seq"], 4);
  EXPECT_EQ((*flow)["type"], "flow");
  EXPECT_EQ((*flow)["data"]["state"], "filling");
  const auto price = client.Next();
  ASSERT_TRUE(price);
  EXPECT_EQ((*price)["type"], "price");
  EXPECT_EQ((*price)["data"]["price"], 1.7);

  // Dropped at 5; events 6..9 happen while it is away.
  client.Drop();
  for (int i = 0; i < 4; ++i) forecourt.Emit(service::EventKind::Flow, PumpWithState(2, "filling"));
  EventClient back(running.Port(), "after=5");
  ASSERT_TRUE(back.Connected());
  // A snapshot at the front would carry 9, end the reading at once and leave a list that differs
  // from 6, 7, 8, 9.
  EXPECT_EQ(ReadUntil(back, 9), Range(6, 9));  // no snapshot, nothing missing
  forecourt.Emit(service::EventKind::Flow, PumpWithState(2, "filling"));
  EXPECT_EQ(ReadUntil(back, 10), Range(10, 10));

  // Caught up already: nothing until the next event.
  EventClient current(running.Port(), "after=10");
  // Whether the client has joined by now makes no difference: event 11 reaches it live or out of
  // the ring.
  forecourt.Emit(service::EventKind::Flow, PumpWithState(2, "filling"));
  EXPECT_EQ(ReadUntil(current, 11), Range(11, 11));

  // Away too long for the ring (8 events): a snapshot that says so.
  EventClient late(running.Port(), "after=1");
  // Eleven events have been emitted and the ring holds the last eight, 4 to 11. A client that saw
  // 1 would need 2 and 3, which are gone, whereas the one that came back after 5 found 6 to 9
  // still there.
  const auto reset = late.Next();
  ASSERT_TRUE(reset);
  EXPECT_EQ((*reset)["type"], "snapshot");
  EXPECT_EQ((*reset)["reset"], true);
  EXPECT_EQ((*reset)["seq"], 11);
  // A number from the future (another server's) is no catch-up either.
  EventClient future(running.Port(), "after=500");
  // The latest number is 11, so nothing can follow 500; the client is told to start afresh instead
  // of waiting for numbers that may mean something else.
  EXPECT_EQ((*future.Next())["reset"], true);
}

// One client never reads while another keeps up. The server must close the first once its queue is
// over the limit, without delaying the emitting thread and without the second missing an event.
TEST(HttpLayer, AClientThatFallsBehindIsClosedAndHoldsUpNobody) {
  ServerOptions options;
  options.limits.maxQueuedMessages = 16;
  Running running(options);
  EventClient slow(running.Port());
  EventClient reader(running.Port());
  ASSERT_TRUE(slow.Connected());
  ASSERT_TRUE(reader.Connected());
  // Taking the snapshot first shows that the reader has joined before anything is emitted, and
  // leaves just events for ReadUntil.
  ASSERT_EQ((*reader.Next())["type"], "snapshot");
  // Big events fill the slow client's socket buffers quickly. The test
  // thread is the line here: each Emit must return though one client reads
  // nothing.
  const std::string filler(4096, 'f');
  // A bound so that the test fails, and does not run forever, should the slow client never be
  // dropped.
  constexpr std::uint64_t kMaxEvents = 40000;  // far beyond any socket buffers
  std::uint64_t emitted = 0;
  while (running.server.Stats().droppedClients.load() == 0 && emitted < kMaxEvents) {
    // Eight at a time, half the queue's limit of 16. The reader empties its stream after each
    // batch and so never has more than eight waiting; larger batches could get the reader itself
    // dropped.
    for (int i = 0; i < 8; ++i) {
      running.forecourt.Emit(service::EventKind::PumpState, PumpWithState(1, filler));
    }
    // Checked in every round, so the reader must receive all events in order during the very time
    // the other client is stuck.
    EXPECT_EQ(ReadUntil(reader, emitted + 8), Range(emitted + 1, emitted + 8));
    emitted += 8;
  }
  // Exactly one: zero means the loop ran into its bound, two that the reader was dropped as well.
  EXPECT_EQ(running.server.Stats().droppedClients.load(), 1u);
  // The slow one got a prefix of the events after its snapshot in order, then
  // its stream ended. (It joins once its upgrade is answered: the first
  // events may come before and be in the snapshot.)
  const auto snapshot = slow.Next();
  ASSERT_TRUE(snapshot);
  ASSERT_EQ((*snapshot)["type"], "snapshot");
  std::uint64_t expected = (*snapshot)["seq"].get<std::uint64_t>() + 1;
  // What was sent before the server closed the stream can still be read; the loop ends when Next()
  // has no more to give. A gap in the numbers would mean that single events were thrown away while
  // the stream went on.
  while (const auto message = slow.Next()) {
    ASSERT_EQ((*message)["seq"], expected);
    ++expected;
  }
  // `expected` is one past the last number received, so this says that at least the final event
  // never arrived. With 800 emitted, a client that got all of them would stand at 801.
  EXPECT_LE(expected, emitted);
  EXPECT_FALSE(slow.Connected());
}

}  // namespace
}  // namespace dartline::pos
