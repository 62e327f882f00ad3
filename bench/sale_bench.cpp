// A sale at the wire's speed: how long a sale takes beside the time its own
// exchanges need on the wire, on a pseudo-terminal against a pump paced at
// 9600 baud 8O1 (PacedPumps) whose customer lifts the nozzle soon after the
// authorization and hangs up when the preset is reached.
//
// Two hosts, one after the other:
//   sale     the stack of `dartline sale --port`: RunSale over the driver,
//            the line service and the serial transport, polling every 200 ms
//            where the engine waits for the pump;
//   station  the forecourt service's Station (what `dartline serve` runs,
//            without its HTTP side) with the pty as a line's device, the sale
//            asked for through Authorize on pump 1, its steps seen as events;
//            with --station-pumps the others are polled meanwhile, and the
//            wire time counted is pump 1's own exchanges.
// For each sale: from the start (Start, Authorize) to "authorized", set
// against the wire time of the bytes exchanged meanwhile plus the driver's
// 600 ms pause; and from "filling completed" to the sale's end, against the
// wire time of its exchanges plus the driver's 20 ms pause before it
// releases the nozzles (shown against the wire alone too). The wire time counts 11 bit times for
// every character both ways and the pump's answer time before every answer. Nothing here asserts a
// time; the figures are printed.
#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dartline/line/line_service.hpp"
#include "dartline/line/serial_transport.hpp"
#include "dartline/ro30.hpp"
#include "dartline/sale/sale_engine.hpp"
#include "paced_pumps.hpp"
#include "service/journal.hpp"
#include "service/log.hpp"
#include "service/station.hpp"
#include "temp_dir.hpp"

namespace dartline::bench {
namespace {

using Seconds = std::chrono::duration<double>;
using SteadyClock = std::chrono::steady_clock;

// The driver's own pauses: after an acknowledged authorization, and before it
// releases all nozzles after the readout.
constexpr Seconds kAuthorizePause = std::chrono::milliseconds(600);
constexpr Seconds kReleasePause = std::chrono::milliseconds(20);
constexpr std::uint8_t kChannel = 1;

struct Settings {
  int sales = 3;
  int answerMs = 3;
  int stationPumps = 1;
  std::string volume = "10.00";
  bool engine = true;
  bool station = true;
};

// A moment of the sale: when, and the line's traffic so far.
struct Mark {
  SteadyClock::time_point at{};
  Traffic traffic;
};

Seconds WireBetween(const Mark& from, const Mark& to, const Settings& s) {
  const auto characters = static_cast<double>(to.traffic.bytesIn + to.traffic.bytesOut -
                                              from.traffic.bytesIn - from.traffic.bytesOut);
  const auto answers = static_cast<double>(to.traffic.answers - from.traffic.answers);
  return Seconds(characters * kBitsPerCharacter / kBaud) +
         std::chrono::milliseconds(s.answerMs) * answers;
}

// The marks of one sale, from its start to its end.
struct SaleMarks {
  Mark start, authorized, ended, closed;
  bool completed = false;
};

struct Figures {
  std::vector<double> authorizeRatio;  // elapsed / (wire + pause)
  std::vector<double> endRatio;        // elapsed / (wire + pause)
  int completed = 0;
};

void Print(const char* host, const SaleMarks& m, const Settings& s, Figures& f) {
  const Seconds toAuthorized = m.authorized.at - m.start.at;
  const Seconds wireToAuthorized = WireBetween(m.start, m.authorized, s);
  const Seconds toEnd = m.closed.at - m.ended.at;
  const Seconds wireToEnd = WireBetween(m.ended, m.closed, s);
  const double a = toAuthorized / (wireToAuthorized + kAuthorizePause);
  const double e = toEnd / (wireToEnd + kReleasePause);
  f.authorizeRatio.push_back(a);
  f.endRatio.push_back(e);
  if (m.completed) ++f.completed;
  fmt::print(
      "  {:<8} {}  to authorized {:.3f} s: wire {:.3f} s + pause 0.600 s, ratio {:.3f};  filling "
      "completed to end {:.3f} s: wire {:.3f} s + pause 0.020 s, ratio {:.3f} (to the wire "
      "alone {:.3f})\n",
      host, m.completed ? "completed" : "NOT completed", toAuthorized.count(),
      wireToAuthorized.count(), a, toEnd.count(), wireToEnd.count(), e, toEnd / wireToEnd);
}

// True when every sale completed.
bool Summary(const char* host, const Figures& f) {
  if (f.authorizeRatio.empty()) return false;
  auto worst = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
  auto best = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  fmt::print(
      "  {:<8} over {} sales: to authorized {:.3f} to {:.3f} of wire + pause; filling completed "
      "to end {:.3f} to {:.3f} of wire + pause (goal: at most 1.10 each)\n",
      host, f.authorizeRatio.size(), best(f.authorizeRatio), worst(f.authorizeRatio),
      best(f.endRatio), worst(f.endRatio));
  return f.completed == static_cast<int>(f.authorizeRatio.size());
}

sim::PumpSettings Pump(const Settings& s) {
  sim::PumpSettings p;
  p.responseDelay = std::chrono::milliseconds(s.answerMs);
  p.flowRate = 1000;  // 10 units a second: the filling is not what is measured
  return p;
}

sale::Hundredths VolumeOf(const std::string& text) {
  return static_cast<sale::Hundredths>(std::stod(text) * 100 + 0.5);
}

// ---- the stack of `dartline sale` -------------------------------------------

class Marker final : public sale::SaleObserver {
 public:
  Marker(PacedPumps& pumps, SaleMarks& marks) : pumps_(pumps), marks_(marks) {}
  bool OnStep(const sale::SaleRecord& r) override {
    const Mark now{SteadyClock::now(), pumps_.Totals()};
    if (r.step == sale::SaleStep::Authorized) marks_.authorized = now;
    if (r.step == sale::SaleStep::Ended) marks_.ended = now;
    if (r.step == sale::SaleStep::Closed) marks_.closed = now;
    return true;
  }

 private:
  PacedPumps& pumps_;
  SaleMarks& marks_;
};

bool RunEngine(const Settings& s) {
  PacedPumps pumps(1, Pump(s));
  pumps.AddCustomers({});
  pumps.Start();
  line::SerialTransport serial(pumps.Device());
  line::LineService service;
  service.Attach(kChannel, serial);
  sale::PumpReports reports(service);
  std::unique_ptr<ROD30> driver(GetRO30(0, 0, &reports));
  driver->SetupChannel(kChannel);
  if (service.GetLineError(kChannel) != 0)
    throw std::runtime_error("cannot open " + pumps.Device());
  sale::SaleRequest request;
  request.nozzle = 1;
  request.nozzles = 1;
  request.prices.value[0] = 165;
  request.prices.count = 1;
  request.preset = {sale::PresetKind::Volume, VolumeOf(s.volume)};
  Figures f;
  for (int i = 0; i < s.sales; ++i) {
    SaleMarks marks;
    Marker marker(pumps, marks);
    sale::SaleEngine engine(*driver, reports, kChannel, 1);
    engine.SetObserver(&marker);
    marks.start = {SteadyClock::now(), pumps.Totals()};
    const sale::SaleRecord r = sale::RunSale(engine, request);
    marks.completed = r.outcome == sale::SaleOutcome::Completed;
    if (!marks.completed) fmt::print("  sale     failed: {}\n", r.reason);
    Print("sale", marks, s, f);
  }
  pumps.Stop();
  return Summary("sale", f);
}

// ---- the forecourt service --------------------------------------------------

bool RunStation(const Settings& s) {
  PacedPumps pumps(s.stationPumps, Pump(s));
  pumps.AddCustomers({});
  pumps.Start();
  const TempDir temp;
  std::FILE* quiet = std::fopen("/dev/null", "w");
  Figures f;
  {
    service::Log log(service::LogLevel::Error, quiet);
    service::Journal journal(std::filesystem::path(temp.path) / "journal.db");
    service::StationConfig c;
    c.grades = {{"95", 165}};
    c.unpaidLimit = 100;  // sells on without closing its sales
    service::LineConfig line;
    line.number = 1;
    line.device = pumps.Device();
    c.lines.push_back(line);
    for (int a = 1; a <= s.stationPumps; ++a) {
      service::PumpConfig p;
      p.id = a;
      p.line = 1;
      p.address = a;
      p.grades = {"95"};
      c.pumps.push_back(p);
    }
    service::Station station(c, journal, log);
    std::mutex mutex;
    SaleMarks marks;  // of the one sale under way
    bool closed = false;
    const auto token = station.Subscribe(
        [&](const service::Event& e) {
          if (e.kind != service::EventKind::Sale) return;
          const auto& sale = std::get<service::SaleView>(e.body);
          const Mark now{SteadyClock::now(), pumps.TotalsOf(1)};
          std::lock_guard lock(mutex);
          if (sale.step == service::SaleStep::Authorized) marks.authorized = now;
          if (sale.step == service::SaleStep::Ended) marks.ended = now;
          // The sale's last event carries its outcome.
          if (sale.outcome != service::SaleOutcome::Running) {
            marks.closed = now;
            marks.completed = sale.outcome == service::SaleOutcome::Completed;
            closed = true;
          }
        },
        station.LastSeq());
    station.Start();
    // Until every pump shows online and idle (programmed), and a second
    // more for the line's first asks of each pump's status: the sale's pump
    // shares the line with them, and start-up is not what is measured.
    const auto allIdle = [&] {
      for (int a = 1; a <= s.stationPumps; ++a) {
        const auto v = station.Pump(a);
        if (!v || !v->online || v->stateText != "idle") return false;
      }
      return true;
    };
    for (int i = 0; i < 1000 && !allIdle(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (int i = 0; i < s.sales; ++i) {
      service::AuthorizeRequest request;
      request.nozzle = 1;
      request.preset = {service::PresetKind::Volume, VolumeOf(s.volume)};
      service::AuthorizeResult r;
      for (int tries = 0; tries < 200; ++tries) {
        {
          std::lock_guard lock(mutex);
          marks = {};
          closed = false;
          marks.start = {SteadyClock::now(), pumps.TotalsOf(1)};
        }
        // Refused while the last sale's pump is still being hung up.
        r = station.Authorize(1, request);
        if (r.refusal == service::Refusal::None) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (r.refusal != service::Refusal::None) throw std::runtime_error("refused: " + r.message);
      for (int w = 0; w < 6000; ++w) {
        {
          std::lock_guard lock(mutex);
          if (closed) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      std::lock_guard lock(mutex);
      Print("station", marks, s, f);
    }
    station.Unsubscribe(token);
    station.Shutdown();
  }
  std::fclose(quiet);
  pumps.Stop();
  return Summary("station", f);
}

}  // namespace
}  // namespace dartline::bench

int main(int argc, char** argv) {
  dartline::bench::Settings s;
  CLI::App app("A sale beside the wire time of its exchanges, on a paced pseudo-terminal");
  app.add_option("--sales", s.sales, "sales for each host")->check(CLI::Range(1, 100));
  app.add_option("--volume", s.volume, "preset volume of each sale");
  app.add_option("--answer-ms", s.answerMs, "the pump's answer time")->check(CLI::Range(0, 20));
  app.add_option("--station-pumps", s.stationPumps, "pumps on the station's line (the sale on 1)")
      ->check(CLI::Range(1, 32));
  app.add_flag("!--no-sale", s.engine, "skip the `dartline sale` stack");
  app.add_flag("!--no-station", s.station, "skip the forecourt service");
  CLI11_PARSE(app, argc, argv);
  try {
    fmt::print("sales of {} on a pty paced at 9600 baud 8O1, answer time {} ms\n", s.volume,
               s.answerMs);
    bool completed = true;
    if (s.engine) completed = dartline::bench::RunEngine(s) && completed;
    if (s.station) completed = dartline::bench::RunStation(s) && completed;
    return completed ? 0 : 1;
  } catch (const std::exception& e) {
    fmt::print(stderr, "sale bench: {}\n", e.what());
    return 1;
  }
}
