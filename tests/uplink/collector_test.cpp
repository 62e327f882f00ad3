// Head office's collector against a real broker: each sale once, whatever
// arrives twice or wrong, and a receipt for what it stored; what was sent
// while it was away arrives after.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "collect/collector.hpp"
#include "collect/report.hpp"
#include "station_rows.hpp"
#include "support/broker.hpp"
#include "support/mqtt_inbox.hpp"
#include "support/temp_dir.hpp"
#include "uplink/outbox_link.hpp"
#include "uplink/receipt.hpp"
#include "uplink/topics.hpp"

namespace dartline::uplink::testing {
namespace {

using namespace std::chrono_literals;

using collect::Collector;
using collect::MergedJournal;
using support::TempDir;
using support::WaitFor;

SaleMessage Sale(std::string station, std::int64_t seq, std::int64_t id, std::int64_t volume,
                 std::int64_t before, std::int64_t after) {
  SaleMessage s;
  s.station = std::move(station);
  s.seq = seq;
  s.sale = id;
  s.pump = 1;
  s.nozzle = 1;
  s.grade = "95";
  s.price = 200;
  s.volume = volume;
  s.amount = volume * 2;
  s.totalBefore = before;
  s.totalAfter = after;
  s.outcome = "completed";
  s.requestedAt = *ParseTime("2026-12-18T10:00:00Z");
  s.finishedAt = *ParseTime("2026-12-18T10:01:00Z");
  return s;
}

// A station's messages sent raw, as any client could send them.
class Sender {
 public:
  explicit Sender(int port)
      : client_(Local(port, "sender"), {.connected = nullptr,
                                        .disconnected = nullptr,
                                        .acknowledged =
                                            [this](int) {
                                              std::lock_guard lock(mutex_);
                                              ++acked_;
                                            },
                                        .received = nullptr}) {
    client_.Start();
    EXPECT_TRUE(WaitFor([&] { return client_.Connected(); }, std::chrono::seconds(20)));
  }
  void Send(const std::string& topic, const std::string& payload) {
    ASSERT_TRUE(client_.Publish(topic, payload));
    ++sent_;
  }
  bool AllAcknowledged() {
    return WaitFor(
        [&] {
          std::lock_guard lock(mutex_);
          return acked_ == sent_;
        },
        std::chrono::seconds(20));
  }

 private:
  MqttClient client_;
  std::mutex mutex_;
  int sent_ = 0, acked_ = 0;
};

struct Office {
  Office(const std::string& path, int port)
      : path(path),
        journal(path),
        collector(journal, Local(port, "office"), [](const std::string&) {}) {
    collector.Start();
  }
  // The journal through a connection of the test's own: the collector's is
  // its thread's alone, as the office page keeps one of its own.
  MergedJournal Reader() const { return MergedJournal(path); }
  ~Office() { collector.Stop(); }
  std::uint64_t seen() const {
    const auto s = collector.stats();
    return s.stored + s.repeated + s.conflicts + s.refused;
  }
  std::string path;
  MergedJournal journal;
  Collector collector;
};

TEST(Collector, KeepsEachSaleOnceAndRefusesWhatDoesNotFit) {
  TempDir dir;
  TestBroker broker(dir.path());
  Office office(dir / "office.db", broker.port());
  ASSERT_TRUE(WaitFor([&] { return office.collector.Ready(); }, std::chrono::seconds(20)));
  Inbox receipts(Local(broker.port(), "stations"), {"dartline/+/receipts"});
  ASSERT_TRUE(receipts.WaitConnected());
  Sender station(broker.port());
  const auto first = Sale("s1", 1, 10, 0, 1000, 1000);
  const auto s1 = Sale("s1", 2, 10, 500, 1000, 1500);  // its figures mended
  auto reused = Sale("s1", 6, 10, 800, 0, 800);        // another sale under id 10
  reused.requestedAt = *ParseTime("2026-12-19T08:00:00Z");
  const std::pair<std::string, std::string> messages[] = {
      {"dartline/s1/sales", Encode(first)},
      {"dartline/s1/sales", Encode(first)},  // a repeat
      {"dartline/s1/sales", Encode(s1)},
      {"dartline/s1/sales", Encode(first)},                        // the older version, late
      {"dartline/s2/sales", Encode(Sale("s1", 3, 11, 1, 0, 1))},   // names another station
      {"dartline/s1/health", Encode(Sale("s1", 4, 12, 1, 0, 1))},  // not health
      {"dartline/s1/sales", "{\"type\":\"sale\""},                 // cut short
      {"dartline/s1/sales", Encode(Sale("s1", 5, 13, 300, 1500, 1800))},
      {"dartline/s2/sales", Encode(Sale("s2", 1, 10, 700, 0, 700))},
      // A station whose journal was replaced numbers its messages and sales
      // again: a number held already, with other content, is no repeat.
      {"dartline/s1/sales", Encode(Sale("s1", 5, 1, 900, 0, 900))},
      {"dartline/s1/sales", Encode(reused)},
  };
  for (const auto& [topic, payload] : messages) station.Send(topic, payload);
  ASSERT_TRUE(station.AllAcknowledged());
  ASSERT_TRUE(
      WaitFor([&] { return office.seen() == std::size(messages); }, std::chrono::seconds(20)))
      << office.seen();
  const auto stats = office.collector.stats();
  EXPECT_EQ(stats.stored, 4u);
  EXPECT_EQ(stats.repeated, 2u);
  EXPECT_EQ(stats.refused, 3u);
  EXPECT_EQ(stats.conflicts, 2u);
  MergedJournal reader = office.Reader();
  const auto sales = reader.Sales();
  ASSERT_EQ(sales.size(), 3u);
  EXPECT_EQ(sales[0], s1);  // the latest version, once
  EXPECT_EQ(sales[1].sale, 13);
  EXPECT_EQ(sales[1].volume, 300);
  EXPECT_EQ(sales[2].station, "s2");
  // Kept aside whole, and shown; a repeat of one stays one.
  station.Send("dartline/s1/sales", Encode(reused));
  ASSERT_TRUE(WaitFor([&] { return office.seen() == std::size(messages) + 1; }, 20s));
  const auto aside = reader.store().Query(
      "SELECT count(*), sum(CASE WHEN payload = $1 THEN 1 ELSE 0 END) FROM conflicts",
      {Encode(reused)});
  EXPECT_EQ(aside.at(0).Int(0), 2);
  EXPECT_EQ(aside.at(0).Int(1), 1);
  const std::string report = collect::Report(reader);
  for (const char* line :
       {"s1 number 5: sequence number held already", "s1 number 6: sale id held already"})
    EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;

  // A receipt for each message stored, repeats included; none for the refused.
  const auto receipted = [&] {
    std::map<std::string, std::set<std::int64_t>> seqs;
    for (const auto& m : receipts.messages()) {
      const auto r = ReadReceipt(m.topic, m.payload, SplitTopic(m.topic)->station);
      EXPECT_TRUE(r.receipt) << m.payload << ": " << r.error;
      if (!r.receipt) continue;
      for (const auto& range : r.receipt->seqs)
        for (auto seq = range.first; seq <= range.last; ++seq) seqs[r.receipt->station].insert(seq);
    }
    return seqs;
  };
  // Kept aside is kept: those are receipted too.
  const std::map<std::string, std::set<std::int64_t>> owed{{"s1", {1, 2, 5, 6}}, {"s2", {1}}};
  ASSERT_TRUE(WaitFor([&] { return receipted() == owed; }, 20s));
}

TEST(Collector, GetsWhatWasSentWhileItWasAway) {
  TempDir dir;
  TestBroker broker(dir.path());
  const std::string path = dir / "office.db";
  {
    Office office(path, broker.port());
    ASSERT_TRUE(WaitFor([&] { return office.collector.Ready(); }, std::chrono::seconds(20)));
  }
  Sender station(broker.port());
  for (int i = 1; i <= 20; ++i)
    station.Send("dartline/s1/sales", Encode(Sale("s1", i, i, 100, 100 * (i - 1), 100 * i)));
  ASSERT_TRUE(station.AllAcknowledged());
  broker.Stop();  // the queued messages outlive the broker too
  broker.Start();
  Office office(path, broker.port());
  ASSERT_TRUE(WaitFor([&] { return office.Reader().CountSales() == 20; }, std::chrono::seconds(20)))
      << office.Reader().CountSales();
}

// A head office away for a day behind a broker that keeps only so many
// messages for it: the broker drops the rest, yet acknowledged each one.
// The stations keep what head office never receipted and send it again.
TEST(Collector, AwayBehindABrokerThatKeepsOnlyTwentyMessagesMissesNothing) {
  TempDir dir;
  TestBroker broker(dir.path(), {.tls = false, .users = {}, .acl = "", .maxQueued = 20});
  const std::string path = dir / "office.db";
  {
    Office office(path, broker.port());  // its session: the broker keeps messages for it
    ASSERT_TRUE(WaitFor([&] { return office.collector.Ready(); }, 20s));
  }
  const std::string journal = dir / "s1.db";
  OutboxLink station(
      journal,
      {.broker = Local(broker.port(), "station-s1"), .station = "s1", .receiptTimeout = 300ms});
  station.Start();
  EnqueueSales(journal, "s1", 1, 100);
  station.Wake();
  ASSERT_TRUE(WaitFor([&] { return station.stats().acknowledged >= 100; }, 20s));
  Office office(path, broker.port());
  ASSERT_TRUE(WaitFor([&] { return station.Queued() == 0; }, 60s))
      << station.Queued() << " rows left, " << office.Reader().CountSales()
      << " sales at head office";
  MergedJournal reader = office.Reader();
  EXPECT_EQ(reader.CountSales(), 100);
  const auto sales = reader.Sales();
  for (std::size_t i = 0; i < sales.size(); ++i)
    EXPECT_EQ(sales[i].sale, static_cast<std::int64_t>(i + 1));
}

TEST(Report, TotalsPerGradeAndWhatTheTotalizersDisagreeWith) {
  TempDir dir;
  MergedJournal journal(dir / "office.db");
  auto diesel = Sale("s1", 2, 2, 1000, 600, 1600);
  diesel.grade = "diesel";
  diesel.nozzle = 2;
  for (const auto& m : std::vector<StationMessage>{
           Sale("s1", 1, 1, 500, 0, 500),
           diesel,
           Sale("s1", 3, 3, 400, 500, 950),    // the counter moved 4.50 for 4.00
           Sale("s1", 6, 6, 100, 1000, 1100),  // 0.50 drawn after sale 3 with no sale; 4 and 5 lost
           Sale("s2", 1, 9, 250, 0, 250),
       })
    journal.Store(m, Encode(m));
  const std::string report = collect::Report(journal);
  for (const char* line : {
           "s1               95               3        10.00        20.00",
           "s1               diesel           1        10.00        20.00",
           "s2               95               1         2.50         5.00",
           "s1 pump 1 nozzle 1 sale 3: totalizer moved 4.50, the sale says 4.00",
           "s1 pump 1 nozzle 1 between sales 3 and 6: totalizer moved 0.50 without a sale",
           "s1: 4 to 5",
       })
    EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
  EXPECT_EQ(report.find("s2 pump"), std::string::npos) << report;
}

// A journal from before price takes named their order, and before messages
// were digested, keeps its rows; the report then says which pumps of each
// station took each order, and which stations have not answered one.
TEST(Report, ThePumpsThatTookEachOrderInAJournalFromBeforeOrdersWereNamed) {
  TempDir dir;
  const std::string path = dir / "office.db";
  {
    store::Connection old(path);
    old.Exec(
        "CREATE TABLE price_takes (station TEXT NOT NULL, seq INTEGER NOT NULL,"
        " pump INTEGER NOT NULL, nozzle INTEGER NOT NULL, grade TEXT NOT NULL,"
        " price INTEGER NOT NULL, taken_at TEXT NOT NULL, PRIMARY KEY (station, seq));"
        "INSERT INTO price_takes VALUES ('s1', 1, 1, 1, '95', 165, '2026-12-18T10:00:00.000Z');"
        "CREATE TABLE received (station TEXT NOT NULL, seq INTEGER NOT NULL,"
        " received_at TEXT NOT NULL, PRIMARY KEY (station, seq));"
        "INSERT INTO received VALUES ('s1', 1, '2026-12-18T10:00:01.000Z')",
        "writing a journal of that time");
  }
  MergedJournal journal(path);
  const auto at = *ParseTime("2026-12-18T11:00:00Z");
  for (const auto& m : std::vector<StationMessage>{
           PriceTakenMessage{"s1", 2, 2, 1, "95", 172, at, "night"},
           PriceTakenMessage{"s1", 3, 2, 2, "diesel", 160, at, "night"},  // the same pump, twice
           PriceTakenMessage{"s1", 4, 1, 1, "95", 172, at, "night"},
           PriceTakenMessage{"s2", 1, 3, 1, "95", 172, at, "night"},
           PriceTakenMessage{"s1", 5, 1, 1, "95", 175, at, "day"},
           PriceTakenMessage{"s2", 2, 3, 1, "95", 158, at, ""},  // set at the station
       })
    EXPECT_EQ(journal.Store(m, Encode(m)), MergedJournal::Stored::Added);
  // What came before digests were kept reads as a repeat, as it did then.
  const StationMessage again = PriceTakenMessage{"s1", 1, 1, 1, "95", 165, at, ""};
  EXPECT_EQ(journal.Store(again, Encode(again)), MergedJournal::Stored::Repeat);
  const auto rows = journal.store().Query(
      "SELECT count(*), sum(CASE WHEN order_id = '' THEN 1 ELSE 0 END) FROM price_takes");
  EXPECT_EQ(rows.at(0).Int(0), 7);
  EXPECT_EQ(rows.at(0).Int(1), 2);  // the old row and the station's own price
  // Head office sent these; who has not answered each yet.
  journal.RecordOrderSent("night", "", "{}");
  journal.RecordOrderSent("day", "", "{}");
  journal.RecordOrderSent("s3-only", "s3", "{}");
  journal.RecordOrderSent("day", "s9", "{}");  // the id again: the first record stands
  const std::string report = collect::Report(journal);
  const auto section = report.substr(report.find("Price orders taken"));
  EXPECT_NE(section.find("day s1: pumps 1\nnight s1: pumps 1, 2\nnight s2: pumps 3\n"),
            std::string::npos)
      << report;
  // s3, never heard from, owes an answer to the chain's orders too.
  EXPECT_NE(report.find("neither taken nor refused yet\nday: s2, s3\nnight: s3\ns3-only: s3\n"),
            std::string::npos)
      << report;
}

}  // namespace
}  // namespace dartline::uplink::testing
