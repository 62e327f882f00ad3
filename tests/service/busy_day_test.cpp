// A busy station's day, briefly: however it is restarted, its journal
// accounts for every litre its pumps' totalizers counted.
#include "busy_day.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "support/temp_dir.hpp"

namespace dartline::service::testing {
namespace {

TEST(BusyDay, EveryLitreTheTotalizersCountedIsInASaleAndEverySaleIsClosed) {
  const auto dir = support::FreshTestDir("busy-day");
  std::filesystem::create_directories(dir);
  // Its first hour, restarted every 10 to 20 minutes; the wall clock bounds
  // a machine that runs it far too slowly.
  const auto f = RunBusyDay({.span = std::chrono::hours(1),
                             .wallLimit = std::chrono::seconds(200),
                             .restartsFrom = std::chrono::minutes(10),
                             .restartsTo = std::chrono::minutes(20),
                             .seed = 26,
                             .dir = dir});
  for (const auto& p : f.problems) ADD_FAILURE() << p;
  EXPECT_GE(f.hours, 1.0);
  EXPECT_GT(f.sales, 50);
  EXPECT_GE(f.restarts, 2);
  EXPECT_GE(f.crashes, 1);
  std::printf(
      "%.1f h of the day in %.0f s: %d sales (%d recovered, %d from the POS), %.2f litres, "
      "%d stops, %d price changes, %d restarts (%d as crashes)\n",
      f.hours, f.seconds, f.sales, f.recovered, f.posSales, f.volume / 100.0, f.stops,
      f.priceChanges, f.restarts, f.crashes);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace dartline::service::testing
