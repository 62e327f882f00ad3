// The forecourt service at scale, in one process: Station with 1 to 32
// simulated lines of up to 32 pumps each (a thread per line, one driver
// object), for a measured time after a warm-up. Reported for each size:
// exchanges per second over all lines, CPU time of the process as a share of
// one core, and the process's resident memory while they run (sizes in
// increasing order, in one process). In real time every line runs at its wire's
// speed (the embedded forecourt's pacing); with --virtual the simulated lines
// run on their own clocks as fast as the CPU allows, which shows what the
// service can do rather than what the wire lets it. No customers come: every
// pump is idle and polled in turn. Measuring starts once every pump has taken
// its prices (the service programs a pump in a few exchanges, about 0.15 s a
// pump of wall time when the lines share the cores), and then a settling
// time more, so that start-up is not what is measured. --short runs a small
// forecourt briefly, to show the bench still works. Nothing is asserted; the
// figures are printed.
#include <fmt/format.h>
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dartline/sale/pump_reports.hpp"
#include "service/config.hpp"
#include "service/journal.hpp"
#include "service/log.hpp"
#include "service/station.hpp"

namespace dartline::bench {
namespace {

using Seconds = std::chrono::duration<double>;
using SteadyClock = std::chrono::steady_clock;

struct Settings {
  std::vector<int> lines{1, 2, 4, 8, 16, 32};
  int pumps = 32;
  double warmup = 1;  // after every pump is programmed
  double seconds = 5;
  bool virtualTime = false;
};

// Every pump answers and has its prices.
bool AllProgrammed(const service::Station& station) {
  for (const auto& p : station.Pumps())
    if (!p.online || p.pumpState == sale::kStateNone || p.pumpState == sale::kStateNotProgrammed)
      return false;
  return true;
}

Seconds ProcessCpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return Seconds(tv(u.ru_utime) + tv(u.ru_stime));
}

long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string text; std::getline(in, text);) {
    if (text.rfind("VmRSS:", 0) == 0) return std::stol(text.substr(6));
  }
  return -1;
}

service::StationConfig Forecourt(int lines, int pumps) {
  service::StationConfig c;
  c.grades = {{"95", 165}};
  int id = 1;
  for (int l = 1; l <= lines; ++l) {
    service::LineConfig line;
    line.number = l;
    line.customers = false;
    c.lines.push_back(line);
    for (int a = 1; a <= pumps; ++a) {
      service::PumpConfig p;
      p.id = id++;
      p.line = l;
      p.address = a;
      p.grades = {"95"};
      c.pumps.push_back(p);
    }
  }
  return c;
}

// False when the lines made no exchange at all while measured.
bool Measure(int lines, const Settings& s, const std::filesystem::path& dir) {
  bool moved = false;
  const std::filesystem::path journalPath = dir / fmt::format("journal-{}.db", lines);
  std::FILE* quiet = std::fopen("/dev/null", "w");
  service::Log log(service::LogLevel::Error, quiet);
  {
    service::Journal journal(journalPath);
    service::StationOptions options;
    options.virtualTime = s.virtualTime;
    service::Station station(Forecourt(lines, s.pumps), journal, log, options);
    station.Start();
    // Bounded: a pump that never takes its prices is measured as it is.
    const auto started = SteadyClock::now();
    const Seconds programmedWithin(10 + 0.15 * s.pumps * lines);
    while (!AllProgrammed(station) && SteadyClock::now() - started < programmedWithin)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const Seconds programming = SteadyClock::now() - started;
    std::this_thread::sleep_for(Seconds(s.warmup));

    auto exchanges = [&] {
      std::uint64_t n = 0;
      for (int l = 1; l <= lines; ++l) n += station.Counters().Of(l).exchanges;
      return n;
    };
    const std::uint64_t before = exchanges();
    const Seconds cpuBefore = ProcessCpu();
    const auto start = SteadyClock::now();
    std::this_thread::sleep_for(Seconds(s.seconds));
    const std::uint64_t done = exchanges() - before;
    const Seconds cpu = ProcessCpu() - cpuBefore;
    const Seconds elapsed = SteadyClock::now() - start;
    const long rss = ResidentKiB();
    double cycle = 0;
    for (int l = 1; l <= lines; ++l) cycle += station.Counters().CycleMs(l);
    station.Shutdown();

    moved = done != 0;
    const double perSecond = static_cast<double>(done) / elapsed.count();
    fmt::print(
        "| {:>2} | {:>4} | {:>9.0f} | {:>7.0f} | {:>8.1f} % | {:>6.2f} | {:>7.0f} | {:>6.1f} | "
        "{:>5.1f} |\n",
        lines, lines * s.pumps, perSecond, perSecond / lines, cpu / elapsed * 100,
        cpu.count() * 1e6 / static_cast<double>(std::max<std::uint64_t>(done, 1)), cycle / lines,
        static_cast<double>(rss) / 1024, programming.count());
  }
  std::fclose(quiet);
  std::error_code ignored;
  for (const char* suffix : {"", "-wal", "-shm"})
    std::filesystem::remove(journalPath.string() + suffix, ignored);
  return moved;
}

}  // namespace
}  // namespace dartline::bench

int main(int argc, char** argv) {
  dartline::bench::Settings s;
  CLI::App app("The forecourt service with many simulated lines in one process");
  app.add_option("--lines", s.lines, "line counts to measure, e.g. 1 8 32")
      ->check(CLI::Range(1, 32));
  app.add_option("--pumps", s.pumps, "pumps on each line")->check(CLI::Range(1, 32));
  app.add_option("--warmup", s.warmup, "seconds before measuring, once every pump is programmed")
      ->check(CLI::Range(0.0, 60.0));
  app.add_option("--seconds", s.seconds, "seconds measured")->check(CLI::Range(0.2, 300.0));
  app.add_flag("--virtual", s.virtualTime, "simulated lines as fast as they go, not in real time");
  bool brief = false;
  app.add_flag("--short", brief, "1 and 2 lines of 4 pumps, briefly: that the bench still runs");
  CLI11_PARSE(app, argc, argv);
  if (brief) {
    s.lines = {1, 2};
    s.pumps = 4;
    s.warmup = 0.2;
    s.seconds = 0.5;
  }
  try {
    const auto dir = std::filesystem::temp_directory_path() /
                     fmt::format("dartline-scale-{}", static_cast<long>(::getpid()));
    std::filesystem::create_directories(dir);
    fmt::print("{} pumps a line, {}, {:.1f} s measured {:.1f} s after every pump was programmed\n",
               s.pumps,
               s.virtualTime ? "virtual time (as fast as it goes)" : "real time (wire speed)",
               s.seconds, s.warmup);
    fmt::print(
        "| lines | pumps | exchanges/s | per line | CPU of one core | us/exchange | "
        "cycle ms | resident MiB | programmed in s |\n|---|---|---|---|---|---|---|---|---|\n");
    bool moved = true;
    for (int lines : s.lines) moved = dartline::bench::Measure(lines, s, dir) && moved;
    std::filesystem::remove_all(dir);
    if (!moved) {
      fmt::print(stderr, "forecourt scale: a run made no exchange\n");
      return 1;
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "forecourt scale: {}\n", e.what());
    return 1;
  }
  return 0;
}
