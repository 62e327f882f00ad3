/*
 * Runs child processes with fork and execv and follows them by polling. Running does the reaping:
 * it calls waitpid without blocking and stores the exit status, which Wait, Signal and the
 * destructor then rely on. RunDartline runs a command to its end, while LinkedPtys hands back a
 * helper that lives as long as the returned object.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace dartline::support {

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

Process::Process(std::vector<std::string> argv, std::string out, std::string err) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // The argument array is ready before the fork, so the child only opens files, redirects and
  // executes. execv does not search PATH: argv[0] must be a path.
  pid_ = ::fork();
  if (pid_ == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || o < 0 || e < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
}

Process::~Process() {
  if (Running()) {
    Signal(SIGKILL);
    Wait(std::chrono::seconds(5));
  }
}

bool Process::Running() {
  if (pid_ <= 0 || status_) return false;
  int st = 0;
  const pid_t r = ::waitpid(pid_, &st, WNOHANG);
  // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
  if (r == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return !status_;
}

std::optional<int> Process::Wait(std::chrono::milliseconds limit) {
  if (!WaitFor([&] { return !Running(); }, limit)) {
    // The second wait reaps the killed child, so it does not stay a zombie.
    Signal(SIGKILL);
    WaitFor([&] { return !Running(); }, std::chrono::seconds(5));
    return std::nullopt;
  }
  return status_;
}

void Process::Signal(int signal) {
  // Once reaped, the pid may belong to another process, and kill with -1 (a failed fork) would
  // signal every process it may.
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

RunResult RunDartline(const std::string& dir, std::vector<std::string> args,
                      std::chrono::milliseconds limit) {
  args.insert(args.begin(), DARTLINE_CLI_PATH);
  const std::string out = dir + "/run.out", err = dir + "/run.err";
  RunResult run;
  {
    Process p(std::move(args), out, err);
    // A timeout becomes -1, which no exit status or signal gives.
    run.status = p.Wait(limit).value_or(-1);
  }
  run.out = ReadFile(out);
  run.err = ReadFile(err);
  return run;
}

std::unique_ptr<Process> LinkedPtys(const std::string& a, const std::string& b,
                                    const std::string& dir) {
  const std::string err = dir + "/socat.err";
  auto socat = std::make_unique<Process>(
      std::vector<std::string>{DARTLINE_SOCAT_PATH, "pty,raw,echo=0,link=" + a,
                               "pty,raw,echo=0,link=" + b},
      dir + "/socat.out", err);
  if (!WaitFor([&] { return std::filesystem::exists(a) && std::filesystem::exists(b); },
               std::chrono::seconds(5))) {
    ADD_FAILURE() << "socat did not link the ports (is it installed? scripts/deps.sh): "
                  << ReadFile(err);
    // Returning drops the unique_ptr, which kills socat if it still runs.
    return nullptr;
  }
  return socat;
}

}  // namespace dartline::support
