// The emergency stop of a whole forecourt: Station with 8 simulated lines of
// 4 pumps (by default), every pump filling, in real time (each line at its
// wire's speed: on a virtual clock the fillings run out before they are
// seen, and the figure would say nothing of a wire). Each round
// authorizes every pump, waits until all of them flow, and times the
// emergency stop from the call to its answer, which comes once the last pump
// is confirmed stopped by its own state. Printed: the fastest, the median and
// the slowest round, and how many pumps were confirmed. Nothing is asserted.
//   dartline_emergency_stop [--rounds N] [--lines L] [--pumps P]
// --short: one round, some seconds.
#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dartline/sim/customer.hpp"
#include "service/config.hpp"
#include "service/journal.hpp"
#include "service/log.hpp"
#include "service/station.hpp"

namespace dartline::bench {
namespace {

using Millis = std::chrono::duration<double, std::milli>;
using SteadyClock = std::chrono::steady_clock;

struct Settings {
  int lines = 8;
  int pumps = 4;
  int rounds = 10;
  bool quick = false;
};

service::StationConfig Forecourt(const Settings& s) {
  service::StationConfig c;
  c.grades = {{"95", 165}};
  int id = 1;
  for (int l = 1; l <= s.lines; ++l) {
    service::LineConfig line;
    line.number = l;
    line.customers = false;
    c.lines.push_back(line);
    for (int a = 1; a <= s.pumps; ++a) {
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

// Until every pump shows `state` (or `within` passes: false).
bool AwaitAll(const service::Station& station, service::FuelPoint state, Millis within) {
  const auto until = SteadyClock::now() + within;
  while (SteadyClock::now() < until) {
    const auto pumps = station.Pumps();
    if (std::all_of(pumps.begin(), pumps.end(),
                    [&](const service::PumpView& p) { return p.fuelPoint == state; }))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Closes each sale once it has ended (or `within` passes).
void CloseAll(service::Station& station, const std::vector<service::SaleId>& sales, Millis within) {
  const auto until = SteadyClock::now() + within;
  for (const auto id : sales)
    while (station.CloseSale(id).refusal == service::Refusal::Conflict &&
           SteadyClock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

int Run(const Settings& s, const std::filesystem::path& dir) {
  std::FILE* quiet = std::fopen("/dev/null", "w");
  service::Log log(service::LogLevel::Error, quiet);
  service::Journal journal(dir / "journal.db");
  service::StationOptions options;
  // Lifts the nozzle after each authorization and fills until stopped.
  options.customer = [](sim::SimulatedPump& pump,
                        const service::PumpConfig&) -> std::unique_ptr<sim::Customer> {
    return std::make_unique<sim::AutomaticCustomer>(pump, sim::AutomaticCustomerSettings{});
  };
  service::Station station(Forecourt(s), journal, log, options);
  station.Start();
  const int count = s.lines * s.pumps;
  std::vector<double> times;
  int confirmed = 0, asked = 0;
  for (int round = 0; round < s.rounds; ++round) {
    // Every pump idle (the last round's sales closed), then authorized and
    // flowing.
    if (!AwaitAll(station, service::FuelPoint::Idle, std::chrono::seconds(20)) &&
        !AwaitAll(station, service::FuelPoint::Calling, std::chrono::seconds(1))) {
      fmt::print(stderr, "emergency stop: round {}: the pumps did not come idle\n", round + 1);
      break;
    }
    std::vector<service::SaleId> sales;
    for (int id = 1; id <= count; ++id) {
      service::AuthorizeRequest r;
      r.nozzle = 1;
      r.idempotencyKey = fmt::format("r{}-p{}", round, id);
      const auto result = station.Authorize(id, r);
      if (result.refusal != service::Refusal::None)
        throw std::runtime_error(fmt::format("pump {}: {}", id, result.message));
      sales.push_back(result.sale);
    }
    if (!AwaitAll(station, service::FuelPoint::Fuelling, std::chrono::seconds(30))) {
      fmt::print(stderr, "emergency stop: round {}: not every pump flowed\n", round + 1);
      break;
    }
    const auto start = SteadyClock::now();
    const auto found = station.EmergencyStop();
    times.push_back(Millis(SteadyClock::now() - start).count());
    for (const auto& f : found) {
      ++asked;
      confirmed += f.confirmation == service::StopConfirmation::Stopped;
    }
    station.ReleaseEmergencyStop();
    // The sales end and are read out, and are closed as paid; their
    // customers hang up.
    CloseAll(station, sales, std::chrono::seconds(20));
    AwaitAll(station, service::FuelPoint::Idle, std::chrono::seconds(20));
  }
  station.Shutdown();
  std::fclose(quiet);
  if (times.empty()) return 1;
  std::sort(times.begin(), times.end());
  fmt::print("| {} | {} | {:.1f} | {:.1f} | {:.1f} | {}/{} |\n", s.lines, s.pumps, times.front(),
             times.at(times.size() / 2), times.back(), confirmed, asked);
  return confirmed == asked ? 0 : 1;
}

}  // namespace
}  // namespace dartline::bench

int main(int argc, char** argv) {
  dartline::bench::Settings s;
  CLI::App app("The emergency stop of a forecourt whose every pump fills");
  app.add_option("--lines", s.lines, "lines")->check(CLI::Range(1, 32));
  app.add_option("--pumps", s.pumps, "pumps on each line")->check(CLI::Range(1, 32));
  app.add_option("--rounds", s.rounds, "emergency stops timed")->check(CLI::Range(1, 1000));
  app.add_flag("--short", s.quick, "one round: some seconds");
  CLI11_PARSE(app, argc, argv);
  if (s.quick) s.rounds = 1;
  try {
    const auto dir = std::filesystem::temp_directory_path() /
                     fmt::format("dartline-emergency-{}", static_cast<long>(::getpid()));
    std::filesystem::create_directories(dir);
    fmt::print(
        "| lines | pumps a line | fastest ms | median ms | slowest ms | confirmed stopped "
        "|\n|---|---|---|---|---|---|\n");
    const int rc = dartline::bench::Run(s, dir);
    std::filesystem::remove_all(dir);
    return rc;
  } catch (const std::exception& e) {
    fmt::print(stderr, "emergency stop: {}\n", e.what());
    return 1;
  }
}
