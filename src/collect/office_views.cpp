/*
 * Turns rows of head office's journal into the three things the page serves: a JSON summary, a CSV
 * of the sales and Prometheus metrics. OfficeSummary gathers one JSON array from each helper,
 * while SalesCsv and OfficeMetrics build their text line by line. Nothing is kept between calls;
 * the caller passes in the store and the current time. Each query runs by itself without a
 * transaction here, so a message stored between two of them can show in one section and not in
 * another. Volumes, amounts and totalizer readings are integers in hundredths until they are
 * formatted.
 */
#include "office_views.hpp"

#include <fmt/format.h>

#include "dartline/text/hundredths.hpp"
#include "office_queries.hpp"

namespace dartline::collect {
namespace {

using nlohmann::json;
using uplink::Clock;
using text::FormatHundredths;

// Seconds from a stored time to now. Text that ParseTime cannot read counts as 0 seconds, so one
// bad row does not fail the whole view.
double Since(Clock::time_point now, const std::string& iso) {
  const auto t = uplink::ParseTime(iso);
  return t ? std::chrono::duration<double>(now - *t).count() : 0.0;
}

json Totals(Store& store) {
  json out = json::array();
  for (const auto& r : store.Query(queries::kSalesByGrade))
    out.push_back({{"station", r.Text(0)},
                   {"grade", r.Text(1)},
                   {"sales", r.Int(2)},
                   {"volume", FormatHundredths(r.Int(3))},
                   {"amount", FormatHundredths(r.Int(4))}});
  return out;
}

// The limit is worked out here and handed to the query as $1: at 12:00:00 with 15 minutes allowed
// it is 11:45:00, and a station last heard at 11:40:00 is listed with 1200 silent seconds.
json Silent(Store& store, Clock::time_point now, std::chrono::seconds after) {
  json out = json::array();
  // Times are kept as ISO 8601 UTC text of one width: text order is time order.
  const std::string since = uplink::FormatTime(now - after);
  for (const auto& r : store.Query(queries::kSilentSince, {since}))
    out.push_back({{"station", r.Text(0)},
                   {"last_heard", r.Text(1)},
                   {"silent_seconds", static_cast<std::int64_t>(Since(now, r.Text(1)))}});
  return out;
}

// Puts the rows of two queries into one array. Their columns differ, so "kind" tells a reader
// which fields to expect: "after_sale" and "before_sale" for a move between sales, "sale" and
// "volume" for one within a sale.
json Totalizers(Store& store) {
  json out = json::array();
  for (const auto& r : store.Query(queries::kTotalizerBetween))
    out.push_back({{"station", r.Text(0)},
                   {"pump", r.Int(1)},
                   {"nozzle", r.Int(2)},
                   {"after_sale", r.Int(3)},
                   {"before_sale", r.Int(4)},
                   {"moved", FormatHundredths(r.Int(5))},
                   {"kind", "without a sale"}});
  for (const auto& r : store.Query(queries::kTotalizerWithin))
    out.push_back({{"station", r.Text(0)},
                   {"pump", r.Int(1)},
                   {"nozzle", r.Int(2)},
                   {"sale", r.Int(3)},
                   {"moved", FormatHundredths(r.Int(4))},
                   {"volume", FormatHundredths(r.Int(5))},
                   {"kind", "within a sale, by another volume"}});
  return out;
}

json Conflicts(Store& store) {
  json out = json::array();
  for (const auto& r : store.Query(queries::kConflicts))
    out.push_back({{"station", r.Text(0)},
                   {"seq", r.Int(1)},
                   {"why", r.Text(2)},
                   {"received_at", r.Text(3)}});
  return out;
}

// Works in two passes: the first lists the orders with an empty "waiting" array each, the second
// adds the stations that still owe an answer. An order that everyone has answered therefore stays
// in the list with nobody waiting.
json Orders(Store& store) {
  json out = json::array();
  std::map<std::string, std::size_t> at;
  for (const auto& r : store.Query("SELECT order_id, station, sent_at FROM orders_sent"
                                   " ORDER BY sent_at, order_id")) {
    // Remembers the position, not a reference, because the array may move its elements as it
    // grows. The index is taken before push_back, so the first order gets 0.
    at[r.Text(0)] = out.size();
    out.push_back({{"order", r.Text(0)},
                   {"station", r.Text(1)},
                   {"sent_at", r.Text(2)},
                   {"waiting", json::array()}});
  }
  // A row whose order is not in the list built above is passed over.
  for (const auto& r : store.Query(queries::kUnansweredOrders))
    if (const auto it = at.find(r.Text(0)); it != at.end())
      out[it->second]["waiting"].push_back(r.Text(1));
  return out;
}

// A CSV cell: quoted when it holds a separator, a quote or a line end; a
// leading = + - @ tab or CR is defused with ' so no spreadsheet runs it.
std::string Cell(std::string text) {
  // Done before the quoting below, so that the apostrophe ends up inside the quotes: =A1,B1
  // becomes "'=A1,B1".
  if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos)
    text.insert(text.begin(), '\'');
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (const char c : text) {
    // A quote inside a quoted cell is doubled: a"b is written as "a""b".
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string Figure(const std::optional<std::int64_t>& v) {
  return v ? FormatHundredths(*v) : "";
}

}  // namespace

// silentAfter goes into the answer as well, so that a reader can tell which limit the "silent"
// list was made with.
json OfficeSummary(Store& store, Clock::time_point now, std::chrono::seconds silentAfter) {
  return {{"at", uplink::FormatTime(now)},   {"silent_after_seconds", silentAfter.count()},
          {"sales", Totals(store)},          {"silent", Silent(store, now, silentAfter)},
          {"totalizers", Totalizers(store)}, {"conflicts", Conflicts(store)},
          {"orders", Orders(store)}};
}

// The heading, the SELECT list and the format arguments below must keep the same order, since
// cells are read by column number. Text columns go through Cell; numbers are written bare. Lines
// end in CRLF, the last one too.
std::string SalesCsv(Store& store) {
  std::string out =
      "station,sale,pump,nozzle,grade,price,volume,amount,total_before,total_after,outcome,"
      "reason,requested_at,finished_at\r\n";
  for (const auto& r :
       store.Query("SELECT station, sale, pump, nozzle, grade, price, volume, amount, total_before,"
                   " total_after, outcome, reason, requested_at, finished_at FROM sales"
                   " ORDER BY station, sale")) {
    out +=
        fmt::format("{},{},{},{},{},{},{},{},{},{},{},{},{},{}\r\n", Cell(r.Text(0)), r.Int(1),
                    r.Int(2), r.Int(3), Cell(r.Text(4)), FormatHundredths(r.Int(5)), FormatHundredths(r.Int(6)),
                    FormatHundredths(r.Int(7)), Figure(r.MaybeInt(8)), Figure(r.MaybeInt(9)),
                    Cell(r.Text(10)), Cell(r.Text(11)), Cell(r.Text(12)), Cell(r.Text(13)));
  }
  return out;
}

// The message and receipt counters and the rate come from the running collector through `t`, while
// the figures per station are read from the journal.
std::string OfficeMetrics(Store& store, const Throughput& t, Clock::time_point now) {
  const auto& s = t.stats;
  std::string out =
      "# HELP dartline_collect_messages_total Messages from the stations, by what became of "
      "them.\n# TYPE dartline_collect_messages_total counter\n";
  // The five results add up to the total from which the server works out its rate. Doubled braces
  // in the format string print as single ones.
  for (const auto& [result, n] :
       {std::pair{"stored", s.stored}, std::pair{"repeat", s.repeated},
        std::pair{"kept_aside", s.conflicts}, std::pair{"refused", s.refused},
        std::pair{"not_stored", s.unstored}})
    out += fmt::format("dartline_collect_messages_total{{result=\"{}\"}} {}\n", result, n);
  out += fmt::format(
      "# HELP dartline_collect_receipts_total Receipt messages the broker took.\n"
      "# TYPE dartline_collect_receipts_total counter\ndartline_collect_receipts_total {}\n"
      "# HELP dartline_collect_messages_per_second Messages handled per second, lately.\n"
      "# TYPE dartline_collect_messages_per_second gauge\n"
      "dartline_collect_messages_per_second {:.2f}\n",
      s.receipts, t.messagesPerSecond);
  // The last sale of each station: when it ended there and reached head office.
  const auto rows = store.Query(
      "SELECT s.station, s.finished_at, r.received_at FROM sales s"
      " JOIN received r ON r.station = s.station AND r.seq = s.seq"
      " JOIN (SELECT station, max(seq) AS seq FROM sales GROUP BY station) l"
      " ON l.station = s.station AND l.seq = s.seq ORDER BY s.station");
  out +=
      "# HELP dartline_collect_station_lag_seconds From the end of a station's last sale to "
      "head office's journal.\n# TYPE dartline_collect_station_lag_seconds gauge\n";
  for (const auto& r : rows) {
    // `now` cancels out, leaving received_at minus finished_at. For a sale finished at 12:00:00,
    // received at 12:00:03 and read at 12:01:00 this is 60 - 57 = 3 seconds.
    const double lag = Since(now, r.Text(1)) - Since(now, r.Text(2));
    out += fmt::format("dartline_collect_station_lag_seconds{{station=\"{}\"}} {:.3f}\n", r.Text(0),
                       lag);
  }
  out +=
      "# HELP dartline_collect_station_outbox_age_seconds Since the end of the last sale head "
      "office holds from a station: any sale still in its outbox is younger.\n"
      "# TYPE dartline_collect_station_outbox_age_seconds gauge\n";
  // Grows with the clock until a newer sale arrives, even when nothing waits at the station: ten
  // minutes after the end of the last sale it reads 600.000.
  for (const auto& r : rows)
    out += fmt::format("dartline_collect_station_outbox_age_seconds{{station=\"{}\"}} {:.3f}\n",
                       r.Text(0), Since(now, r.Text(1)));
  return out;
}

}  // namespace dartline::collect
