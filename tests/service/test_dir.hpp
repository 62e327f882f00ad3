// A fresh directory for the running test's files.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace dartline::service::testing {

// <tmp>/dartline-<what>-<pid>-<test>, empty.
inline std::filesystem::path FreshTestDir(const std::string& what) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("dartline-" + what + "-" + std::to_string(::getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(dir);
  return dir;
}

}  // namespace dartline::service::testing
