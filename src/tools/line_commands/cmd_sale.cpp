// dartline sale: a whole sale through the sale engine, shown as it happens.
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>

#include "command.hpp"
#include "common/figures.hpp"
#include "common/stop_signal.hpp"
#include "dartline/sale/sale_engine.hpp"
#include "line_commands/session.hpp"
#include "line_commands/status_text.hpp"

namespace dartline::tools {
namespace {

struct SaleOptions {
  int pump = 1;
  int nozzle = 1;
  std::string prices;  // "1.65,1.70"; empty: 1.65 on a one-nozzle simulated pump
  std::string volume;
  std::string amount;
  double speed = 10;
  int pollMs = 200;
  int timeoutS = 300;
  SimOptions sim;
};

constexpr Hundredths kDefaultPrice = 165;
constexpr Hundredths kDefaultVolume = 1000;

// The request the options ask for; CliError (usage) when it breaks a rule.
sale::SaleRequest RequestOf(const SaleOptions& o, bool simulated) {
  sale::SaleRequest r;
  r.nozzle = static_cast<std::uint8_t>(o.nozzle);
  if (!o.prices.empty()) {
    r.prices = ParsePrices(o.prices);
  } else if (simulated && o.sim.nozzles == 1) {
    r.prices.value[0] = kDefaultPrice;
    r.prices.count = 1;
  } else {
    throw CliError(kExitUsage,
                   simulated ? fmt::format("--prices: the simulated pumps have {} nozzles; give "
                                           "a price for each (e.g. --prices 1.65,1.70)",
                                           o.sim.nozzles)
                             : "--prices: give the price of every nozzle of the pump (e.g. "
                               "--prices 1.65,1.70)");
  }
  r.nozzles = r.prices.count;
  if (simulated && r.nozzles != o.sim.nozzles)
    throw CliError(kExitUsage,
                   fmt::format("--prices: {} price(s) for simulated pumps with {} nozzle(s) "
                               "(--nozzles)",
                               r.nozzles, o.sim.nozzles));
  if (!o.amount.empty())
    r.preset = {sale::PresetKind::Amount, FigureOf(o.amount)};
  else
    r.preset = {sale::PresetKind::Volume, o.volume.empty() ? kDefaultVolume : FigureOf(o.volume)};
  if (const std::string problem = sale::CheckRequest(r); !problem.empty())
    throw CliError(kExitUsage, problem);
  return r;
}

// Shows the sale as the engine reports it: each step, each change of the
// pump's state, and the figures while fuel flows.
class Sale : public sale::SaleObserver {
 public:
  Sale(const LineFlags& line, const SaleOptions& o, const sale::SaleRequest& request)
      : o_(o), request_(request), s_(line, o.sim, o.nozzle), ch_(s_.Channel()) {
    if (s_.Simulated()) s_.SetSpeed(o.speed);
  }

  int Run() {
    const int pump = o_.pump;
    fmt::print("sale on pump {} nozzle {}, {}\n", pump, o_.nozzle, s_.Where());
    std::string prices;
    for (int n = 1; n <= request_.prices.count; ++n)
      prices += fmt::format("{}{}: {}", n == 1 ? "" : ", ", n, FigureText(request_.prices.Of(n)));
    fmt::print("prices       nozzle {}\n", prices);
    fmt::print("preset       {} {}\n",
               request_.preset.kind == sale::PresetKind::Amount ? "amount" : "volume",
               FigureText(request_.preset.value));

    sale::EngineSettings settings;
    settings.fillingTimeout = std::chrono::seconds(o_.timeoutS);
    // A field engineer waits for the verdict: a silent pump or a lost line
    // is given up on sooner than a forecourt service would (a pump answers
    // within 25 ms; the stop is tried at every poll meanwhile).
    settings.statusTimeout = std::chrono::seconds(2);
    settings.lineLostAfter = std::chrono::seconds(3);
    settings.stopTimeout = std::chrono::seconds(5);
    sale::SaleEngine engine(s_.Driver(), s_.Reports(), ch_, static_cast<std::uint8_t>(pump),
                            settings);
    engine.SetObserver(this);
    sale::RunOptions run;
    run.pollInterval = std::chrono::milliseconds(o_.pollMs);
    run.now = [this] { return s_.Now(); };
    run.wait = [this](sale::Micros pause) {
      s_.Wait(std::chrono::duration_cast<std::chrono::milliseconds>(pause));
    };
    run.keepGoing = [this] {
      Progress();
      return !StopRequested();
    };
    StopOnSignals(StopSignals::InterruptAndTerminate);
    sale::SaleRecord r;
    try {
      r = sale::RunSale(engine, request_, run);
    } catch (const std::exception& e) {
      // Our own output failed mid-sale (a full disk, say): the run has
      // stopped the pump and read out; say so on the error stream.
      DefaultSignals();
      const sale::SaleRecord& ended = engine.Record();
      throw CliError(kExitFailure,
                     fmt::format("{}; the sale was ended: {}{}", e.what(), Explain(ended),
                                 ended.pumpStopped || !ended.commandSent
                                     ? ""
                                     : "; the pump is NOT confirmed stopped"));
    }
    DefaultSignals();
    Progress();
    return Report(r);
  }

  bool OnStep(const sale::SaleRecord& r) override {
    Progress();
    std::string detail;
    if (r.step == sale::SaleStep::Requested)
      detail = r.totalBefore ? fmt::format(" (volume total of nozzle {}: {})", o_.nozzle,
                                           FigureText(*r.totalBefore))
                             : " (the pump gives no totals)";
    if (r.step != sale::SaleStep::Closed)
      fmt::print("step         {}{}  at {:.1f} s\n", sale::StepText(r.step), detail, Seconds());
    return true;
  }

 private:
  double Seconds() const { return std::chrono::duration<double>(s_.Now() - origin_).count(); }

  // A change of status, and the figures while fuel flows (once a second).
  void Progress() {
    const sale::PumpReport& p = s_.Reports().Of(ch_, static_cast<std::uint8_t>(o_.pump));
    const std::uint8_t code = s_.Driver().PumpState[ch_][o_.pump].Status;
    if (code != lastCode_ || p.state != lastState_) {
      lastCode_ = code;
      lastState_ = p.state;
      fmt::print("status       {:<24} (0x{:02X})  pump: {:<17}  at {:.1f} s\n", StatusText(code),
                 code, sale::PumpStateText(p.state), Seconds());
    }
    if (p.fillingReports != lastFillings_ && p.state == sale::kStateFilling &&
        s_.Now() - lastFigures_ >= std::chrono::seconds(1)) {
      lastFillings_ = p.fillingReports;
      lastFigures_ = s_.Now();
      fmt::print("  flowing    volume {:>8}, amount {:>8}\n", FigureText(p.volume),
                 FigureText(p.amount));
    }
  }

  int Report(const sale::SaleRecord& r) {
    if (r.figuresRead)
      fmt::print("filling      volume {}, amount {}\n", FigureText(r.volume), FigureText(r.amount));
    if (r.totalBefore && r.totalAfter)
      fmt::print("totals       volume of nozzle {}: {} before, {} after\n", o_.nozzle,
                 FigureText(*r.totalBefore), FigureText(*r.totalAfter));
    if (auto* line = s_.SimLine()) {
      const auto* pump = line->Pump(static_cast<std::uint8_t>(o_.pump));
      const auto& t = pump->Totals(static_cast<std::uint8_t>(o_.nozzle));
      fmt::print("simulator    nozzle {} counters: volume {}, amount {}, fillings {}; pump {}\n",
                 o_.nozzle, FigureText(t.volume), FigureText(t.amount), t.fillings,
                 sale::PumpStateText(static_cast<std::uint8_t>(pump->State())));
    }
    if (r.commandSent)
      fmt::print("pump         {}\n",
                 r.pumpStopped ? fmt::format("stopped ({})", sale::PumpStateText(r.pumpState))
                               : "NOT confirmed stopped: it may still be live");
    if (r.outcome == sale::SaleOutcome::Completed) {
      fmt::print("result       completed, figures confirmed\n");
      return 0;
    }
    fmt::print("result       {}\n", sale::OutcomeText(r.outcome));
    throw CliError(kExitFailure, Explain(r));
  }

  // "sale on pump 1, line 1 on /dev/ttyUSB0: <reason>; dispensed ..."
  std::string Explain(const sale::SaleRecord& r) {
    std::string reason = r.reason.empty() ? sale::OutcomeText(r.outcome) : r.reason;
    const std::string engineWhere = fmt::format("pump {} on line {}: ", o_.pump, ch_);
    if (reason.rfind(engineWhere, 0) == 0) reason.erase(0, engineWhere.size());
    std::string message = fmt::format("sale on pump {}, {}: {}", o_.pump, s_.Where(), reason);
    if (r.failure == sale::SaleFailure::NoAnswer || r.failure == sale::SaleFailure::LineLost)
      message = s_.Explain(message);
    if (r.figuresRead && r.commandSent && r.outcome != sale::SaleOutcome::Refused)
      message += fmt::format("; dispensed volume {}, amount {}", FigureText(r.volume),
                             FigureText(r.amount));
    return message;
  }

  const SaleOptions& o_;
  sale::SaleRequest request_;
  Session s_;
  std::uint8_t ch_;
  line::Micros origin_ = s_.Now();
  int lastCode_ = -1;
  int lastState_ = -1;
  std::uint32_t lastFillings_ = 0;
  line::Micros lastFigures_{-std::chrono::hours(1)};
};

}  // namespace

void AddSaleCommand(CLI::App& app, Program& program) {
  auto o = std::make_shared<SaleOptions>();
  auto* cmd = app.add_subcommand(
      "sale", "run a whole sale: prices, preset, authorize, fill, read the filling and totals");
  AddLineOptions(*cmd, program.line);
  AddPumpOption(*cmd, o->pump);
  AddNozzleOption(*cmd, o->nozzle);
  cmd->add_option("--prices", o->prices,
                  "unit prices of all the pump's nozzles, nozzle 1 first (e.g. 1.65,1.70; one "
                  "value: a one-nozzle pump); default on a one-nozzle simulated pump: 1.65")
      ->check(PricesList());
  auto* volume =
      cmd->add_option("--volume", o->volume, "preset volume, below 1000.00 (default 10.00)")
          ->check(FigureIn(1, sale::kMaxReadableVolume));
  cmd->add_option("--amount", o->amount, "preset amount instead of a volume")
      ->check(FigureIn(1, sale::kMaxFigure))
      ->excludes(volume);
  cmd->add_option("--poll", o->pollMs,
                  "ms between polls while the sale waits for the pump (the other steps follow "
                  "at once)")
      ->check(WholeIn(10, 10000))
      ->capture_default_str();
  cmd->add_option("--timeout", o->timeoutS,
                  "stop the pump when the filling has not ended this many seconds after the "
                  "authorization")
      ->check(WholeIn(1, 86400))
      ->capture_default_str();
  auto* speed = cmd->add_option("--speed", o->speed,
                                "simulated line: how many times faster than real time the sale "
                                "is shown (0: as fast as it runs)")
                    ->check(DecimalIn(0, 1e6))
                    ->capture_default_str();
  auto simOptions = AddSimOptions(*cmd, o->sim, "Simulated line (without --port)");
  simOptions.push_back(speed);
  cmd->footer(
      "Exit status 0 only for a sale whose figures were read and confirmed. Ctrl-C stops the "
      "pump, reads out what was dispensed and reports it. Without --port the sale runs on the "
      "embedded simulated line, whose customer lifts the nozzle by itself.");
  cmd->callback([o, &program, simOptions] {
    RefuseSimOptionsWithPort(program.line, simOptions);
    o->sim.pumps = std::max(o->sim.pumps, o->pump);
    const sale::SaleRequest request = RequestOf(*o, program.line.port.empty());
    program.run = [o, &program, request] { return Sale(program.line, *o, request).Run(); };
  });
}

}  // namespace dartline::tools
