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
// On each line a few pumps at a time have a visitor: mostly a lift and a
// hang-up, every few visits a sale. Nothing here asserts a time; the figures
// are printed, and the run fails only when a visit never reached the POS.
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
constexpr Micros kLiftAfter{std::chrono::milliseconds(50)};

struct Settings {
  int lines = 8;
  int pumps = 4;
  int atOnce = 0;  // visits under way on a line at once; 0: one per 8 pumps
  int liftsPerSale = 3;
  double seconds = 20;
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

  void Tell(Order order) { order_.store(order); }

  void Act(Micros now) override {
    switch (order_.load()) {
      case kLift:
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
      if (due_ < Micros{0}) due_ = now + kLiftAfter;
      if (now >= due_) {
        pump_.LiftNozzle(1);
        due_ = Micros{-1};
      }
      return;
    }
    if (out && pump_.State() == dart::PumpState::MaxReached) {
      if (due_ < Micros{0}) due_ = now + kHangUpAfter;
      if (now >= due_) {
        pump_.HangUp();
        Note(now);
        due_ = Micros{-1};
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
  Micros due_{-1};  // the pumps' thread only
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
  };
  std::vector<Pump> pumps;  // by pump id
};

struct Samples {
  std::mutex mutex;
  std::vector<double> lift, end, endBound;  // ms
  int lost = 0;
};

struct Line {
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

// One visit thread of a line: visits its pumps `lane`, `lane + atOnce`, ...
// in turn until `until`.
void Visit(service::Station& station, Line& line, Seen& seen, Samples& samples, const Settings& s,
           int lane, int atOnce, SteadyClock::time_point measureFrom, SteadyClock::time_point until,
           std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> pause(0, 150);
  int visit = 0;
  for (int address = lane + 1; SteadyClock::now() < until; address += atOnce) {
    if (address > s.pumps) address = lane + 1;
    Visitor& v = *line.visitors.at(static_cast<std::size_t>(address - 1));
    const int id = line.firstId + address - 1;
    auto& shown = seen.pumps.at(static_cast<std::size_t>(id));
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
    const bool measured = SteadyClock::now() >= measureFrom;
    v.Forget();
    if (++visit % (s.liftsPerSale + 1) != 0) {
      std::uint64_t lifts = 0, hangUps = 0;
      {
        std::lock_guard lock(seen.mutex);
        lifts = shown.lifts;
        hangUps = shown.hangUps;
      }
      v.Tell(Visitor::kLift);
      if (!WaitFor(seen, [&] { return shown.lifts != lifts; })) {
        std::lock_guard lock(samples.mutex);
        ++samples.lost;
        v.Tell(Visitor::kHangUp);
        continue;
      }
      Micros at{0};
      Traffic traffic;
      SteadyClock::time_point shownAt;
      {
        std::lock_guard lock(seen.mutex);
        shownAt = shown.liftAt;
      }
      if (measured && v.Noted(at, traffic)) {
        std::lock_guard lock(samples.mutex);
        samples.lift.push_back(
            std::chrono::duration<double, std::milli>(shownAt - line.pumps->RealOf(at)).count());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      v.Tell(Visitor::kHangUp);
      WaitFor(seen, [&] { return shown.hangUps != hangUps; });
      continue;
    }
    std::uint64_t outcomes = 0;
    {
      std::lock_guard lock(seen.mutex);
      outcomes = shown.outcomes;
    }
    v.Tell(Visitor::kSale);
    service::AuthorizeRequest request;
    request.nozzle = 1;
    request.preset = {service::PresetKind::Volume, 100};
    const service::AuthorizeResult r = station.Authorize(id, request);
    if (r.refusal != service::Refusal::None) {
      v.Tell(Visitor::kNone);
      continue;  // the last visit's pump not idle yet: the next visit
    }
    const bool closed = WaitFor(seen, [&] { return shown.outcomes != outcomes; });
    Micros at{0};
    Traffic traffic;
    if (!closed || !v.Noted(at, traffic)) {
      std::lock_guard lock(samples.mutex);
      ++samples.lost;
      v.Tell(Visitor::kHangUp);
      continue;
    }
    SteadyClock::time_point outcomeAt;
    Traffic outcomeTraffic;
    {
      std::lock_guard lock(seen.mutex);
      outcomeAt = shown.outcomeAt;
      outcomeTraffic = shown.outcomeTraffic;
    }
    if (!measured) continue;
    const Seconds wire = WireOf(traffic, outcomeTraffic, s) + kReleasePause;
    std::lock_guard lock(samples.mutex);
    samples.end.push_back(
        std::chrono::duration<double, std::milli>(outcomeAt - line.pumps->RealOf(at)).count());
    samples.endBound.push_back(std::chrono::duration<double, std::milli>(wire).count());
  }
}

bool Run(const Settings& s) {
  sim::PumpSettings pump;
  pump.responseDelay = std::chrono::milliseconds(s.answerMs);
  pump.flowRate = 1000;  // 10 units a second: the filling is not what is measured
  const int atOnce = std::clamp(s.atOnce > 0 ? s.atOnce : s.pumps / 8, 1, s.pumps);
  std::vector<Line> lines(static_cast<std::size_t>(s.lines));
  service::StationConfig c;
  c.grades = {{"95", 165}};
  int id = 0;
  for (int l = 0; l < s.lines; ++l) {
    Line& line = lines.at(static_cast<std::size_t>(l));
    line.pumps = std::make_unique<PacedPumps>(s.pumps, pump);
    line.firstId = id + 1;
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
          } else if (e.kind == service::EventKind::SaleStep) {
            const auto& v = std::get<service::SaleView>(e.body);
            if (v.outcome.empty()) return;
            const auto [l, a] = where.at(static_cast<std::size_t>(v.pump));
            const Traffic traffic = lines.at(static_cast<std::size_t>(l - 1)).pumps->TotalsOf(a);
            std::lock_guard lock(seen.mutex);
            auto& p = seen.pumps.at(static_cast<std::size_t>(v.pump));
            p.outcomeAt = now;
            p.outcomeTraffic = traffic;
            p.outcome = v.outcome;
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
    const auto start = SteadyClock::now();
    const auto measureFrom =
        start + std::chrono::duration_cast<SteadyClock::duration>(Seconds(s.warmup));
    const auto until =
        measureFrom + std::chrono::duration_cast<SteadyClock::duration>(Seconds(s.seconds));
    std::vector<std::thread> visits;
    std::uint32_t seed = 1;
    for (auto& line : lines)
      for (int lane = 0; lane < atOnce; ++lane)
        visits.emplace_back([&, lane, seed] {
          Visit(station, line, seen, samples, s, lane, atOnce, measureFrom, until, seed);
        }),
            ++seed;
    for (auto& t : visits) t.join();
    station.Unsubscribe(token);
    station.Stop();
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
  app.add_option("--at-once", s.atOnce, "visits under way on a line at once (0: a pump in 8)")
      ->check(CLI::Range(0, 32));
  app.add_option("--lifts-per-sale", s.liftsPerSale, "lift visits between two sales")
      ->check(CLI::Range(0, 100));
  app.add_option("--seconds", s.seconds, "time measured")->check(CLI::Range(0.5, 3600.0));
  app.add_option("--warmup", s.warmup, "time before the measure")->check(CLI::Range(0.0, 60.0));
  app.add_option("--answer-ms", s.answerMs, "the pump's answer time")->check(CLI::Range(0, 20));
  CLI11_PARSE(app, argc, argv);
  try {
    return dartline::bench::Run(s) ? 0 : 1;
  } catch (const std::exception& e) {
    fmt::print(stderr, "event latency: {}\n", e.what());
    return 1;
  }
}
