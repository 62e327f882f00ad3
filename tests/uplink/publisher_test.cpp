// The outbox published through a real broker: in order, each row removed
// only once the broker acknowledged it, nothing lost across a broker restart.
#include <gtest/gtest.h>
#include <signal.h>

#include <set>

#include "broker.hpp"
#include "mqtt_support.hpp"
#include "outbox.hpp"
#include "publisher.hpp"

namespace dartline::uplink::testing {
namespace {

using tools::testing::TempDir;
using tools::testing::WaitFor;

// Rows queued as the journal queues them: inside a transaction of its own.
void Enqueue(const std::string& journal, int from, int count) {
  Database db(journal);
  CreateOutboxTable(db.get());
  OutboxWriter writer(db.get());
  Transaction t(db.get());
  for (int i = from; i < from + count; ++i)
    writer.Enqueue("dartline/s1/sales",
                   [i](std::int64_t seq) { return std::to_string(seq) + ":" + std::to_string(i); });
  t.Commit();
}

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

TEST(Publisher, DrainsInOrderThroughABrokerRestartAndLeavesNothing) {
  TempDir dir;
  TestBroker broker(dir.path());
  const std::string journal = dir / "journal.db";
  Inbox office(Local(broker.port(), "office"), {"dartline/+/sales"});
  ASSERT_TRUE(office.WaitConnected());
  Enqueue(journal, 1, 600);
  OutboxLink station(journal, Local(broker.port(), "station-s1"));
  ASSERT_TRUE(office.WaitForSize(100));
  broker.Stop();
  Enqueue(journal, 601, 400);  // queued while the broker is away
  station.publisher.Wake();
  broker.Start();
  ASSERT_TRUE(WaitFor([&] { return station.store.Count() == 0; }, std::chrono::seconds(60)))
      << station.store.Count() << " rows left\n"
      << broker.Log();
  ASSERT_TRUE(WaitFor([&] { return FirstSeen(office.messages()).size() == 1000; },
                      std::chrono::seconds(30)))
      << FirstSeen(office.messages()).size();
  EXPECT_EQ(FirstSeen(office.messages()), Range(1, 1000));
}

TEST(Publisher, KeepsEveryRowTheBrokerDidNotAcknowledge) {
  TempDir dir;
  TestBroker broker(dir.path());
  const std::string journal = dir / "journal.db";
  OutboxLink station(journal, Local(broker.port(), "station-s1"));
  ASSERT_TRUE(WaitFor([&] { return station.client.Connected(); }, std::chrono::seconds(20)));
  // A broker that takes the bytes but answers nothing: no PUBACK.
  broker.Signal(SIGSTOP);
  Enqueue(journal, 1, 50);
  station.publisher.Wake();
  ASSERT_TRUE(
      WaitFor([&] { return station.publisher.stats().published >= 50; }, std::chrono::seconds(20)));
  EXPECT_EQ(station.store.Count(), 50);
  EXPECT_EQ(station.publisher.stats().acknowledged, 0u);
  broker.Signal(SIGCONT);
  ASSERT_TRUE(WaitFor([&] { return station.store.Count() == 0; }, std::chrono::seconds(30)));
  EXPECT_EQ(station.publisher.stats().acknowledged, 50u);
}

}  // namespace
}  // namespace dartline::uplink::testing
