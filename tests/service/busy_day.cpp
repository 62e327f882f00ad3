/*
 * Runs a simulated filling station through a day of random customers, line faults, price changes,
 * stops, point-of-sale authorizations and restarts, then checks the journal against the pumps'
 * totalizers. The simulated lines and their customers are created once and outlive the stations,
 * so whatever a restart loses shows up as a difference between the two records. One generator
 * seeded from the day feeds the customers, the faults and the action loop. After the last station
 * has stopped, the tally goes through the journal and reports each disagreement as a text in the
 * returned figures.
 */
#include "busy_day.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include "dartline/sim/line.hpp"
#include "service/arriving_customer.hpp"
#include "service/station.hpp"

namespace dartline::service::testing {
namespace {

constexpr int kLines = 8;
constexpr int kPumpsPerLine = 2;

// Must agree with the lines RunBusyDay builds: the same line count, the same pump addresses from
// 1, and two grades for the two nozzles.
StationConfig Forecourt() {
  StationConfig c;
  c.grades = {{"95", 165}, {"diesel", 155}};
  c.authorizeOnLift = true;
  for (int l = 1; l <= kLines; ++l) {
    LineConfig line;
    line.number = l;
    line.customers = false;  // the day's own, on lines that outlive the stations
    c.lines.push_back(line);
    for (int a = 1; a <= kPumpsPerLine; ++a) {
      PumpConfig p;
      p.id = (l - 1) * kPumpsPerLine + a;
      p.line = l;
      p.address = a;
      p.grades = {"95", "diesel"};
      c.pumps.push_back(p);
    }
  }
  return c;
}

}  // namespace

DayFigures RunBusyDay(const BusyDay& day) {
  DayFigures figures;
  const auto begun = std::chrono::steady_clock::now();
  std::mt19937_64 random(day.seed);
  std::vector<std::unique_ptr<sim::SimulatedLine>> lines;
  std::vector<std::unique_ptr<ArrivingCustomer>> customers;
  for (int l = 1; l <= kLines; ++l) {
    lines.push_back(std::make_unique<sim::SimulatedLine>());
    for (int a = 1; a <= kPumpsPerLine; ++a) {
      auto& pump = lines.back()->AddPump(static_cast<std::uint8_t>(a), {.nozzles = 2});
      customers.push_back(std::make_unique<ArrivingCustomer>(
          pump, static_cast<std::uint32_t>(random()),
          ArrivalSettings{.meanInterval = std::chrono::seconds(60)}));
      lines.back()->AddCustomer(*customers.back());
    }
    sim::FaultRates faults;
    faults.Set(sim::FaultKind::NoAnswer, 2000).Set(sim::FaultKind::CorruptByte, 2000);
    faults.Set(sim::FaultKind::CutOnce, 1000).Set(sim::FaultKind::Nak, 1000);
    lines.back()->SetRandomFaults(random(), faults);
  }

  std::FILE* quiet = std::fopen("/dev/null", "w");
  Log log(LogLevel::Error, quiet);
  // The tally reads every sale from id 0 and compares the sums with lines created in this call, so
  // sales left in this file by an earlier run would show up as differences.
  const auto path = day.dir / "journal.db";
  std::unique_ptr<Journal> journal;
  std::unique_ptr<Station> station;
  bool endsSales = true;  // the running station's way of stopping
  // Opens the journal before the station, which is built on a reference to it. Callers therefore
  // reset the station first and the journal second before calling this again.
  const auto start = [&](bool endSalesOnStop) {
    endsSales = endSalesOnStop;
    journal = std::make_unique<Journal>(path);
    StationOptions o;
    o.virtualTime = true;
    o.endSalesOnStop = endSalesOnStop;
    o.recoveryRetry = std::chrono::milliseconds(1000);
    // Line numbers start at 1 and the vector at 0. The station gets a plain pointer; ownership
    // stays with the vector, so clocks and totals carry on across restarts.
    o.simulatedLine = [&](int n) { return lines.at(static_cast<std::size_t>(n - 1)).get(); };
    station = std::make_unique<Station>(Forecourt(), *journal, log, o);
    station->Start();
  };
  // The slowest line's clock.
  const auto hours = [&] {
    // Starts above any real reading, so the first line's clock replaces it; the result is in
    // hours, as are the span and the gaps compared with it.
    double slowest = 1e18;
    for (int l = 1; l <= kLines; ++l)
      station->OnLine(l, [&](sim::SimulatedLine* line) {
        slowest = std::min(slowest, std::chrono::duration<double>(line->Now()).count() / 3600);
      });
    return slowest;
  };
  start(true);
  const double span = std::chrono::duration<double>(day.span).count() / 3600;
  // What happens when is drawn on the lines' clock, so a slower machine
  // runs the same day, only for longer.
  std::uniform_real_distribution<double> actionGap(0, 2 * 20.0 / 3600);  // about every 20 s
  std::uniform_real_distribution<double> restartGap(day.restartsFrom.count() / 60.0,
                                                    day.restartsTo.count() / 60.0);
  double nextAction = actionGap(random), nextRestart = restartGap(random);
  std::int64_t price = 165;
  for (int n = 0;; ++n) {
    figures.hours = hours();
    // The wall limit ends the day early on a slow machine; the hours figure then shows how far the
    // slowest line got.
    if (figures.hours >= span || std::chrono::steady_clock::now() - begun > day.wallLimit) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 20));
    if (figures.hours >= nextRestart) {
      // Every other one as a crash: the station that stops next leaves its
      // sales to the start after it.
      nextRestart = figures.hours + restartGap(random);
      // The first station ends its sales, so the first restart is a clean one and starts a station
      // that leaves them open. The second restart is then the crash, and passing true starts a
      // station that ends its sales again.
      const bool crash = !endsSales;
      station.reset();
      journal.reset();
      start(crash);
      ++figures.restarts;
      figures.crashes += crash;
      continue;
    }
    // Catches up on each action that fell due since the last pass, as the line clock may move by
    // several gaps during one sleep.
    for (; figures.hours >= nextAction; nextAction += actionGap(random)) {
      const int pump = 1 + static_cast<int>(random() % (kLines * kPumpsPerLine));
      // Out of 100 draws, 0 and 1 change the price, 2 to 4 stop a pump, and the other 95 authorize
      // a sale.
      const auto what = random() % 100;
      if (what < 2) {
        price = 150 + static_cast<std::int64_t>(random() % 40);
        figures.priceChanges +=
            station->ChangePrices({{{"95", price}}, std::nullopt, fmt::format("day-{}", n)})
                .refusal == Refusal::None;
      } else if (what < 5) {
        station->StopPump(pump);
        ++figures.stops;
      } else {
        const auto r = station->Authorize(
            pump, {1 + static_cast<int>(random() % 2),
                   {PresetKind::Volume, 100 + static_cast<std::int64_t>(random() % 2000)},
                   fmt::format("pos-{}-{}", n, pump)});
        figures.posSales += r.refusal == Refusal::None;
      }
    }
  }
  // The last stop ends every sale under way; a start after it recovers any
  // it could not, and stops in turn.
  for (int round = 0; round < 3; ++round) {
    station.reset();
    journal.reset();
    start(true);
    // Sales still open after the stop and this start. None means the day is settled; otherwise
    // they get up to 60 s of real time to leave Running before the next round.
    const auto open = journal->Unfinished();
    const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto closed = [&] {
      for (const auto& u : open)
        if (journal->Sale(u.sale.id)->outcome == SaleOutcome::Running) return false;
      return true;
    };
    while (!closed() && std::chrono::steady_clock::now() < settled)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (open.empty()) break;
  }
  // Stops the station before the tally so that it no longer adds to the journal, which stays open
  // for reading.
  station.reset();

  std::map<std::pair<int, int>, std::int64_t> sold;
  std::map<std::pair<int, int>, SaleView> last;  // each nozzle's sale with the highest totals
  std::map<std::pair<int, int>, std::string> unchecked;  // sales without both totalizer readings
  // Pages through the journal by 1000: the last id of a batch is where the next one begins, so
  // this relies on ids coming in rising order. An empty batch ends it.
  for (SaleId after = 0;;) {
    const auto batch = journal->Sales(after, 1000);
    if (batch.empty()) break;
    for (const auto& s : batch) {
      after = s.id;
      ++figures.sales;
      figures.recovered += s.outcome == SaleOutcome::Recovered;
      figures.volume += s.volume;
      sold[{s.pump, s.nozzle}] += s.volume;
      // A filling is one sale's: a sale whose totalizer reading begins before
      // the end of an earlier one's counts some of that filling again.
      if (s.volume > 0 && (!s.totalBefore || !s.totalAfter))
        unchecked[{s.pump, s.nozzle}] +=
            fmt::format(" sale {} ({} {}.{:02}: {})", s.id, OutcomeName(s.outcome), s.volume / 100,
                        s.volume % 100, s.reason);
      if (s.volume > 0 && s.totalBefore && s.totalAfter) {
        const auto it = last.find({s.pump, s.nozzle});
        // With an earlier sale at 0..1500, one starting at 1400 is reported, while one starting at
        // exactly 1500 follows on properly.
        if (it != last.end() && *s.totalBefore < *it->second.totalAfter)
          figures.problems.push_back(fmt::format(
              "sale {} ({} '{}') on pump {} nozzle {} counts {}..{}, of sale {}'s {}..{}", s.id,
              OutcomeName(s.outcome), s.reason, s.pump, s.nozzle, *s.totalBefore, *s.totalAfter,
              it->second.id, *it->second.totalBefore, *it->second.totalAfter));
        // Keeps the highest end reading rather than the newest sale, so a later sale with lower
        // readings can't hide an overlap.
        if (it == last.end() || *s.totalAfter > *it->second.totalAfter)
          last[{s.pump, s.nozzle}] = s;
      }
      if (s.outcome == SaleOutcome::Running)
        figures.problems.push_back(fmt::format("sale {} on pump {} left open at its {} step ({})",
                                               s.id, s.pump, StepName(s), s.reason));
    }
  }
  for (int l = 1; l <= kLines; ++l)
    for (int a = 1; a <= kPumpsPerLine; ++a)
      for (int z = 1; z <= 2; ++z) {
        const int pump = (l - 1) * kPumpsPerLine + a;
        const auto total = lines.at(static_cast<std::size_t>(l - 1))
                               ->Pump(static_cast<std::uint8_t>(a))
                               ->Totals(static_cast<std::uint8_t>(z))
                               .volume;
        // A nozzle without sales gets a zero entry here, so its totalizer must not have moved
        // either. Sales lacking a reading still count in the sum, and the message lists them as
        // the first place to look.
        if (total != sold[{pump, z}])
          figures.problems.push_back(
              fmt::format("pump {} nozzle {}: totalizer moved {}, sales {}; without totals:{}",
                          pump, z, total, sold[{pump, z}], unchecked[{pump, z}]));
      }
  journal.reset();
  std::fclose(quiet);
  figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  return figures;
}

}  // namespace dartline::service::testing
