// A day of a busy station on the virtual clock: 8 lines of two pumps, customers
// who drive up and fill, POS sales with presets, stops, price changes, line
// faults, and the service restarted at random moments, now as it stops, now
// as in a crash (its sales left to the next start). At the end every
// nozzle's totalizers have moved by the sum of its sales' volumes, and every
// sale has an outcome. The test runs it briefly, the benchmark for a day.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace dartline::service::testing {

struct BusyDay {
  std::chrono::seconds span{std::chrono::hours(24)};  // on the lines' clock
  // Ends the day early on a machine far too slow for it.
  std::chrono::seconds wallLimit{std::chrono::minutes(30)};
  // Between two restarts, on the lines' clock: the least and the most.
  std::chrono::minutes restartsFrom{15}, restartsTo{45};
  std::uint64_t seed = 1;
  std::filesystem::path dir;  // the journal's folder
};

struct DayFigures {
  double hours = 0;    // the slowest line's clock at the end
  double seconds = 0;  // wall time
  int sales = 0, recovered = 0, posSales = 0, stops = 0, priceChanges = 0;
  int restarts = 0, crashes = 0;
  std::int64_t volume = 0;            // hundredths, every sale's
  std::vector<std::string> problems;  // nozzles whose totals disagree, sales left open
};

DayFigures RunBusyDay(const BusyDay& day);

}  // namespace dartline::service::testing
