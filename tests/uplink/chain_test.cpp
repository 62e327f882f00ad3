// A chain of three stations (`dartline serve` on simulated lines in virtual
// time) and head office (`dartline collect`) through one real broker.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <utility>

#include "chain.hpp"
#include "collect/store.hpp"
#include "support/broker.hpp"
#include "support/mqtt_inbox.hpp"
#include "support/postgres.hpp"
#include "support/temp_dir.hpp"
#include "uplink/messages.hpp"
#include "uplink/price_order.hpp"
#include "uplink/topics.hpp"

namespace dartline::uplink::testing {
namespace {

using namespace std::chrono_literals;
using support::ReadFile;
using support::RunDartline;
using support::TempDir;
using support::WaitFor;
using support::WaitWhileProgressing;

std::int64_t Finished(const StationChild& s) {
  return Count(s.journal(), "SELECT count(*) FROM sales WHERE outcome <> ''");
}
std::int64_t Queued(const StationChild& s) {
  return Count(s.journal(), "SELECT count(*) FROM outbox");
}
std::int64_t LastQueued(const StationChild& s) {
  return Count(s.journal(), "SELECT seq FROM sqlite_sequence WHERE name = 'outbox'");
}

// The stations sell in virtual time as fast as the machine lets them, and a
// loaded machine or a sanitizer build sells a few a second: a wait for a
// number of sales fails when a minute goes by without one more, not when the
// number takes longer than a fast machine would.
bool Reaches(const std::function<std::int64_t()>& count, std::int64_t target) {
  return WaitWhileProgressing([&] { return count() >= target; }, count, 60s);
}
bool Sells(const StationChild& s, std::int64_t target) {
  return Reaches([&] { return Finished(s); }, target);
}

// A stop waits for the broker, not for head office's receipts: rows may be
// left. Each station starts again without customers, sends what is left, and
// is stopped once head office has receipted all of it and the prices its
// pumps took at the start.
void StopAndEmpty(const std::vector<std::unique_ptr<StationChild>>& stations) {
  std::vector<std::int64_t> last;
  for (auto& s : stations) {
    s->Stop();
    last.push_back(LastQueued(*s));
    s->Start(/*customers=*/false);
  }
  for (std::size_t i = 0; i < stations.size(); ++i) {
    const auto& s = *stations[i];
    EXPECT_TRUE(WaitWhileProgressing([&] { return LastQueued(s) >= last[i] + 4 && Queued(s) == 0; },
                                     [&] { return std::pair(LastQueued(s), Queued(s)); }, 60s))
        << s.id() << ": " << Queued(s) << " rows left\n"
        << s.Log();
  }
  for (auto& s : stations) s->Stop();
}

// The broker keeps only 20 messages for head office while it is away, as a
// broker with a cap would after a day: it drops the rest, and acknowledged
// each one to its station all the same.
TEST(Chain, EverySaleReachesHeadOfficeOnceThroughBrokerStationAndCollectorFaults) {
  TempDir dir;
  TestBroker broker(dir.path(), {.tls = false, .users = {}, .acl = "", .maxQueued = 20});
  CollectorChild office(dir.path(), broker.address());
  office.Start();
  Inbox live(Local(broker.port(), "live"), {"dartline/+/pumps/+"});
  ASSERT_TRUE(live.WaitConnected());
  const auto begun = std::chrono::steady_clock::now();
  const auto stations = StartStations(dir.path(), broker.address(), {"s1", "s2", "s3"});
  const auto collected = [&] { return Count(office.journal(), "SELECT count(*) FROM sales"); };
  ASSERT_TRUE(Reaches(collected, 60)) << office.Log();

  // The broker away while sales go on: they wait in the outboxes.
  broker.Stop();
  const auto before = Finished(*stations[0]);
  ASSERT_TRUE(Sells(*stations[0], before + 30));
  EXPECT_GT(Queued(*stations[0]), 0);
  broker.Start();

  // A station killed in the middle of its sales, and started again.
  const auto killedAt = Finished(*stations[1]);
  stations[1]->Kill();
  stations[1]->Start();
  ASSERT_TRUE(Sells(*stations[1], killedAt + 30)) << stations[1]->Log();

  // Head office killed while messages come in (some taken from the broker,
  // not yet stored), and started again.
  const auto killed = collected();
  ASSERT_TRUE(Reaches(collected, killed + 20));
  office.Kill();
  const auto dead = Finished(*stations[0]);
  ASSERT_TRUE(Sells(*stations[0], dead + 10));
  office.Start();

  // Head office away: the broker keeps 20 of what the stations send meanwhile.
  office.Stop();
  const auto away = Finished(*stations[2]);
  ASSERT_TRUE(Sells(*stations[2], away + 30));
  office.Start();

  StopAndEmpty(stations);
  std::vector<SaleRow> all;
  for (auto& s : stations) {
    const auto sales = StationSales(s->journal(), s->id());
    EXPECT_GE(sales.size(), 30u) << s->id();
    all.insert(all.end(), sales.begin(), sales.end());
  }
  std::sort(all.begin(), all.end());

  // Live pump states: a pump filling all the time sends at most one per
  // pump_state_ms (500), plus one at each start of its station.
  const auto ran = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - begun);
  std::map<std::string, int> perPump;
  for (const auto& m : live.messages()) ++perPump[m.topic];
  EXPECT_EQ(perPump.size(), 6u);
  for (const auto& [topic, n] : perPump) EXPECT_LE(n, ran.count() / 500 + 3) << topic;
  EXPECT_EQ(collected(), static_cast<std::int64_t>(all.size())) << office.Log();
  office.Stop();
  EXPECT_EQ(CollectedSales(office.journal()), all);
  EXPECT_EQ(Count(office.journal(), "SELECT count(*) FROM sales WHERE outcome = 'recovered'") +
                Count(office.journal(), "SELECT count(*) FROM sales WHERE outcome = 'completed'") +
                Count(office.journal(), "SELECT count(*) FROM sales WHERE outcome = 'failed'") +
                Count(office.journal(), "SELECT count(*) FROM sales WHERE outcome = 'stopped'") +
                Count(office.journal(), "SELECT count(*) FROM sales WHERE outcome = 'not_started'"),
            static_cast<std::int64_t>(all.size()));
}

// One number from head office's PostgreSQL database, through a connection of
// its own (-1 while the server is away).
std::int64_t Held(const TestPostgres& pg, const std::string& sql) {
  try {
    return collect::OpenStore(pg.uri("office"))->Query(sql).at(0).Int(0);
  } catch (const std::exception&) {
    return -1;
  }
}

// The messages a collector's last run stored, from its closing line.
std::int64_t StoredByLastRun(const CollectorChild& c) {
  const auto log = c.Log();
  const auto at = log.rfind(" messages stored");
  if (at == std::string::npos) return -1;
  const auto from = log.rfind(' ', at - 1) + 1;
  return std::stoll(log.substr(from, at - from));
}

// Two collectors share the chain's messages (a shared subscription) into one
// PostgreSQL database, through one of them killed, the database stopped and
// started, and the broker restarted: afterwards the database holds every
// station's journal once, and every outbox is empty.
TEST(Chain, TwoCollectorsShareTheChainIntoPostgresThroughCollectorDatabaseAndBrokerFaults) {
  TempDir dir;
  TestPostgres pg(dir.path());
  pg.Exec("CREATE DATABASE office");
  TestBroker broker(dir.path());
  std::vector<std::unique_ptr<CollectorChild>> offices;
  for (const char* name : {"office-a", "office-b"}) {
    offices.push_back(std::make_unique<CollectorChild>(
        dir.path(), broker.address(),
        std::vector<std::string>{"--share", "office", "--client-id", name}, pg.uri("office"),
        name));
    offices.back()->Start();
  }
  auto& a = *offices[0];
  const auto logs = [&] { return a.Log() + offices[1]->Log(); };
  const auto collected = [&] { return Held(pg, "SELECT count(*) FROM sales"); };
  const auto stations = StartStations(dir.path(), broker.address(), {"s1", "s2", "s3"});
  ASSERT_TRUE(Reaches(collected, 60)) << logs();

  // One collector killed while messages come in, and started again.
  const auto killed = collected();
  ASSERT_TRUE(Reaches(collected, killed + 20));
  a.Kill();
  const auto dead = Finished(*stations[0]);
  ASSERT_TRUE(Sells(*stations[0], dead + 10));
  a.Start();

  // The database away: the collectors say so and receipt nothing meanwhile.
  pg.Stop();
  const auto away = Finished(*stations[1]);
  ASSERT_TRUE(Sells(*stations[1], away + 20));
  EXPECT_NE(logs().find("cannot store messages, so no receipts go out"), std::string::npos)
      << logs();
  EXPECT_GT(Queued(*stations[1]), 0);
  pg.Start();
  EXPECT_TRUE(
      WaitFor([&] { return logs().find("storing messages again") != std::string::npos; }, 60s))
      << logs();

  // The broker restarted.
  broker.Stop();
  const auto down = Finished(*stations[2]);
  ASSERT_TRUE(Sells(*stations[2], down + 20));
  broker.Start();

  StopAndEmpty(stations);
  for (auto& o : offices) o->Stop();
  std::vector<SaleRow> all;
  for (auto& s : stations) {
    const auto sales = StationSales(s->journal(), s->id());
    EXPECT_GE(sales.size(), 30u) << s->id();
    all.insert(all.end(), sales.begin(), sales.end());
    // Every message the station ever numbered, once.
    const std::string where = " FROM received WHERE station = '" + s->id() + "'";
    EXPECT_EQ(Held(pg, "SELECT count(*)" + where), LastQueued(*s)) << s->id();
    EXPECT_EQ(Held(pg, "SELECT max(seq)" + where), LastQueued(*s)) << s->id();
  }
  std::sort(all.begin(), all.end());
  std::vector<SaleRow> held;
  for (const auto& r : collect::OpenStore(pg.uri("office"))
                           ->Query("SELECT station, sale, pump, nozzle, grade, price, volume,"
                                   " amount, total_before, total_after, outcome FROM sales"))
    held.emplace_back(r.Text(0), r.Int(1), static_cast<int>(r.Int(2)), static_cast<int>(r.Int(3)),
                      r.Text(4), r.Int(5), r.Int(6), r.Int(7), r.MaybeInt(8), r.MaybeInt(9),
                      r.Text(10));
  std::sort(held.begin(), held.end());
  EXPECT_EQ(held, all);
  EXPECT_EQ(Held(pg, "SELECT count(*) FROM conflicts"), 0);
  // Both took their part.
  for (const auto& o : offices) EXPECT_GT(StoredByLastRun(*o), 0) << o->Log();
}

// A station's journal copied while it sells, and put back after it sold on,
// as the README says to restore one: head office keeps every sale it holds as
// it was, and keeps aside what the restored station numbers again with other
// content; the station keeps what the copy held.
TEST(Chain, AJournalRestoredFromABackupTakenWhileSellingChangesNothingHeadOfficeHolds) {
  TempDir dir;
  TestBroker broker(dir.path());
  CollectorChild office(dir.path(), broker.address());
  office.Start();
  const auto stations = StartStations(dir.path(), broker.address(), {"s1"});
  auto& s = *stations[0];
  ASSERT_TRUE(Sells(s, 20)) << s.Log();
  const std::string backup = dir / "s1.backup.db";
  // Each of these was committed before the copy began: the copy holds it.
  const auto finishedBefore = Finished(s);
  const auto made =
      RunDartline(dir.path(), {"journal", "backup", backup, "--journal", s.journal()});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_NE(made.out.find("backed up to " + backup), std::string::npos) << made.out;
  const auto inBackup = StationSales(backup, "s1");
  ASSERT_GE(static_cast<std::int64_t>(inBackup.size()), finishedBefore);
  const auto check = RunDartline(dir.path(), {"journal", "check", backup});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_NE(check.out.find(": sound ("), std::string::npos) << check.out;
  const auto copied = static_cast<std::int64_t>(inBackup.size());
  ASSERT_TRUE(Sells(s, copied + 20)) << s.Log();
  StopAndEmpty(stations);
  const auto held = CollectedSales(office.journal());
  ASSERT_EQ(held, StationSales(s.journal(), "s1"));

  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    std::filesystem::rename(s.journal() + suffix, s.journal() + suffix + ".old", ec);
  }
  std::filesystem::copy_file(backup, s.journal());
  s.Start();
  ASSERT_TRUE(Sells(s, static_cast<std::int64_t>(held.size()) + 10)) << s.Log();
  StopAndEmpty(stations);
  office.Stop();

  const auto after = CollectedSales(office.journal());
  for (const auto& sale : held)
    EXPECT_NE(std::find(after.begin(), after.end(), sale), after.end()) << std::get<1>(sale);
  EXPECT_GT(Count(office.journal(), "SELECT count(*) FROM conflicts"), 0);
  const auto report =
      RunDartline(dir.path(), {"collect", "--report", "--journal", office.journal()});
  // Under a sequence number, or a sale id, head office holds with other content.
  EXPECT_NE(report.out.find("s1 number"), std::string::npos) << report.out;
  EXPECT_NE(report.out.find("held already"), std::string::npos) << report.out;
  const auto restored = StationSales(s.journal(), "s1");
  for (const auto& sale : inBackup)
    EXPECT_NE(std::find(restored.begin(), restored.end(), sale), restored.end())
        << std::get<1>(sale);
}

// Stations may publish their own topics and read price orders and their own
// receipts; only head office may send orders and receipts.
constexpr const char* kAcl =
    "pattern write dartline/%u/sales\n"
    "pattern write dartline/%u/prices\n"
    "pattern write dartline/%u/health\n"
    "pattern write dartline/%u/pumps/#\n"
    "pattern read dartline/%u/price-orders\n"
    "pattern read dartline/chain/price-orders\n"
    "pattern read dartline/%u/receipts\n"
    "user office\n"
    "topic readwrite dartline/#\n";

class SecuredChain : public ::testing::Test {
 protected:
  SecuredChain() {
    for (const auto& u : users_) std::ofstream(dir / (u.name + ".pw")) << u.password << "\n";
    std::ofstream(dir / "wrong.pw") << "not-the-password\n";
  }
  StationSetup Station(const std::string& id, const std::string& passwordFile = "") const {
    return {.id = id,
            .broker = broker.address(),
            .caFile = broker.caFile(),
            .username = id,
            .passwordFile = passwordFile.empty() ? dir / (id + ".pw") : passwordFile,
            .pumps = 2};
  }
  std::vector<std::string> Office() const {
    return {"--ca-file", broker.caFile(),   "--username",
            "office",    "--password-file", dir / "office.pw"};
  }

  std::vector<BrokerUser> users_{
      {"office", "office-pw"}, {"s1", "s1-pw"}, {"s2", "s2-pw"}, {"s3", "s3-pw"}};
  TempDir dir;
  TestBroker broker{dir.path(), {.tls = true, .users = users_, .acl = kAcl}};
};

TEST_F(SecuredChain, APriceOrderAtASetTimeReachesEveryPumpAndABadOneChangesNothing) {
  CollectorChild office(dir.path(), broker.address(), Office());
  office.Start();
  std::vector<std::unique_ptr<StationChild>> stations;
  for (const char* id : {"s1", "s2", "s3"}) {
    stations.push_back(std::make_unique<StationChild>(dir.path(), Station(id)));
    stations.back()->Start();
  }
  // Each pump's first take of the configured prices shows every station is through.
  ASSERT_TRUE(WaitFor(
      [&] { return Count(office.journal(), "SELECT count(*) FROM price_takes") >= 12; }, 60s))
      << office.Log() << stations[0]->Log();

  // An order sent with a station's credentials: the broker drops it.
  {
    BrokerSettings s1 = Local(broker.port(), "intruder");
    s1.caFile = broker.caFile();
    s1.username = "s1";
    s1.password = "s1-pw";
    std::atomic<bool> acked = false;
    MqttClient intruder(s1, {.connected = nullptr,
                             .disconnected = nullptr,
                             .acknowledged = [&](int) { acked = true; },
                             .received = nullptr});
    intruder.Start();
    ASSERT_TRUE(WaitFor([&] { return intruder.Connected(); }, 20s));
    ASSERT_TRUE(intruder.Publish(ChainPriceOrdersTopic(),
                                 R"({"order":"sneaky","prices":[{"grade":"95","price":111}]})"));
    ASSERT_TRUE(WaitFor([&] { return acked.load(); }, 20s));
  }
  // An order from head office with a grade no station sells: refused whole.
  Inbox sender(
      [&] {
        BrokerSettings s = Local(broker.port(), "office-test");
        s.caFile = broker.caFile();
        s.username = "office";
        s.password = "office-pw";
        return s;
      }(),
      {});
  ASSERT_TRUE(sender.WaitConnected());
  ASSERT_TRUE(sender.client.Publish(
      ChainPriceOrdersTopic(),
      R"({"order":"typo","prices":[{"grade":"95","price":170},{"grade":"95x","price":180}]})"));
  ASSERT_TRUE(WaitFor(
      [&] { return Count(office.journal(), "SELECT count(*) FROM price_refusals") >= 3; }, 60s))
      << office.Log();
  EXPECT_EQ(Count(office.journal(),
                  "SELECT count(DISTINCT station) FROM price_refusals WHERE order_id = 'typo'"
                  " AND reason LIKE '%95x%'"),
            3);

  // The chain's order for a set time, from the command.
  const auto at = Clock::now() + 2s;
  const auto order = [&](const std::string& price, const std::string& id,
                         std::optional<Clock::time_point> when) {
    std::vector<std::string> a{"collect", "--broker", broker.address(), "--set-price",   price,
                               "--order", id,         "--journal",      office.journal()};
    if (when) a.insert(a.end(), {"--at", FormatTime(*when)});
    const auto o = Office();
    a.insert(a.end(), o.begin(), o.end());
    const auto sent = RunDartline(dir.path(), a);
    EXPECT_EQ(sent.status, 0) << sent.err;
  };
  order("95=172", "night", at);
  // Every pump of every station takes it, on its 95 nozzle, not before its
  // time, and head office hears which order each took.
  ASSERT_TRUE(WaitFor(
      [&] {
        return Count(office.journal(), "SELECT count(*) FROM price_takes WHERE price = 172") >= 6;
      },
      60s))
      << office.Log();
  EXPECT_EQ(Count(office.journal(),
                  "SELECT count(DISTINCT station || '/' || pump) FROM price_takes"
                  " WHERE price = 172 AND grade = '95' AND nozzle = 1 AND order_id = 'night'"
                  " AND taken_at >= '" +
                      FormatTime(at) + "'"),
            6);
  // Sales go on at the new price: each pump's first sale after its take, and
  // none before the time set.
  for (auto& s : stations) {
    ASSERT_TRUE(WaitFor(
        [&] {
          return Count(s->journal(),
                       "SELECT count(DISTINCT pump) FROM sales WHERE grade = '95'"
                       " AND price = 172") == 2;
        },
        60s))
        << s->Log();
  }
  // A later order for the same grade, then the first one delivered again (as
  // the broker does after a reconnection): the later price stays.
  order("95=175", "day", std::nullopt);
  ASSERT_TRUE(WaitFor(
      [&] {
        return Count(office.journal(),
                     "SELECT count(DISTINCT station || '/' || pump) FROM price_takes"
                     " WHERE price = 175 AND nozzle = 1 AND order_id = 'day'") == 6;
      },
      60s))
      << office.Log();
  {
    // An id is used once; the recorded order goes again as it was.
    auto o = Office();
    std::vector<std::string> a{"collect",   "--broker",       broker.address(),
                               "--journal", office.journal(), "--set-price",
                               "95=172",    "--order",        "night"};
    a.insert(a.end(), o.begin(), o.end());
    const auto reused = RunDartline(dir.path(), a);
    EXPECT_EQ(reused.status, 2);
    EXPECT_NE(reused.err.find("--resend night"), std::string::npos) << reused.err;
    a = {"collect",        "--broker", broker.address(), "--journal",
         office.journal(), "--resend", "night"};
    a.insert(a.end(), o.begin(), o.end());
    const auto again = RunDartline(dir.path(), a);
    EXPECT_EQ(again.status, 0) << again.err;
  }
  // Each station says what it did with the second delivery before it stops.
  const auto said = [](const std::string& log, const std::string& what) {
    std::size_t n = 0;
    for (auto p = log.find(what); p != std::string::npos; p = log.find(what, p + 1)) ++n;
    return n;
  };
  for (auto& s : stations)
    ASSERT_TRUE(WaitFor([&] { return said(s->Log(), R"(order \"night\")") >= 2; }, 60s))
        << s->Log();
  for (auto& s : stations)
    EXPECT_EQ(said(s->Log(), R"(order \"night\" already applied)"), 1u) << s->Log();
  // An order issued before "day", never seen: refused whole by every station.
  ASSERT_TRUE(sender.client.Publish(
      ChainPriceOrdersTopic(),
      R"({"order":"stale","issued":"2026-01-01T00:00:00Z","prices":[{"grade":"95","price":150}]})"));
  ASSERT_TRUE(WaitFor(
      [&] {
        return Count(office.journal(),
                     "SELECT count(DISTINCT station) FROM price_refusals WHERE order_id = 'stale'"
                     " AND reason LIKE '%superseded%day%'") == 3;
      },
      60s))
      << office.Log();
  StopAndEmpty(stations);
  EXPECT_EQ(Count(office.journal(),
                  "SELECT count(*) FROM price_takes WHERE order_id = 'night' AND price = 172"),
            6);
  // Head office kept what it sent, once per order, and every station answered.
  EXPECT_EQ(Count(office.journal(), "SELECT count(*) FROM orders_sent"), 2);
  const auto report =
      RunDartline(dir.path(), {"collect", "--report", "--journal", office.journal()});
  EXPECT_NE(report.out.find("neither taken nor refused yet\nnone\n"), std::string::npos)
      << report.out;
  const std::string us = std::to_string(
      std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count());
  for (auto& s : stations) {
    EXPECT_EQ(Count(s->journal(),
                    "SELECT count(*) FROM sales WHERE grade = '95' AND price = 172"
                    " AND requested_at < " +
                        us),
              0)
        << s->id();
    // A sale opened after its pump took the price, and before the next, has
    // that price, or the next one: a sale carries the grade's price at its
    // start, and the pump's take of a change made just before is recorded
    // after that sale.
    EXPECT_EQ(Count(s->journal(),
                    "SELECT count(*) FROM sales s JOIN prices_taken t ON t.pump = s.pump"
                    " AND t.grade = s.grade AND t.price = 172"
                    " WHERE s.grade = '95' AND s.price <> 172 AND s.requested_at > t.at"
                    " AND NOT EXISTS (SELECT 1 FROM prices_taken u WHERE u.pump = s.pump"
                    " AND u.grade = s.grade AND u.at > t.at AND u.at < s.requested_at)"
                    " AND s.price IS NOT (SELECT u.price FROM prices_taken u WHERE u.pump = s.pump"
                    " AND u.grade = s.grade AND u.at > t.at ORDER BY u.at LIMIT 1)"),
              0)
        << s->id();
    // The repeated order brought nothing back.
    EXPECT_EQ(Count(s->journal(), "SELECT price FROM grades WHERE grade = '95'"), 175) << s->id();
    EXPECT_EQ(Count(s->journal(),
                    "SELECT count(*) FROM prices_taken a JOIN prices_taken b ON b.pump = a.pump"
                    " AND b.nozzle = a.nozzle AND b.rowid > a.rowid"
                    " WHERE a.price = 175 AND b.price <> 175"),
              0)
        << s->id();
    EXPECT_EQ(
        Count(s->journal(), "SELECT count(*) FROM prices_taken WHERE price IN (111, 170, 180)"), 0)
        << s->id();
  }
  office.Stop();
}

// A broker whose ACL lacks the receipts line grants the station's
// subscription and delivers it nothing: head office has the sales, the
// station keeps every row, and says why.
TEST(Chain, AStationThatMayNotReadItsReceiptsKeepsItsRowsAndSaysSo) {
  TempDir dir;
  std::string acl = kAcl;
  const std::string receipts = "pattern read dartline/%u/receipts\n";
  acl.erase(acl.find(receipts), receipts.size());
  const std::vector<BrokerUser> users{{"office", "office-pw"}, {"s1", "s1-pw"}};
  for (const auto& u : users) std::ofstream(dir / (u.name + ".pw")) << u.password << "\n";
  TestBroker broker(dir.path(), {.tls = false, .users = users, .acl = acl});
  CollectorChild office(dir.path(), broker.address(),
                        {"--username", "office", "--password-file", dir / "office.pw"});
  office.Start();
  StationChild s1(dir.path(), {.id = "s1",
                               .broker = broker.address(),
                               .caFile = "",
                               .username = "s1",
                               .passwordFile = dir / "s1.pw"});
  s1.Start();
  ASSERT_TRUE(WaitFor(
      [&] { return s1.Log().find("uplink: no receipt from head office") != std::string::npos; },
      60s))
      << s1.Log();
  EXPECT_NE(s1.Log().find("may this station read dartline/s1/receipts?"), std::string::npos);
  EXPECT_GT(Count(office.journal(), "SELECT count(*) FROM sales"), 0);
  s1.Stop();
  EXPECT_GT(Queued(s1), 0);
  office.Stop();
}

TEST_F(SecuredChain, AStationWithTheWrongPasswordIsRefusedAndSaysSo) {
  StationChild s1(dir.path(), Station("s1", dir / "wrong.pw"));
  s1.Start();
  ASSERT_TRUE(WaitFor(
      [&] {
        return s1.Log().find("uplink: the broker refused the connection") != std::string::npos;
      },
      30s))
      << s1.Log();
  // Its sales wait for a connection.
  ASSERT_TRUE(WaitFor([&] { return Queued(s1) > 0; }, 30s));
  s1.Stop();
  EXPECT_EQ(s1.Log().find("not-the-password"), std::string::npos);
  EXPECT_GT(Queued(s1), 0);
}

}  // namespace
}  // namespace dartline::uplink::testing
