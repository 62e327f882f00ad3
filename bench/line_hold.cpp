// What can hold up a line of `dartline serve`: one line of four simulated
// pumps at the wire's speed (real time), run by the service's Station.
//   pause: pump 1 is authorized (nobody lifts) and then stopped, again and
//     again. Reported: the longest the line went without finishing an
//     exchange between the authorization and the pump reporting authorized,
//     against the line's mean exchange time when all is idle.
//   disk: pump 1 sells 0.20 again and again while every sync of the journal
//     takes --sync-ms (a SQLite file system that waits). Reported: the polls
//     a second of pumps 2..4 with and without the slow disk, and their ratio.
// Nothing is asserted; the figures are printed.
#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "dartline/sim/customer.hpp"
#include "service/journal.hpp"
#include "service/log.hpp"
#include "service/station.hpp"
#include "support/slow_sync_vfs.hpp"

namespace dartline::bench {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

struct Settings {
  int rounds = 5;
  int syncMs = 200;
  double seconds = 20;
};

service::StationConfig FourPumps() {
  service::StationConfig c;
  c.grades = {{"95", 165}};
  c.unpaidLimit = 100;  // sells on without closing its sales
  service::LineConfig line;
  line.number = 1;
  line.customers = false;
  c.lines.push_back(line);
  for (int a = 1; a <= 4; ++a) {
    service::PumpConfig p;
    p.id = a;
    p.line = 1;
    p.address = a;
    p.grades = {"95"};
    c.pumps.push_back(p);
  }
  return c;
}

template <typename F>
bool WaitFor(F done, std::chrono::seconds limit = 60s) {
  const auto until = SteadyClock::now() + limit;
  while (!done()) {
    if (SteadyClock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class Bench {
 public:
  Bench(const std::filesystem::path& dir, bool lifts)
      : quiet_(std::fopen("/dev/null", "w")), log_(service::LogLevel::Error, quiet_) {
    journal_.emplace(dir / (lifts ? "sell.db" : "pause.db"));
    service::StationOptions options;
    options.virtualTime = false;
    options.customer = [lifts](sim::SimulatedPump& pump,
                               const service::PumpConfig&) -> std::unique_ptr<sim::Customer> {
      if (pump.Number() != 1) return nullptr;
      if (lifts) return std::make_unique<sim::AutomaticCustomer>(pump);
      return std::make_unique<sim::ScriptedCustomer>(pump);
    };
    station_.emplace(FourPumps(), *journal_, log_, options);
    station_->Start();
    WaitFor([&] {
      for (int p = 1; p <= 4; ++p) {
        const auto v = station_->Pump(p);
        if (!v || !v->online || v->stateText != "idle") return false;
      }
      return true;
    });
  }
  ~Bench() {
    station_.reset();
    journal_.reset();
    std::fclose(quiet_);
  }
  service::Station& Station() { return *station_; }
  service::Journal& Journal() { return *journal_; }
  std::uint64_t LineExchanges() const { return station_->Counters().Of(1).exchanges; }
  std::uint64_t PumpExchanges(int address) const {
    return station_->Counters().Pump(1, address).exchanges;
  }
  bool Ended(service::SaleId id) {
    return WaitFor([&] {
      const auto s = journal_->Sale(id);
      return s && s->outcome != service::SaleOutcome::Running && !station_->Pump(1)->sale;
    });
  }

 private:
  std::FILE* quiet_;
  service::Log log_;
  std::optional<service::Journal> journal_;
  std::optional<service::Station> station_;
};

struct Sample {
  SteadyClock::time_point at;
  std::uint64_t line = 0, pump1 = 0;
};

// The longest time between two frames going out, over samples [from, to).
double LongestGap(const std::vector<Sample>& v, std::size_t from, std::size_t to) {
  double longest = 0;
  auto lastAt = v.at(from).at;
  for (std::size_t i = from + 1; i < to; ++i) {
    if (v.at(i).line != v.at(i - 1).line) lastAt = v.at(i).at;
    longest = std::max(longest, Ms(v.at(i).at - lastAt).count());
  }
  return longest;
}

void Pause(const std::filesystem::path& dir, const Settings& s) {
  Bench b(dir, false);
  const auto idleStart = SteadyClock::now();
  const auto idleFrom = b.LineExchanges();
  std::this_thread::sleep_for(2s);
  const double exchangeMs = Ms(SteadyClock::now() - idleStart).count() /
                            static_cast<double>(b.LineExchanges() - idleFrom);
  double worstAll = 0, worstPause = 0, pauseMs = 0;
  for (int round = 0; round < s.rounds; ++round) {
    std::atomic<bool> watching{true};
    std::vector<Sample> samples;
    samples.reserve(100'000);
    std::thread sampler([&] {
      while (watching && samples.size() < samples.capacity()) {
        samples.push_back({SteadyClock::now(), b.LineExchanges(), b.PumpExchanges(1)});
        std::this_thread::sleep_for(100us);
      }
    });
    const auto r = b.Station().Authorize(1, {1, {service::PresetKind::Volume, 100}, ""});
    WaitFor([&] {
      const auto sale = b.Journal().Sale(r.sale);
      return sale && (sale->step == service::SaleStep::Authorized ||
                      sale->outcome != service::SaleOutcome::Running);
    });
    watching = false;
    sampler.join();
    b.Station().StopPump(1);
    b.Ended(r.sale);
    // The pause: the longest stretch in which nothing went to pump 1.
    std::size_t from = 0, to = 0, start = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
      if (samples[i].pump1 != samples[i - 1].pump1) start = i;
      if (samples[i].at - samples[start].at > samples[to].at - samples[from].at) {
        from = start;
        to = i;
      }
    }
    const double all = LongestGap(samples, 0, samples.size());
    const double inPause = LongestGap(samples, from, to + 1);
    const double pause = Ms(samples[to].at - samples[from].at).count();
    worstAll = std::max(worstAll, all);
    worstPause = std::max(worstPause, inPause);
    pauseMs = std::max(pauseMs, pause);
    fmt::print(
        "| pause | round {} | pump 1 left alone {:5.0f} ms | longest silence then {:5.1f} ms "
        "({:4.2f} exchanges) | longest over the whole authorization {:5.1f} ms |\n",
        round + 1, pause, inPause, inPause / exchangeMs, all);
  }
  fmt::print(
      "| pause | mean exchange {:.1f} ms | pump 1 left alone up to {:.0f} ms | longest silence "
      "meanwhile {:.1f} ms = {:.2f} exchange times | longest between two frames over the "
      "whole authorization {:.1f} ms = {:.2f} |\n",
      exchangeMs, pauseMs, worstPause, worstPause / exchangeMs, worstAll, worstAll / exchangeMs);
}

// Pumps 2..4's polls a second while pump 1 sells, for `seconds`.
double OthersPollRate(const std::filesystem::path& dir, const Settings& s) {
  Bench b(dir, true);
  std::uint64_t before = 0;
  for (int a = 2; a <= 4; ++a) before += b.PumpExchanges(a);
  const auto start = SteadyClock::now();
  int sales = 0;
  while (SteadyClock::now() - start < std::chrono::duration<double>(s.seconds)) {
    const auto r = b.Station().Authorize(1, {1, {service::PresetKind::Volume, 20}, ""});
    if (r.sale) b.Ended(r.sale);
    ++sales;
  }
  std::uint64_t after = 0;
  for (int a = 2; a <= 4; ++a) after += b.PumpExchanges(a);
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  const double rate = static_cast<double>(after - before) / 3 / seconds;
  fmt::print("|  disk | {} sales on pump 1 in {:.1f} s | pumps 2..4: {:.1f} polls/s each |\n",
             sales, seconds, rate);
  return rate;
}

}  // namespace
}  // namespace dartline::bench

int main(int argc, char** argv) {
  dartline::bench::Settings s;
  CLI::App app("What holds up a line of the forecourt service");
  app.add_option("--rounds", s.rounds, "authorizations measured")->check(CLI::Range(1, 100));
  app.add_option("--sync-ms", s.syncMs, "the slow disk's wait in every sync")
      ->check(CLI::Range(0, 5000));
  app.add_option("--seconds", s.seconds, "seconds of sales with each disk")
      ->check(CLI::Range(1.0, 600.0));
  CLI11_PARSE(app, argc, argv);
  try {
    const auto dir = std::filesystem::temp_directory_path() /
                     fmt::format("dartline-hold-{}", static_cast<long>(::getpid()));
    std::filesystem::create_directories(dir);
    // Every journal opened from here on goes through it.
    dartline::testing::SlowSyncVfs disk("bench-slow-sync", std::chrono::milliseconds(0), true);
    dartline::bench::Pause(dir, s);
    const double fast = dartline::bench::OthersPollRate(dir / "fast", s);
    disk.SetDelay(std::chrono::milliseconds(s.syncMs));
    const double slow = dartline::bench::OthersPollRate(dir / "slow", s);
    fmt::print("| disk | every sync {} ms | pumps 2..4 keep {:.3f} of their poll rate |\n",
               s.syncMs, slow / fast);
    std::filesystem::remove_all(dir);
  } catch (const std::exception& e) {
    fmt::print(stderr, "line hold: {}\n", e.what());
    return 1;
  }
  return 0;
}
