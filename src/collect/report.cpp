#include "report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <string_view>

#include "dartline/text/hundredths.hpp"
#include "office_queries.hpp"

namespace dartline::collect {
namespace {

std::string Hundredths(std::int64_t v) {
  return text::FormatHundredths(v);
}

void Totals(Store& db, std::string& out) {
  out += fmt::format("{:<16} {:<10} {:>7} {:>12} {:>12}\n", "STATION", "GRADE", "SALES", "VOLUME",
                     "AMOUNT");
  for (const auto& q : db.Query(queries::kSalesByGrade))
    out += fmt::format("{:<16} {:<10} {:>7} {:>12} {:>12}\n", q.Text(0), q.Text(1), q.Int(2),
                       Hundredths(q.Int(3)), Hundredths(q.Int(4)));
}

void Totalizers(Store& db, std::string& out) {
  out += "\nTotalizers that disagree with the sales\n";
  std::size_t found = 0;
  // Within a sale: the nozzle's counter moved by another volume than the sale's.
  for (const auto& within : db.Query(queries::kTotalizerWithin)) {
    ++found;
    out += fmt::format("{} pump {} nozzle {} sale {}: totalizer moved {}, the sale says {}\n",
                       within.Text(0), within.Int(1), within.Int(2), within.Int(3),
                       Hundredths(within.Int(4)), Hundredths(within.Int(5)));
  }
  // Between two sales of one nozzle: fuel that no sale accounts for.
  for (const auto& between : db.Query(queries::kTotalizerBetween)) {
    ++found;
    out += fmt::format(
        "{} pump {} nozzle {} between sales {} and {}: totalizer moved {} without a sale\n",
        between.Text(0), between.Int(1), between.Int(2), between.Int(3), between.Int(4),
        Hundredths(between.Int(5)));
  }
  if (!found) out += "none\n";
}

// A heading, then a line per row of `sql`, or "none"; the rows found.
std::size_t Section(std::string& out, std::string_view heading, const std::vector<Row>& rows,
                    const std::function<std::string(const Row&)>& line) {
  out.append("\n").append(heading).append("\n");
  for (const auto& q : rows) out += line(q);
  if (rows.empty()) out += "none\n";
  return rows.size();
}

// Rows whose leading `key` columns are equal, made one: their last column
// joined with ", " (rows come ordered by those columns).
std::vector<Row> Joined(std::vector<Row> rows, std::size_t key) {
  std::vector<Row> out;
  for (auto& r : rows) {
    const bool same = !out.empty() &&
                      std::equal(r.cells.begin(), r.cells.begin() + key, out.back().cells.begin());
    if (!same) {
      out.push_back(std::move(r));
      continue;
    }
    auto& last = out.back().cells.back();
    last = last.value_or("") + ", " + r.cells.back().value_or("");
  }
  return out;
}

void Gaps(Store& db, std::string& out) {
  Section(out, "Messages not received (gaps in a station's sequence)", db.Query(queries::kGaps),
          [](const Row& q) {
            const auto from = q.Int(1), to = q.Int(2);
            return from == to ? fmt::format("{}: {}\n", q.Text(0), from)
                              : fmt::format("{}: {} to {}\n", q.Text(0), from, to);
          });
}

void OrdersTaken(Store& db, std::string& out) {
  Section(out, "Price orders taken, by the pumps of each station",
          Joined(db.Query(queries::kOrdersTaken), 2), [](const Row& q) {
            return fmt::format("{} {}: pumps {}\n", q.Text(0), q.Text(1), q.Text(2));
          });
}

void OrdersUnanswered(Store& db, std::string& out) {
  Section(out, "Price orders that a station has neither taken nor refused yet",
          Joined(db.Query(queries::kUnansweredOrders), 1),
          [](const Row& q) { return fmt::format("{}: {}\n", q.Text(0), q.Text(1)); });
}

void Conflicts(Store& db, std::string& out) {
  if (Section(out, "Messages kept aside (a number head office holds, with other content)",
              db.Query(queries::kConflicts), [](const Row& q) {
                return fmt::format("{} number {}: {}, {}\n", q.Text(0), q.Int(1), q.Text(2),
                                   q.Text(3));
              }))
    out += "Was a station's journal replaced or restored? The messages are in `conflicts`.\n";
}

}  // namespace

std::string Report(MergedJournal& journal) {
  std::string out;
  auto& db = journal.store();
  Totals(db, out);
  Totalizers(db, out);
  Gaps(db, out);
  OrdersTaken(db, out);
  OrdersUnanswered(db, out);
  Conflicts(db, out);
  return out;
}

}  // namespace dartline::collect
