// A directory of its own for a benchmark's pty links, station files and the
// children's logs, gone with the object however the run ends. POSIX only.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace dartline::bench {

struct TempDir {
  std::string path = (std::filesystem::temp_directory_path() / "dartline-bench-XXXXXX").string();
  TempDir() {
    if (::mkdtemp(path.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

}  // namespace dartline::bench
