// The test station of the service and POS tests: pumps 11 and 12 at
// addresses 1 and 2 of one simulated line without customers of its own,
// each with 95 on nozzle 1 and diesel on nozzle 2; and a fresh directory for
// the running test's journal.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "service/config.hpp"

namespace dartline::service::testing {

inline StationConfig TwoPumps() {
  StationConfig c;
  c.grades = {{"95", 165}, {"diesel", 155}};
  LineConfig line;
  line.number = 1;
  line.customers = false;
  c.lines.push_back(line);
  for (int a = 1; a <= 2; ++a) {
    PumpConfig p;
    p.id = 10 + a;
    p.line = 1;
    p.address = a;
    p.grades = {"95", "diesel"};
    c.pumps.push_back(p);
  }
  return c;
}

// <tmp>/dartline-<what>-<pid>-<test>, empty.
inline std::filesystem::path FreshTestDir(const std::string& what) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("dartline-" + what + "-" + std::to_string(::getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(dir);
  return dir;
}

}  // namespace dartline::service::testing
