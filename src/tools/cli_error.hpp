// A failure the command reports as one line and an exit code.
#pragma once

#include <stdexcept>
#include <string>

namespace dartline::tools {

inline constexpr int kExitFailure = 1;  // the line, the device or the pump failed
inline constexpr int kExitUsage = 2;    // bad arguments or input

class CliError : public std::runtime_error {
 public:
  CliError(int exitCode, const std::string& message)
      : std::runtime_error(message), exitCode_(exitCode) {}
  int exitCode() const noexcept { return exitCode_; }

 private:
  int exitCode_;
};

}  // namespace dartline::tools
