// The forecourt service on pseudo-terminals: `dartline serve` with a station
// file whose lines are pty pairs, against simulated pumps in this process
// that write every byte when it would arrive on a 9600 baud line
// (PacedPumps). It measures, after a warm-up, how much of each line's wire
// the service keeps busy (11 bit times for every character both ways plus
// the pumps' answer time before every answer, over the time measured) and the
// service's CPU time and memory, from /proc. No figure is judged; the run
// fails only when a line was never answered. Linux only.
#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "paced_pumps.hpp"
#include "temp_dir.hpp"

namespace dartline::bench {
namespace {

using Seconds = std::chrono::duration<double>;
using SteadyClock = std::chrono::steady_clock;

struct Settings {
  int lines = 8;
  int pumps = 4;
  double warmup = 3;
  double seconds = 10;
  int answerMs = 3;
  std::string dartline;
};

// CPU time (user + system, every thread) of a process, from /proc.
Seconds ProcessCpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) throw std::runtime_error("no /proc stat for the service");
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  // Fields from the state (3rd) on: utime is the 14th, stime the 15th.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return Seconds(static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK)));
}

// A line of /proc/PID/status, such as VmRSS or VmHWM, in KiB.
long StatusKiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string text; std::getline(in, text);) {
    if (text.rfind(key + ":", 0) == 0) return std::stol(text.substr(key.size() + 1));
  }
  return -1;
}

std::string StationFile(const Settings& s, const std::vector<std::unique_ptr<PacedPumps>>& lines) {
  std::string toml = "[[grade]]\nname = \"95\"\nprice = 1.65\n\n";
  for (int l = 1; l <= s.lines; ++l) {
    toml += fmt::format("[[line]]\nnumber = {}\ndevice = \"{}\"\n\n", l,
                        lines.at(static_cast<std::size_t>(l - 1))->Device());
  }
  int id = 0;
  for (int l = 1; l <= s.lines; ++l) {
    for (int p = 1; p <= s.pumps; ++p) {
      toml += fmt::format("[[pump]]\nid = {}\nline = {}\naddress = {}\nnozzles = [\"95\"]\n\n",
                          ++id, l, p);
    }
  }
  return toml;
}

int Run(const Settings& s) {
  const TempDir temp;
  sim::PumpSettings pump;
  pump.responseDelay = std::chrono::milliseconds(s.answerMs);
  std::vector<std::unique_ptr<PacedPumps>> lines;
  for (int l = 0; l < s.lines; ++l) lines.push_back(std::make_unique<PacedPumps>(s.pumps, pump));
  const std::string config = temp.path + "/station.toml";
  std::ofstream(config) << StationFile(s, lines);
  for (auto& l : lines) l->Start();

  fmt::print(
      "dartline serve: {} lines of {} pumps on pseudo-terminals, pumps paced at 9600 baud "
      "8O1, answer time {} ms; {:.0f} s warm-up, {:.0f} s measured\n",
      s.lines, s.pumps, s.answerMs, s.warmup, s.seconds);
  ChildProcess serve(
      {s.dartline, "serve", "--config", config, "--journal", temp.path + "/journal.db",
       "--log-level", "warning", "--listen", "127.0.0.1:0"},
      temp.path + "/serve.log");
  std::this_thread::sleep_for(Seconds(s.warmup));
  if (!serve.Running()) throw std::runtime_error("dartline serve ended early");

  std::vector<Traffic> before;
  for (auto& l : lines) before.push_back(l->Totals());
  const Seconds cpuBefore = ProcessCpu(serve.Pid());
  const auto start = SteadyClock::now();
  std::this_thread::sleep_for(Seconds(s.seconds));
  const Seconds cpu = ProcessCpu(serve.Pid()) - cpuBefore;
  const Seconds elapsed = SteadyClock::now() - start;
  const long rss = StatusKiB(serve.Pid(), "VmRSS");
  const long peak = StatusKiB(serve.Pid(), "VmHWM");
  serve.Stop();
  for (auto& l : lines) l->Stop();

  double lowest = 1e9;
  double sum = 0;
  std::uint64_t exchanges = 0;
  bool silent = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Traffic now = lines[i]->Totals();
    const auto in = static_cast<double>(now.bytesIn - before[i].bytesIn);
    const auto out = static_cast<double>(now.bytesOut - before[i].bytesOut);
    const auto answers = static_cast<double>(now.answers - before[i].answers);
    const double wire = (in + out) * kBitsPerCharacter / kBaud + answers * s.answerMs / 1000.0;
    const double ratio = wire / elapsed.count();
    lowest = std::min(lowest, ratio);
    sum += ratio;
    exchanges += now.answers - before[i].answers;
    silent = silent || now.answers == before[i].answers;
    fmt::print(
        "  line {}  {:6.0f} bytes in, {:6.0f} out, {:5.0f} answers: wire busy {:.3f} of the "
        "time\n",
        i + 1, in, out, answers, ratio);
  }
  fmt::print("  lines                wire busy {:.3f} lowest, {:.3f} mean\n", lowest,
             sum / static_cast<double>(lines.size()));
  fmt::print("  answers              {:.1f}/s over all lines\n",
             static_cast<double>(exchanges) / elapsed.count());
  fmt::print(
      "  service CPU          {:.2f} % of one core ({:.3f} s in {:.3f} s; {:.1f} us an "
      "answered exchange)\n",
      cpu / elapsed * 100, cpu.count(), elapsed.count(),
      cpu.count() * 1e6 / static_cast<double>(std::max<std::uint64_t>(exchanges, 1)));
  fmt::print("  service memory       {} KiB resident, {} KiB at most\n", rss, peak);
  std::ifstream log(temp.path + "/serve.log");
  int shown = 0;
  for (std::string text; std::getline(log, text) && shown < 10; ++shown)
    fmt::print("  serve said           {}\n", text);
  if (silent) fmt::print(stderr, "serve bench: a line was never answered while measured\n");
  return silent ? 1 : 0;
}

}  // namespace
}  // namespace dartline::bench

int main(int argc, char** argv) {
  dartline::bench::Settings s;
  CLI::App app("dartline serve against paced pumps on pseudo-terminals");
  app.add_option("--dartline", s.dartline, "the dartline command")->required();
  app.add_option("--lines", s.lines, "lines, each a pty pair")->check(CLI::Range(1, 32));
  app.add_option("--pumps", s.pumps, "pumps on each line")->check(CLI::Range(1, 32));
  app.add_option("--warmup", s.warmup, "seconds before measuring")->check(CLI::Range(0.0, 60.0));
  app.add_option("--seconds", s.seconds, "seconds measured")->check(CLI::Range(0.5, 300.0));
  CLI11_PARSE(app, argc, argv);
  try {
    return dartline::bench::Run(s);
  } catch (const std::exception& e) {
    fmt::print(stderr, "serve bench: {}\n", e.what());
    return 1;
  }
}
