// What a user of the forecourt service feels: how long a nozzle lift takes
// to reach the POS as an event, and how long from a filling's end (the
// nozzle hung up after the preset) to the sale's outcome. The forecourt
// service's Station (what `dartline serve` runs, without its HTTP side)
// serves lines of pumps on pseudo-terminals paced at 9600 baud 8O1
// (PacedPumps); customers of this program lift and hang up at moments it
// picks, on the pumps' own clock, and the events are taken as the POS takes
// them (Subscribe).
//
// Beside each figure stands what a perfect master reaches on the same line
// with the lightest poll (a POLL answered by EOT at every other pump): a lift
// waits at most one such cycle for its pump's turn, then the POLL, the answer
// time and the report's own bytes; a filling's end the same cycle, then the
// wire time of that pump's exchanges up to the outcome (its report and the
// readout) and the driver's 20 ms pause before it releases the nozzles.
//
// On each line, first the lifts: a visitor at one pump at a time (or a few,
// --at-once) lifts and hangs up; then the sales, one at a time on each line. Nothing here asserts a
// time; the figures are printed, and the run fails only when a visit never reached the POS.
#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dartline/frame.hpp"
#include "dartline/transactions.hpp"
#include "paced_pumps.hpp"
#include "service/journal.hpp"
#include "service/log.hpp"
#include "service/station.hpp"
#include "temp_dir.hpp"

namespace dartline::bench {
namespace {

using Seconds = std::chrono::duration<double>;
using SteadyClock = std::chrono::steady_clock;
using line::Micros;

constexpr Seconds kReleasePause = std::chrono::milliseconds(20);
// How long a visit may wait for its event before the run counts it lost.
constexpr auto kEventWithin = std::chrono::seconds(10);
// A filled nozzle is hung up this long after the preset ended the filling.
constexpr Micros kHangUpAfter{std::chrono::milliseconds(50)};
// The customer lifts once the sale follows the filling (after the 600 ms pause
// that follows the authorization), so that the filling ends while it does.
constexpr Micros kLiftAfter{std::chrono::milliseconds(1000)};

struct Settings {
  int lines = 8;
  int pumps = 4;
  int atOnce = 1;       // visits under way on a line at once
  double seconds = 20;  // for the lifts, and again for the sales
  double warmup = 2;
  int answerMs = 3;
};

Seconds CharactersTime(double characters) {
  return Seconds(characters * kBitsPerCharacter / kBaud);
}

Seconds WireOf(const Traffic& from, const Traffic& to, const Settings& s) {
  return CharactersTime(
             static_cast<double>(to.bytesIn + to.bytesOut - from.bytesIn - from.bytesOut)) +
         std::chrono::milliseconds(s.answerMs) * static_cast<double>(to.answers - from.answers);
}

// The bytes of a pump's report of a lifted nozzle (DC3 in a DATA frame).
std::size_t LiftReportBytes() {
  std::array<std::uint8_t, 16> t{};
  const std::size_t n =
      dart::Dc3Nozzle{dart::PackedBcd<3>::Of(165), static_cast<std::uint8_t>(1 | dart::kNozzleOut)}
          .Encode(t);
  FrameBuffer frame{};
  return EncodeDataFrame(kAddressBase + 1, kDataControl, std::span<const std::uint8_t>(t.data(), n),
                         frame);
}

// A visitor at one pump, told what to do by the line's visit thread and
// acting on the pumps' thread: a lift now (and a hang-up when told), or the
// customer of a sale (a lift soon after the authorization, a hang-up soon
// after the preset ends the filling). It notes when it lifted and hung up,
// on the line's clock, with the pump's traffic at that moment.
class Visitor final : public sim::Customer {
 public:
  enum Order : int { kNone, kLift, kHangUp, kSale };

  Visitor(PacedPumps& pumps, int pump) : pumps_(pumps), pump_(pumps.Pump(pump)), number_(pump) {}

  // A lift is due at `at` on the line's clock, so that it falls anywhere in
  // the line's exchanges (the line's clock runs ahead of real time by the
  // answer under way: `at` must lie beyond it).
  void Tell(Order order, Micros at = Micros{0}) {
    due_.store(at.count());
    order_.store(order);
  }

  void Act(Micros now) override {
    switch (order_.load()) {
      case kLift:
        if (now.count() < due_.load()) break;
        if (pump_.LiftNozzle(1)) Note(now);
        order_ = kNone;
        break;
      case kHangUp:
        pump_.HangUp();
        order_ = kNone;
        break;
      case kSale:
        ActInSale(now);
        break;
      default:
        break;
    }
  }

  // The moment of the last lift or filling's end, and the pump's traffic then.
  bool Noted(Micros& at, Traffic& traffic) {
    std::lock_guard lock(mutex_);
    if (!noted_) return false;
    at = at_;
    traffic = traffic_;
    return true;
  }
  void Forget() {
    std::lock_guard lock(mutex_);
    noted_ = false;
  }

 private:
  void ActInSale(Micros now) {
    const bool out = pump_.NozzleOut() != 0;
    if (!out && pump_.State() == dart::PumpState::Authorized) {
      if (saleDue_ < Micros{0}) saleDue_ = now + kLiftAfter;
      if (now >= saleDue_) {
        pump_.LiftNozzle(1);
        saleDue_ = Micros{-1};
      }
      return;
    }
    if (out && pump_.State() == dart::PumpState::MaxReached) {
      if (saleDue_ < Micros{0}) saleDue_ = now + kHangUpAfter;
      if (now >= saleDue_) {
        pump_.HangUp();
        Note(now);
        saleDue_ = Micros{-1};
        order_ = kNone;
      }
    }
  }
  void Note(Micros now) {
    std::lock_guard lock(mutex_);
    at_ = now;
    traffic_ = pumps_.TotalsOf(number_);
    noted_ = true;
  }

  PacedPumps& pumps_;
  sim::SimulatedPump& pump_;
  int number_;
  std::atomic<int> order_{kNone};
  std::atomic<std::int64_t> due_{0};
  Micros saleDue_{-1};  // the pumps' thread only
  std::mutex mutex_;
  bool noted_ = false;
  Micros at_{0};
  Traffic traffic_;
};

// What the POS was told last about each pump: the moment a lifted nozzle
// showed, and the moment a sale's outcome came.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  struct Pump {
    int nozzle = 0;
    std::uint64_t lifts = 0, hangUps = 0, outcomes = 0;
    SteadyClock::time_point liftAt{}, outcomeAt{};
    Traffic outcomeTraffic;
    std::string outcome;
    // The steps of the sale under way as they were stored, and when.
    std::vector<std::pair<std::string_view, SteadyClock::time_point>> steps;
  };
  std::vector<Pump> pumps;  // by pump id
};

// The slowest filling's end of a run, step by step, to tell where its time
// went: in the line's turns, a retry or the journal.
struct SlowestSale {
  double ms = 0;
  int pump = 0;
  std::vector<std::pair<std::string_view, double>> steps;  // ms after the hang-up
  service::Counts lineBefore, lineAfter;                   // its line's counters
};

struct Samples {
  std::mutex mutex;
  std::vector<double> lift, end, endBound;  // ms
  int lost = 0;
  SlowestSale slowest;
};

struct Line {
  int number = 0;
  std::unique_ptr<PacedPumps> pumps;
  std::vector<std::unique_ptr<Visitor>> visitors;  // by address - 1
  int firstId = 0;
};

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v.at(std::min(i, v.size() - 1));
}

template <typename Done>
bool WaitFor(Seen& seen, Done done) {
  std::unique_lock lock(seen.mutex);
  return seen.changed.wait_for(lock, kEventWithin, done);
}

// A lift visit: the nozzle lifted at a moment on the line's clock, the
// lift's event waited for, the nozzle hung up again and its event waited for.
// False when an event never came.
bool VisitLift(Line& line, int address, Seen& seen, Samples& samples, bool measured) {
  Visitor& v = *line.visitors.at(static_cast<std::size_t>(address - 1));
  auto& shown = seen.pumps.at(static_cast<std::size_t>(line.firstId + address - 1));
  std::uint64_t lifts = 0, hangUps = 0;
  {
    std::lock_guard lock(seen.mutex);
    lifts = shown.lifts;
    hangUps = shown.hangUps;
  }
  const auto lineNow =
      std::chrono::duration_cast<Micros>(SteadyClock::now() - line.pumps->RealOf(Micros{0}));
  v.Tell(Visitor::kLift, lineNow + std::chrono::milliseconds(100));
  const bool lifted = WaitFor(seen, [&] { return shown.lifts != lifts; });
  Micros at{0};
  Traffic traffic;
  if (lifted && measured && v.Noted(at, traffic)) {
    std::lock_guard lock(seen.mutex);
    const auto shownAt = shown.liftAt;
    std::lock_guard samplesLock(samples.mutex);
    samples.lift.push_back(
        std::chrono::duration<double, std::milli>(shownAt - line.pumps->RealOf(at)).count());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  v.Tell(Visitor::kHangUp);
  return WaitFor(seen, [&] { return shown.hangUps != hangUps; }) && lifted;
}

// A sale visit: a sale of 1.00 asked for, the customer lifts after the
// authorization and hangs up after the preset; from the hang-up to the
// sale's outcome. False when the outcome never came.
bool VisitSale(service::Station& station, Line& line, int address, Seen& seen, Samples& samples,
               const Settings& s, bool measured) {
  Visitor& v = *line.visitors.at(static_cast<std::size_t>(address - 1));
  const int id = line.firstId + address - 1;
  auto& shown = seen.pumps.at(static_cast<std::size_t>(id));
  std::uint64_t outcomes = 0;
  {
    std::lock_guard lock(seen.mutex);
    outcomes = shown.outcomes;
    shown.steps.clear();
  }
  const auto countsOf = [&] {
    for (const auto& l : station.Lines())
      if (l.line == line.number)
        return service::Counts{l.exchanges, l.retries, l.naks, l.crcErrors, l.noAnswers};
    return service::Counts{};
  };
  const service::Counts before = countsOf();
  v.Tell(Visitor::kSale);
  service::AuthorizeRequest request;
  request.nozzle = 1;
  request.preset = {service::PresetKind::Volume, 100};
  if (station.Authorize(id, request).refusal != service::Refusal::None) {
    v.Tell(Visitor::kNone);
    return true;  // the pump not idle yet after its last visit
  }
  Micros at{0};
  Traffic traffic;
  if (!WaitFor(seen, [&] { return shown.outcomes != outcomes; }) || !v.Noted(at, traffic)) {
    v.Tell(Visitor::kHangUp);
    return false;
  }
  if (!measured) return true;
  const service::Counts after = countsOf();
  std::lock_guard lock(seen.mutex);
  const Seconds wire = WireOf(traffic, shown.outcomeTraffic, s) + kReleasePause;
  const auto hungUp = line.pumps->RealOf(at);
  const auto msAfter = [&](SteadyClock::time_point t) {
    return std::chrono::duration<double, std::milli>(t - hungUp).count();
  };
  std::lock_guard samplesLock(samples.mutex);
  samples.end.push_back(msAfter(shown.outcomeAt));
  samples.endBound.push_back(std::chrono::duration<double, std::milli>(wire).count());
  if (samples.end.back() > samples.slowest.ms) {
    samples.slowest = {samples.end.back(), id, {}, before, after};
    for (const auto& [step, t] : shown.steps)
      if (t >= hungUp) samples.slowest.steps.emplace_back(step, msAfter(t));
  }
  return true;
}

// One visit thread of a line: visits its pumps `lane + 1`, `lane + 1 +
// atOnce`, ... until `until`, each after a pause of its own.
void Visit(service::Station& station, Line& line, Seen& seen, Samples& samples, const Settings& s,
           bool sales, int lane, int atOnce, SteadyClock::time_point measureFrom,
           SteadyClock::time_point until, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> pause(0, 150);
  // A pump at random, so that the visit's moment has nothing to do with
  // where the line's round stands.
  std::uniform_int_distribution<int> pick(0, (s.pumps - lane - 1) / atOnce);
  while (SteadyClock::now() < until) {
    const int address = lane + 1 + pick(random) * atOnce;
    line.visitors.at(static_cast<std::size_t>(address - 1))->Forget();
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
    const bool measured = SteadyClock::now() >= measureFrom;
    const bool told = sales ? VisitSale(station, line, address, seen, samples, s, measured)
                            : VisitLift(line, address, seen, samples, measured);
    if (!told) {
      std::lock_guard lock(samples.mutex);
      ++samples.lost;
    }
  }
}

bool Run(const Settings& s) {
  sim::PumpSettings pump;
  pump.responseDelay = std::chrono::milliseconds(s.answerMs);
  pump.flowRate = 1000;  // 10 units a second: the filling is not what is measured
  const int atOnce = std::clamp(s.atOnce, 1, s.pumps);
  std::vector<Line> lines(static_cast<std::size_t>(s.lines));
  service::StationConfig c;
  c.grades = {{"95", 165}};
  int id = 0;
  for (int l = 0; l < s.lines; ++l) {
    Line& line = lines.at(static_cast<std::size_t>(l));
    line.pumps = std::make_unique<PacedPumps>(s.pumps, pump);
    line.firstId = id + 1;
    line.number = l + 1;
    service::LineConfig lc;
    lc.number = l + 1;
    lc.device = line.pumps->Device();
    c.lines.push_back(lc);
    for (int a = 1; a <= s.pumps; ++a) {
      line.visitors.push_back(std::make_unique<Visitor>(*line.pumps, a));
      line.pumps->AddCustomer(*line.visitors.back());
      service::PumpConfig p;
      p.id = ++id;
      p.line = l + 1;
      p.address = a;
      p.grades = {"95"};
      c.pumps.push_back(p);
    }
    line.pumps->Start();
  }
  Seen seen;
  seen.pumps.resize(static_cast<std::size_t>(id + 1));
  // Which line and address each pump id has, to read its traffic.
  std::vector<std::pair<int, int>> where(static_cast<std::size_t>(id + 1));
  for (const auto& p : c.pumps) where.at(static_cast<std::size_t>(p.id)) = {p.line, p.address};

  Samples samples;
  const TempDir temp;
  std::FILE* quiet = std::fopen("/dev/null", "w");
  {
    service::Log log(service::LogLevel::Error, quiet);
    service::Journal journal(std::filesystem::path(temp.path) / "journal.db");
    service::Station station(c, journal, log);
    const auto token = station.Subscribe(
        [&](const service::Event& e) {
          const auto now = SteadyClock::now();
          if (e.kind == service::EventKind::PumpState) {
            const auto& v = std::get<service::PumpView>(e.body);
            std::lock_guard lock(seen.mutex);
            auto& p = seen.pumps.at(static_cast<std::size_t>(v.id));
            if (v.nozzle != 0 && p.nozzle == 0) {
              p.liftAt = now;
              ++p.lifts;
            } else if (v.nozzle == 0 && p.nozzle != 0) {
              ++p.hangUps;
            }
            p.nozzle = v.nozzle;
          } else if (e.kind == service::EventKind::Sale) {
            const auto& v = std::get<service::SaleView>(e.body);
            if (v.outcome == service::SaleOutcome::Running) {
              std::lock_guard lock(seen.mutex);
              seen.pumps.at(static_cast<std::size_t>(v.pump))
                  .steps.emplace_back(service::StepName(v), now);
              return;
            }
            const auto [l, a] = where.at(static_cast<std::size_t>(v.pump));
            const Traffic traffic = lines.at(static_cast<std::size_t>(l - 1)).pumps->TotalsOf(a);
            std::lock_guard lock(seen.mutex);
            auto& p = seen.pumps.at(static_cast<std::size_t>(v.pump));
            p.outcomeAt = now;
            p.outcomeTraffic = traffic;
            p.outcome = service::OutcomeName(v.outcome);
            ++p.outcomes;
          } else {
            return;
          }
          seen.changed.notify_all();
        },
        station.LastSeq());
    station.Start();
    // Until every pump shows online and idle.
    for (int i = 0; i < 1000; ++i) {
      bool ready = true;
      for (const auto& v : station.Pumps()) ready = ready && v.online && v.stateText == "idle";
      if (ready) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The lifts first, with nothing else under way on the lines; then the
    // sales, one at a time on each line.
    std::uint32_t seed = 1;
    for (const bool sales : {false, true}) {
      const auto measureFrom =
          SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(Seconds(s.warmup));
      const auto until =
          measureFrom + std::chrono::duration_cast<SteadyClock::duration>(Seconds(s.seconds));
      std::vector<std::thread> visits;
      for (auto& line : lines) {
        for (int lane = 0; lane < (sales ? 1 : atOnce); ++lane) {
          visits.emplace_back([&, sales, lane, seed] {
            Visit(station, line, seen, samples, s, sales, lane, sales ? 1 : atOnce, measureFrom,
                  until, seed);
          });
          ++seed;
        }
      }
      for (auto& t : visits) t.join();
    }
    station.Unsubscribe(token);
    station.Shutdown();
  }
  std::fclose(quiet);
  for (auto& line : lines) line.pumps->Stop();

  // The perfect master's cycle: a POLL and an EOT (three characters each)
  // and the answer time, at every pump.
  const Seconds exchange = CharactersTime(6) + std::chrono::milliseconds(s.answerMs);
  const Seconds cycle = exchange * s.pumps;
  const Seconds liftBound = cycle + CharactersTime(3) + std::chrono::milliseconds(s.answerMs) +
                            CharactersTime(static_cast<double>(LiftReportBytes()));
  const auto ms = [](Seconds t) { return t.count() * 1000; };
  std::vector<double> endBound;
  for (double w : samples.endBound) endBound.push_back(w + ms(cycle));
  const double liftP50 = Percentile(samples.lift, 0.5), liftP99 = Percentile(samples.lift, 0.99);
  const double endP50 = Percentile(samples.end, 0.5), endP99 = Percentile(samples.end, 0.99);
  const double endBoundP99 = Percentile(endBound, 0.99);
  fmt::print(
      "{} lines x {} pumps, 9600 baud, answer time {} ms; the lightest cycle {:.1f} ms\n"
      "  nozzle lift to POS event ({} lifts): p50 {:.1f} ms, p99 {:.1f} ms; perfect master "
      "{:.1f} ms: p99 ratio {:.2f} (goal: at most 1.20)\n"
      "  filling end to the sale's outcome ({} sales): p50 {:.1f} ms, p99 {:.1f} ms; perfect "
      "master p50 {:.1f} ms, p99 {:.1f} ms: p99 ratio {:.2f}\n",
      s.lines, s.pumps, s.answerMs, ms(cycle), samples.lift.size(), liftP50, liftP99, ms(liftBound),
      liftP99 / ms(liftBound), samples.end.size(), endP50, endP99, Percentile(endBound, 0.5),
      endBoundP99, endBoundP99 > 0 ? endP99 / endBoundP99 : 0.0);
  if (const SlowestSale& w = samples.slowest; w.pump != 0) {
    std::string steps;
    for (const auto& [step, at] : w.steps)
      steps += fmt::format(", {} stored at {:.1f} ms", step, at);
    fmt::print(
        "  slowest filling's end: pump {}, {:.1f} ms{}; its line during the sale: {} exchanges, {} "
        "retries, {} NAKs, {} damaged replies, {} unanswered\n",
        w.pump, w.ms, steps, w.lineAfter.exchanges - w.lineBefore.exchanges,
        w.lineAfter.retries - w.lineBefore.retries, w.lineAfter.naks - w.lineBefore.naks,
        w.lineAfter.crcErrors - w.lineBefore.crcErrors,
        w.lineAfter.noAnswers - w.lineBefore.noAnswers);
  }
  if (samples.lost != 0) fmt::print("  {} visits never reached the POS\n", samples.lost);
  return samples.lost == 0 && !samples.lift.empty() && !samples.end.empty();
}

}  // namespace
}  // namespace dartline::bench

int main(int argc, char** argv) {
  dartline::bench::Settings s;
  CLI::App app("Nozzle lift to POS event, filling end to the sale's outcome, on paced ptys");
  app.add_option("--lines", s.lines, "lines, a pty each")->check(CLI::Range(1, 32));
  app.add_option("--pumps", s.pumps, "pumps on each line")->check(CLI::Range(1, 32));
  app.add_option("--at-once", s.atOnce, "lift visits under way on a line at once")
      ->check(CLI::Range(1, 32));
  app.add_option("--seconds", s.seconds, "time measured, for the lifts and for the sales")
      ->check(CLI::Range(0.5, 3600.0));
  app.add_option("--warmup", s.warmup, "time before each measure")->check(CLI::Range(0.0, 60.0));
  app.add_option("--answer-ms", s.answerMs, "the pump's answer time")->check(CLI::Range(0, 20));
  CLI11_PARSE(app, argc, argv);
  try {
    return dartline::bench::Run(s) ? 0 : 1;
  } catch (const std::exception& e) {
    fmt::print(stderr, "event latency: {}\n", e.what());
    return 1;
  }
}
