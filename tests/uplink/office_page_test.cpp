// The office's page of `dartline collect --listen` through a real HTTP
// client: who may read it, what it shows of a journal, the sales as CSV and
// the metrics.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

#include "chain.hpp"
#include "collect/merged_journal.hpp"
#include "support/broker.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace dartline::uplink::testing {
namespace {

using collect::MergedJournal;
using pos::testing::HttpClient;
using pos::testing::Reply;
using support::TempDir;

SaleMessage Sale(const std::string& station, std::int64_t seq, std::int64_t id, std::int64_t before,
                 std::int64_t after) {
  SaleMessage s;
  s.station = station;
  s.seq = seq;
  s.sale = id;
  s.pump = 1;
  s.nozzle = 1;
  s.grade = "95";
  s.price = 172;
  s.volume = after - before;
  s.amount = s.volume * 172 / 100;
  s.totalBefore = before;
  s.totalAfter = after;
  s.outcome = "completed";
  s.requestedAt = *ParseTime("2026-12-18T10:00:00Z") + std::chrono::minutes(id);
  s.finishedAt = s.requestedAt + std::chrono::seconds(50);
  return s;
}

std::uint16_t PagePort(const CollectorChild& c) {
  std::smatch m;
  const std::string log = c.Log();
  if (!std::regex_search(log, m, std::regex("office page on http://127.0.0.1:([0-9]+)/"))) return 0;
  return static_cast<std::uint16_t>(std::stoi(m[1]));
}

Reply Get(std::uint16_t port, const std::string& target,
          const std::map<std::string, std::string>& headers) {
  HttpClient client(port);  // the page answers one request a connection
  return client.Get(target, headers);
}

class OfficePage : public ::testing::Test {
 protected:
  OfficePage() {
    MergedJournal journal(dir / "office.db");
    std::vector<StationMessage> messages{
        Sale("s1", 1, 1, 0, 1000),
        Sale("s1", 2, 2, 1500, 2500),  // 5.00 drawn between the two, with no sale
        PriceTakenMessage{"s1", 3, 1, 1, "95", 172, *ParseTime("2026-12-18T09:00:00Z"), "night"},
    };
    SaleMessage odd = Sale("s2", 1, 1, 0, 800);
    odd.outcome = "failed";
    odd.reason = "=HYPERLINK(\"http://x\"),\nsecond line";  // from a station: only text
    messages.push_back(odd);
    SaleMessage other = Sale("s1", 9, 1, 0, 300);
    other.pump = 2;  // another sale under a held id: kept aside
    messages.push_back(other);
    for (const auto& m : messages) journal.Store(m, Encode(m));
    journal.RecordOrderSent("night", "", R"({"order":"night"})");
    std::ofstream(dir / "token") << "office-page-token\n";
  }
  TempDir dir;
  TestBroker broker{dir.path()};
};

TEST_F(OfficePage, ReadByTheTokenOnlyWithTheChainsFiguresItsSalesAsCsvAndMetrics) {
  CollectorChild office(
      dir.path(), broker.address(),
      {"--listen", "127.0.0.1:0", "--token-file", dir / "token", "--silent-after", "1"});
  office.Start();
  const auto port = PagePort(office);
  ASSERT_NE(port, 0) << office.Log();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::map<std::string, std::string> token{{"Authorization", "Bearer office-page-token"}};

  struct Case {
    std::string target;
    std::map<std::string, std::string> headers;
    int status;
  };
  for (const auto& c : std::vector<Case>{
           {"/", {}, 200},  // the page itself holds nothing: it asks for the token
           {"/office.js", {}, 200},
           {"/api/summary", {}, 401},
           {"/api/summary", {{"Authorization", "Bearer wrong"}}, 401},
           {"/sales.csv", {}, 401},
           {"/metrics", {}, 401},
           {"/api/summary", token, 200},
           {"/nothing", token, 404},
           {"/api/%zz", token, 400},
       }) {
    EXPECT_EQ(Get(port, c.target, c.headers).status, c.status) << c.target;
  }
  auto withOrigin = token;
  withOrigin["Origin"] = "http://elsewhere.example";
  EXPECT_EQ(Get(port, "/api/summary", withOrigin).status, 403);
  withOrigin["Origin"] = "http://" + host;
  EXPECT_EQ(Get(port, "/api/summary", withOrigin).status, 200);

  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // past --silent-after
  const auto summary = Get(port, "/api/summary", token).Json();
  ASSERT_TRUE(summary.is_object());
  EXPECT_EQ(summary["sales"], nlohmann::json::parse(R"([
      {"station":"s1","grade":"95","sales":2,"volume":"20.00","amount":"34.40"},
      {"station":"s2","grade":"95","sales":1,"volume":"8.00","amount":"13.76"}])"));
  std::set<std::string> silent;
  for (const auto& s : summary["silent"]) silent.insert(s["station"]);
  EXPECT_EQ(silent, (std::set<std::string>{"s1", "s2"}));
  ASSERT_EQ(summary["totalizers"].size(), 1u) << summary.dump();
  EXPECT_EQ(summary["totalizers"][0]["station"], "s1");
  EXPECT_EQ(summary["totalizers"][0]["moved"], "5.00");
  ASSERT_EQ(summary["conflicts"].size(), 1u);
  EXPECT_EQ(summary["conflicts"][0]["seq"], 9);
  ASSERT_EQ(summary["orders"].size(), 1u);
  EXPECT_EQ(summary["orders"][0]["waiting"], nlohmann::json::parse(R"(["s2"])"));

  const auto csv = Get(port, "/sales.csv", token);
  EXPECT_EQ(csv.headers.at("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_NE(csv.body.find("s1,2,1,1,95,1.72,10.00,17.20,15.00,25.00,completed,,"),
            std::string::npos)
      << csv.body;
  // Quoted whole, its quotes doubled, and never a formula.
  EXPECT_NE(csv.body.find("s2,1,1,1,95,1.72,8.00,13.76,0.00,8.00,failed,"
                          "\"'=HYPERLINK(\"\"http://x\"\"),\nsecond line\","),
            std::string::npos)
      << csv.body;

  const auto metrics = Get(port, "/metrics", token).body;
  for (const char* line : {"dartline_collect_messages_total{result=\"stored\"} 0",
                           "dartline_collect_station_lag_seconds{station=\"s1\"} ",
                           "dartline_collect_station_outbox_age_seconds{station=\"s2\"} "})
    EXPECT_NE(metrics.find(line), std::string::npos) << line << "\n" << metrics;
  office.Stop();
}

// Without a token the page is for this machine: it listens on loopback only,
// and answers only a loopback host name, which a page elsewhere cannot make a
// browser send (DNS rebinding).
TEST_F(OfficePage, WithoutATokenOnlyLoopbackIsServed) {
  const auto refused =
      support::RunDartline(dir.path(), {"collect", "--broker", broker.address(), "--db",
                                        dir / "office.db", "--listen", "0.0.0.0:0"});
  EXPECT_EQ(refused.status, 2) << refused.err;
  EXPECT_NE(refused.err.find("needs a token"), std::string::npos) << refused.err;

  CollectorChild office(dir.path(), broker.address(), {"--listen", "127.0.0.1:0"});
  office.Start();
  const auto port = PagePort(office);
  ASSERT_NE(port, 0) << office.Log();
  const std::string p = ":" + std::to_string(port);
  for (const auto& [host, status] :
       std::vector<std::pair<std::string, int>>{{"127.0.0.1" + p, 200},
                                                {"localhost" + p, 200},
                                                {"rebound.example" + p, 403},
                                                {"127.0.0.1.rebound.example" + p, 403}})
    EXPECT_EQ(Get(port, "/api/summary", {{"Host", host}}).status, status) << host;
  office.Stop();
}

}  // namespace
}  // namespace dartline::uplink::testing
