/*
 * Builds the plain text report on head office's merged journal from its SQLite database. Report
 * calls one function per topic, and each appends its part to the same string, so the order of the
 * calls is the order on paper. Gaps, orders and conflicts share Section, which prints a heading,
 * then a line per row or "none"; sales and totalizers write their own layout. Nothing here changes
 * the database. Columns are read by number, so a change to a SELECT list must be followed in the
 * code that reads it.
 */
#include "report.hpp"

#include <fmt/format.h>

#include <functional>
#include <string_view>

#include "dartline/text/hundredths.hpp"

namespace dartline::collect {
namespace {

using uplink::Statement;

std::string Hundredths(std::int64_t v) {
  return text::FormatHundredths(v);
}

// The heading and the rows use the same column widths. These are minimum widths: a longer station
// name is printed in full and pushes its row to the right. An empty journal leaves the heading
// alone.
void Totals(sqlite3* db, std::string& out) {
  out += fmt::format("{:<16} {:<10} {:>7} {:>12} {:>12}\n", "STATION", "GRADE", "SALES", "VOLUME",
                     "AMOUNT");
  Statement q(db,
              "SELECT station, grade, count(*), sum(volume), sum(amount) FROM sales"
              " GROUP BY station, grade ORDER BY station, grade");
  while (q.Step())
    out += fmt::format("{:<16} {:<10} {:>7} {:>12} {:>12}\n", q.Text(0), q.Text(1), q.Int(2),
                       Hundredths(q.Int(3)), Hundredths(q.Int(4)));
}

// Makes two checks under one heading. `found` counts the rows of both, so "none" appears only if
// neither check finds a thing.
void Totalizers(sqlite3* db, std::string& out) {
  out += "\nTotalizers that disagree with the sales\n";
  std::size_t found = 0;
  // Within a sale: the nozzle's counter moved by another volume than the sale's.
  Statement within(db,
                   "SELECT station, pump, nozzle, sale, total_after - total_before, volume"
                   " FROM sales WHERE total_before IS NOT NULL AND total_after IS NOT NULL"
                   " AND total_after - total_before <> volume ORDER BY station, sale");
  while (within.Step()) {
    ++found;
    out += fmt::format("{} pump {} nozzle {} sale {}: totalizer moved {}, the sale says {}\n",
                       within.Text(0), within.Int(1), within.Int(2), within.Int(3),
                       Hundredths(within.Int(4)), Hundredths(within.Int(5)));
  }
  // Between two sales of one nozzle: fuel that no sale accounts for.
  Statement between(db,
                    "SELECT station, pump, nozzle, previous, sale, total_before - previous_after"
                    " FROM (SELECT station, pump, nozzle, sale, total_before,"
                    "  lag(sale) OVER w AS previous, lag(total_after) OVER w AS previous_after"
                    "  FROM sales WHERE total_before IS NOT NULL AND total_after IS NOT NULL"
                    "  WINDOW w AS (PARTITION BY station, pump, nozzle ORDER BY sale))"
                    " WHERE previous IS NOT NULL AND total_before <> previous_after"
                    " ORDER BY station, sale");
  while (between.Step()) {
    ++found;
    out += fmt::format(
        "{} pump {} nozzle {} between sales {} and {}: totalizer moved {} without a sale\n",
        between.Text(0), between.Int(1), between.Int(2), between.Int(3), between.Int(4),
        Hundredths(between.Int(5)));
  }
  if (!found) out += "none\n";
}

// A heading, then a line per row of `sql`, or "none"; the rows found.
std::size_t Section(sqlite3* db, std::string& out, std::string_view heading, const char* sql,
                    const std::function<std::string(const Statement&)>& line) {
  out.append("\n").append(heading).append("\n");
  Statement q(db, sql);
  std::size_t found = 0;
  // `line` is called once per row and should only read the current one, since the loop does the
  // stepping.
  for (; q.Step(); ++found) out += line(q);
  if (!found) out += "none\n";
  return found;
}

// Compares each number with the one received before it from the same station. After 3, 4 and 8 the
// row for 8 has 4 as its previous number and reports 5 to 7; after 4 and 6 it reports just 5.
// Numbers missing before the first one received or after the last one are not seen, as no pair
// encloses them.
void Gaps(sqlite3* db, std::string& out) {
  Section(db, out, "Messages not received (gaps in a station's sequence)",
          "SELECT station, previous + 1, seq - 1 FROM"
          " (SELECT station, seq, lag(seq) OVER (PARTITION BY station ORDER BY seq) AS previous"
          "  FROM received) WHERE previous IS NOT NULL AND seq > previous + 1"
          " ORDER BY station, seq",
          [](const Statement& q) {
            const auto from = q.Int(1), to = q.Int(2);
            return from == to ? fmt::format("{}: {}\n", q.Text(0), from)
                              : fmt::format("{}: {} to {}\n", q.Text(0), from, to);
          });
}

// DISTINCT names a pump once even if it has several rows for the same order. The inner ORDER BY
// sorts the pumps before group_concat joins them, because the aggregate is given no order of its
// own.
void OrdersTaken(sqlite3* db, std::string& out) {
  Section(db, out, "Price orders taken, by the pumps of each station",
          "SELECT order_id, station, group_concat(pump, ', ') FROM"
          " (SELECT DISTINCT order_id, station, pump FROM price_takes WHERE order_id <> ''"
          "  ORDER BY order_id, station, pump)"
          " GROUP BY order_id, station ORDER BY order_id, station",
          [](const Statement& q) {
            return fmt::format("{} {}: pumps {}\n", q.Text(0), q.Text(1), q.Text(2));
          });
}

// Pairs each order with the stations it concerns and keeps those with neither a take nor a
// refusal. One take by any pump counts as the station's answer. If an order concerns A and B and
// only A took it, the line names B; once B answers too, no row is left and the order disappears
// from the list. UNION keeps a station found in both tables from being named twice.
void OrdersUnanswered(sqlite3* db, std::string& out) {
  // The stations head office has heard from, and the one an order was for.
  Section(db, out, "Price orders that a station has neither taken nor refused yet",
          "SELECT o.order_id, group_concat(s.station, ', ') FROM orders_sent o"
          " JOIN (SELECT DISTINCT station FROM received UNION"
          "  SELECT station FROM orders_sent WHERE station <> '') s"
          " ON o.station = '' OR o.station = s.station"
          " WHERE NOT EXISTS (SELECT 1 FROM price_takes t"
          "  WHERE t.station = s.station AND t.order_id = o.order_id)"
          " AND NOT EXISTS (SELECT 1 FROM price_refusals r"
          "  WHERE r.station = s.station AND r.order_id = o.order_id)"
          " GROUP BY o.order_id ORDER BY o.order_id",
          [](const Statement& q) { return fmt::format("{}: {}\n", q.Text(0), q.Text(1)); });
}

// The closing hint depends on the row count that Section returns, so it is printed only below
// actual conflicts.
void Conflicts(sqlite3* db, std::string& out) {
  if (Section(db, out, "Messages kept aside (a number head office holds, with other content)",
              "SELECT station, seq, why, received_at FROM conflicts"
              " ORDER BY station, seq, received_at",
              [](const Statement& q) {
                return fmt::format("{} number {}: {}, {}\n", q.Text(0), q.Int(1), q.Text(2),
                                   q.Text(3));
              }))
    out += "Was a station's journal replaced or restored? The messages are in `conflicts`.\n";
}

}  // namespace

// Totals comes first because it alone starts without a blank line; the other parts each put one
// before their heading.
std::string Report(MergedJournal& journal) {
  std::string out;
  Totals(journal.db(), out);
  Totalizers(journal.db(), out);
  Gaps(journal.db(), out);
  OrdersTaken(journal.db(), out);
  OrdersUnanswered(journal.db(), out);
  Conflicts(journal.db(), out);
  return out;
}

}  // namespace dartline::collect
