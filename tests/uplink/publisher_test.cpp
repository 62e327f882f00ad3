// The outbox published through a real broker: in order, nothing lost across
// a broker restart; a row leaves only once the broker acknowledged it, or,
// with receipts, once head office's receipt covers it.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <set>

#include "collector.hpp"
#include "outbox_link.hpp"
#include "receipt.hpp"
#include "station_rows.hpp"
#include "support/broker.hpp"
#include "support/mqtt_inbox.hpp"
#include "support/temp_dir.hpp"

namespace dartline::uplink::testing {
namespace {

using namespace std::chrono_literals;
using support::TempDir;
using support::WaitFor;

// The sequence numbers as first seen, and whether any came back out of order.
std::vector<std::int64_t> FirstSeen(const std::vector<Message>& messages) {
  std::vector<std::int64_t> order;
  std::set<std::int64_t> seen;
  for (const auto& m : messages) {
    const auto seq = std::stoll(m.payload.substr(0, m.payload.find(':')));
    if (seen.insert(seq).second) order.push_back(seq);
  }
  return order;
}

std::vector<std::int64_t> Range(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> v;
  for (auto i = from; i <= to; ++i) v.push_back(i);
  return v;
}

OutboxLinkSettings WithoutReceipts(int port) {
  return {.broker = Local(port, "station-s1"), .station = "s1", .receiptTimeout = std::nullopt};
}

TEST(Publisher, DrainsInOrderThroughABrokerRestartAndLeavesNothing) {
  TempDir dir;
  TestBroker broker(dir.path());
  const std::string journal = dir / "journal.db";
  Inbox office(Local(broker.port(), "office"), {"dartline/+/sales"});
  ASSERT_TRUE(office.WaitConnected());
  EnqueueRows(journal, 1, 600);
  OutboxLink station(journal, WithoutReceipts(broker.port()));
  station.Start();
  ASSERT_TRUE(office.WaitForSize(100));
  broker.Stop();
  EnqueueRows(journal, 601, 400);  // queued while the broker is away
  station.Wake();
  broker.Start();
  ASSERT_TRUE(WaitFor([&] { return station.Queued() == 0; }, 60s))
      << station.Queued() << " rows left\n"
      << broker.Log();
  ASSERT_TRUE(WaitFor([&] { return FirstSeen(office.messages()).size() == 1000; }, 30s))
      << FirstSeen(office.messages()).size();
  EXPECT_EQ(FirstSeen(office.messages()), Range(1, 1000));
}

TEST(Publisher, KeepsEveryRowTheBrokerDidNotAcknowledge) {
  TempDir dir;
  TestBroker broker(dir.path());
  const std::string journal = dir / "journal.db";
  OutboxLink station(journal, WithoutReceipts(broker.port()));
  station.Start();
  ASSERT_TRUE(WaitFor([&] { return station.Connected(); }, 20s));
  // A broker that takes the bytes but answers nothing: no PUBACK.
  broker.Signal(SIGSTOP);
  EnqueueRows(journal, 1, 50);
  station.Wake();
  ASSERT_TRUE(WaitFor([&] { return station.stats().published >= 50; }, 20s));
  EXPECT_EQ(station.Queued(), 50);
  EXPECT_FALSE(station.Drain(200ms));
  EXPECT_EQ(station.stats().acknowledged, 0u);
  broker.Signal(SIGCONT);
  ASSERT_TRUE(WaitFor([&] { return station.Queued() == 0; }, 30s));
  EXPECT_EQ(station.stats().acknowledged, 50u);
}

// Head office is not there at first: the broker acknowledges every row and
// drops them, for nobody subscribed. The rows stay; receipts that are not
// head office's for this station change nothing; once head office is there,
// the rows go again and leave on its receipts.
TEST(Publisher, ARowStaysUntilItsReceiptAndGoesAgainWhileNoneComes) {
  TempDir dir;
  TestBroker broker(dir.path());
  const std::string journal = dir / "journal.db";
  std::atomic<int> refused = 0;
  OutboxLink station(
      journal,
      {.broker = Local(broker.port(), "station-s1"), .station = "s1", .receiptTimeout = 300ms},
      {.connected = nullptr,
       .disconnected = nullptr,
       .refusedReceipt = [&](const std::string&, const std::string&) { ++refused; },
       .received = nullptr});
  station.Start();
  ASSERT_TRUE(WaitFor([&] { return station.Ready(); }, 20s));
  EnqueueSales(journal, "s1", 1, 20);
  station.Wake();
  ASSERT_TRUE(WaitFor([&] { return station.stats().acknowledged >= 20; }, 20s));
  EXPECT_TRUE(station.Drain(5s));  // the broker has them all; that is all a stop waits for
  EXPECT_EQ(station.Queued(), 20);

  Inbox forger(Local(broker.port(), "forger"), {});
  ASSERT_TRUE(forger.WaitConnected());
  const auto all = [](const std::string& s) {
    return Encode(Receipt{s, {{1, 1000}}, Clock::now()});
  };
  for (const auto& [topic, payload] : std::vector<std::pair<std::string, std::string>>{
           {"dartline/s2/receipts", all("s2")},  // another station's topic: never seen
           {"dartline/s1/receipts", all("s2")},  // names another station
           {"dartline/s1/receipts",              // a range backwards
            R"({"station":"s1","seqs":[[20,1]],"at":"2026-12-18T10:00:00Z"})"},
       })
    ASSERT_TRUE(forger.client.Publish(topic, payload));
  ASSERT_TRUE(WaitFor([&] { return refused == 2; }, 20s)) << refused;
  EXPECT_EQ(station.Queued(), 20);
  EXPECT_EQ(station.stats().removed, 0u);

  collect::MergedJournal journalAtOffice(dir / "office.db");
  collect::Collector office(journalAtOffice, Local(broker.port(), "office"),
                            [](const std::string&) {});
  office.Start();
  ASSERT_TRUE(WaitFor([&] { return station.Queued() == 0; }, 30s)) << station.Queued();
  EXPECT_EQ(journalAtOffice.CountSales(), 20);
  EXPECT_GE(station.stats().resent, 20u);
  // The count follows the delete's commit, which Queued already sees.
  WaitFor([&] { return station.stats().removed >= 20; }, 5s);
  EXPECT_EQ(station.stats().removed, 20u);
  office.Stop();
}

}  // namespace
}  // namespace dartline::uplink::testing
