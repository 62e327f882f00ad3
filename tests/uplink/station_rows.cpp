#include "station_rows.hpp"

#include "store/transaction.hpp"
#include "uplink/messages.hpp"
#include "uplink/outbox.hpp"
#include "uplink/topics.hpp"

namespace dartline::uplink::testing {
namespace {

template <typename Build>
void Enqueue(const std::string& journal, const std::string& topic, int from, int count,
             Build build) {
  store::Connection db(journal, UplinkConnection());
  CreateOutboxTable(db);
  OutboxWriter writer(db);
  store::Transaction t(db);
  for (int i = from; i < from + count; ++i)
    writer.Enqueue(topic, [&](std::int64_t seq) { return build(seq, i); });
  t.Commit();
}

}  // namespace

void EnqueueRows(const std::string& journal, int from, int count) {
  Enqueue(journal, "dartline/s1/sales", from, count,
          [](std::int64_t seq, int i) { return std::to_string(seq) + ":" + std::to_string(i); });
}

void EnqueueSales(const std::string& journal, const std::string& station, int from, int count) {
  SaleMessage s;
  s.station = station;
  s.grade = "95";
  s.outcome = "completed";
  s.nozzle = 1;
  s.price = 165;
  s.volume = 2500;
  s.amount = 4125;
  Enqueue(journal, StationTopic(station, kSales), from, count, [&](std::int64_t seq, int i) {
    s.seq = seq;
    s.sale = i;
    s.pump = 1 + i % 8;
    s.totalBefore = 2500 * std::int64_t{i - 1};
    s.totalAfter = 2500 * std::int64_t{i};
    s.requestedAt = s.finishedAt = Clock::now();
    return Encode(s);
  });
}

}  // namespace dartline::uplink::testing
