// ChildProcess: a program run beside a benchmark (socat, `dartline sim`),
// ended when the object ends: SIGTERM, then SIGKILL if it has not exited
// within a grace time. Its standard output and error go to a file.
//
// POSIX only.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <string>
#include <vector>

namespace dartline::bench {

class ChildProcess {
 public:
  // Starts `argv[0]` (searched in PATH) with its output into `outputFile`.
  // Throws std::runtime_error when it cannot be started.
  ChildProcess(const std::vector<std::string>& argv, const std::string& outputFile);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Running();
  pid_t Pid() const noexcept { return pid_; }
  // Ends it (if it still runs) and returns its exit status as waitpid gives it.
  int Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

 private:
  pid_t pid_ = -1;
  int status_ = 0;
};

}  // namespace dartline::bench
