// A busy station's day on the virtual clock (tests/service/busy_day.hpp), at
// length: 24 hours of 8 lines, or --short for an hour, at most 60 s (CI).
// Prints what it did and any nozzle whose totalizers disagree with its
// sales; exit 1 then.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <filesystem>

#include "busy_day.hpp"

int main(int argc, char** argv) {
  CLI::App app{"a busy station's day, reconciled to the litre"};
  double hours = 24;
  bool brief = false;
  std::uint64_t seed = 26;
  app.add_option("--hours", hours, "on the lines' clock")->capture_default_str();
  app.add_flag("--short", brief, "an hour, at most 60 s");
  app.add_option("--seed", seed)->capture_default_str();
  CLI11_PARSE(app, argc, argv);
  if (brief) hours = 1;
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("dartline-day-{}", seed);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto f = dartline::service::testing::RunBusyDay(
      {.span = std::chrono::seconds(static_cast<std::int64_t>(hours * 3600)),
       .wallLimit = brief ? std::chrono::seconds(60) : std::chrono::seconds(std::chrono::hours(2)),
       .seed = seed,
       .dir = dir});
  fmt::print(
      "{:.1f} h of the day in {:.0f} s: {} sales ({} recovered, {} from the POS), {:.2f} litres, "
      "{} stops, {} price changes, {} restarts ({} as crashes)\n",
      f.hours, f.seconds, f.sales, f.recovered, f.posSales, f.volume / 100.0, f.stops,
      f.priceChanges, f.restarts, f.crashes);
  for (const auto& p : f.problems) fmt::print("{}\n", p);
  std::filesystem::remove_all(dir);
  return f.problems.empty() ? 0 : 1;
}
