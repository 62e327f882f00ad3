// Child processes for the command's tests: started with their output in
// files, waited for with a time limit, and never left behind (the destructor
// kills what still runs).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace dartline::support {

std::string ReadFile(const std::string& path);

class Process {
 public:
  // Runs argv[0] with its standard output and error in the given files and
  // standard input from /dev/null.
  Process(std::vector<std::string> argv, std::string out, std::string err);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The exit status, or nullopt (the child is then killed) when it did not
  // end within `limit`. A child ended by a signal gives 128 + the signal.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  void Signal(int signal);
  bool Running();

 private:
  int pid_ = -1;
  std::optional<int> status_;
};

// Waits until `pred` holds, up to `limit`.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A command run to its end: exit status and what it printed.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the dartline command with `args` in `dir`, killing it after `limit`
// (the status is then -1).
RunResult RunDartline(const std::string& dir, std::vector<std::string> args,
                      std::chrono::milliseconds limit = std::chrono::seconds(60));

// socat's linked pair of pseudo-terminals at `a` and `b`, its output in
// `dir`/socat.out and socat.err. Fails the test and gives nullptr when the
// links are not there within 5 s.
std::unique_ptr<Process> LinkedPtys(const std::string& a, const std::string& b,
                                    const std::string& dir);

}  // namespace dartline::support
