// The driver's operations one at a time: status, authorize, stop,
// preset-volume, preset-amount, price, filling, totals.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>

#include "command.hpp"
#include "common/figures.hpp"
#include "dartline/sale/sale_engine.hpp"
#include "dartline/sale/status_request.hpp"
#include "line_commands/session.hpp"
#include "line_commands/status_text.hpp"

namespace dartline::tools {
namespace {

struct OperationOptions {
  int pump = 1;
  int nozzle = 1;
  int nozzles = 0;
  std::string value;   // a figure
  std::string prices;  // "1.65,1.70"
  int counter = 1;
  bool unlock = false;
  SimOptions sim;
};

// The operation's context for messages: "pump 3 on line 1 on /dev/ttyUSB0: status".
std::string Context(Session& s, const OperationOptions& o, const char* operation) {
  return fmt::format("{}: {}", s.PumpWhere(o.pump), operation);
}

using Body = std::function<void(Session&, const OperationOptions&)>;

// Throws unless the pump acknowledged (ChannelState 1).
void Acknowledged(Session& s, const OperationOptions& o, const char* operation, const char* what) {
  if (s.Driver().GetChannelState(s.Channel()) == kLineGood) return;
  throw CliError(kExitFailure, s.Explain(fmt::format("{}: {}", Context(s, o, operation), what)));
}

std::uint8_t NozzleCount(const OperationOptions& o) {
  return static_cast<std::uint8_t>(std::max(o.nozzles, o.nozzle));
}

CLI::App* Add(CLI::App& app, Program& program, const char* name, const char* help, Body body,
              std::shared_ptr<OperationOptions>& o) {
  o = std::make_shared<OperationOptions>();
  auto* cmd = app.add_subcommand(name, help);
  AddLineOptions(*cmd, program.line);
  AddPumpOption(*cmd, o->pump);
  const auto simOnly = AddSimOptions(*cmd, o->sim, "Simulated line (without --port)", false);
  cmd->callback([o, body, &program, simOnly, name] {
    RefuseSimOptionsWithPort(program.line, simOnly);
    o->sim.pumps = std::max(o->sim.pumps, o->pump);
    program.run = [o, body, &program, name] {
      Session s(program.line, o->sim, o->nozzle);
      // This process's driver numbers its blocks from 1, as the last one's
      // did: a pump that last accepted block 1 would acknowledge the command
      // and ignore it. A status request takes that loss instead.
      s.Call(Context(s, *o, name), [&](ROD30& d) {
        sale::AskStatus(d, s.Channel(), static_cast<std::uint8_t>(o->pump));
      });
      body(s, *o);
      return 0;
    };
  });
  return cmd;
}

void AddValue(CLI::App* cmd, OperationOptions& o, const char* name, const char* help,
              Hundredths high) {
  cmd->add_option(name, o.value, help)->required()->check(FigureIn(0, high));
}

void AddNozzles(CLI::App* cmd, OperationOptions& o) {
  cmd->add_option("--pump-nozzles", o.nozzles, "nozzles the pump has (default: --nozzle)")
      ->check(WholeIn(1, 6));
}

// The host code beside the pump's own state, which the code may fold away
// ("not programmed" and "filling completed" both read as idle).
std::string StatusLine(Session& s, const OperationOptions& o, std::uint16_t code) {
  const sale::PumpReport& r = s.Reports().Of(s.Channel(), static_cast<std::uint8_t>(o.pump));
  return fmt::format("pump {}: {} (0x{:02X}); the pump reports: {}", o.pump, StatusText(code), code,
                     sale::PumpStateText(r.state));
}

// What an acknowledged command must show in the pump's own state: the link
// acknowledges a command the pump's state does not take just the same.
struct Effect {
  const char* refusal;  // "the pump was not confirmed stopped"
  bool (*taken)(std::uint8_t state);
};

constexpr Effect kStopped{"the pump was not confirmed stopped",
                          [](std::uint8_t state) { return !sale::Live(state); }};
// A customer may lift the nozzle at once: flowing shows the authorization too.
constexpr Effect kAuthorized{"the pump did not take the authorization", [](std::uint8_t state) {
                               return state == sale::kStateAuthorized ||
                                      state == sale::kStateFilling ||
                                      state == sale::kStateMaxReached;
                             }};
// A preset goes after a reset, which the pump reports; the preset itself it
// does not, and it takes none outside the reset state.
constexpr Effect kPreset{"the pump did not take the preset",
                         [](std::uint8_t state) { return state == sale::kStateReset; }};

// What the pump needs before it takes the command, when its state says.
std::string Remedy(const Effect& effect, std::uint8_t state) {
  if (state == sale::kStateNotProgrammed) return " (it needs its prices first: price)";
  if (&effect == &kAuthorized &&
      (state == sale::kStateFillingCompleted || state == sale::kStateMaxReached))
    return " (it needs a reset first, which preset-volume and preset-amount send)";
  if (&effect == &kPreset && sale::Live(state)) return " (stop it first)";
  return "";
}

// The pump's state once a command has been acknowledged, by fresh reports of
// its own (a pump may report its old state once more before the change
// shows). CliError with the pump's words when it does not report the effect.
std::uint8_t ConfirmedState(Session& s, const OperationOptions& o, const char* operation,
                            const Effect& effect) {
  constexpr int kRounds = 3;
  constexpr int kAsksPerRound = 3;
  const auto pump = static_cast<std::uint8_t>(o.pump);
  const std::string context = Context(s, o, operation);
  for (int round = 0; round < kRounds; ++round) {
    if (round > 0) s.Wait(std::chrono::milliseconds(100));
    const bool fresh = s.Call(context, [&](ROD30& d) {
      return sale::FreshReport(d, s.Reports(), s.Channel(), pump, kAsksPerRound);
    });
    if (fresh && effect.taken(s.Reports().Of(s.Channel(), pump).state))
      return s.Reports().Of(s.Channel(), pump).state;
  }
  const std::uint8_t state = s.Reports().Of(s.Channel(), pump).state;
  throw CliError(kExitFailure,
                 s.Explain(fmt::format("{}: {}: it reports {}{}", context, effect.refusal,
                                       sale::PumpStateText(state), Remedy(effect, state))));
}

// What a totals counter counts.
std::string CounterText(int counter) {
  if (counter >= 1 && counter <= 8) return fmt::format("volume of nozzle {}", counter);
  if (counter == 9) return "volume of all nozzles";
  if (counter >= 0x11 && counter <= 0x18) return fmt::format("amount of nozzle {}", counter - 0x10);
  if (counter == 0x19) return "amount of all nozzles";
  return "not a counter the pumps define";
}

}  // namespace

void AddOperationCommands(CLI::App& app, Program& program) {
  std::shared_ptr<OperationOptions> o;

  auto* status = Add(
      app, program, "status", "poll a pump and show its status",
      [](Session& s, const OperationOptions& o) {
        const std::uint16_t code = s.Call(Context(s, o, "status"), [&](ROD30&) {
          return s.FirstStatus(static_cast<std::uint8_t>(o.pump), NozzleCount(o));
        });
        Acknowledged(s, o, "status", "no valid answer");
        fmt::print("{}\n", StatusLine(s, o, code));
      },
      o);
  AddNozzles(status, *o);

  auto* authorize = Add(
      app, program, "authorize", "authorize a pump for a nozzle",
      [](Session& s, const OperationOptions& o) {
        s.Call(Context(s, o, "authorize"),
               [&](ROD30& d) { d.Authorize(s.Channel(), o.pump, o.nozzle); });
        Acknowledged(s, o, "authorize", "the authorization was refused");
        const std::uint8_t state = ConfirmedState(s, o, "authorize", kAuthorized);
        fmt::print("pump {}: authorized, nozzle {}; the pump reports: {}\n", o.pump, o.nozzle,
                   sale::PumpStateText(state));
      },
      o);
  AddNozzleOption(*authorize, o->nozzle);

  Add(
      app, program, "stop", "stop a pump",
      [](Session& s, const OperationOptions& o) {
        s.Call(Context(s, o, "stop"), [&](ROD30& d) { d.StopPump(s.Channel(), o.pump, 0); });
        Acknowledged(s, o, "stop", "the stop was refused");
        const std::uint8_t state = ConfirmedState(s, o, "stop", kStopped);
        fmt::print("pump {}: stopped; the pump reports: {}\n", o.pump, sale::PumpStateText(state));
      },
      o);

  struct PresetCommand {
    const char* name;
    const char* help;
    const char* what;       // "volume" or "amount"
    const char* valueHelp;  // help of the value argument
    void (ROD30::*preset)(int32, int32, int32, int32, double);
  };
  for (const PresetCommand& c : {PresetCommand{"preset-volume", "preset the next filling by volume",
                                               "volume", "the volume", &ROD30::PresetVolume},
                                 PresetCommand{"preset-amount", "preset the next filling by amount",
                                               "amount", "the amount", &ROD30::PresetAmount}}) {
    auto* cmd = Add(
        app, program, c.name, c.help,
        [c](Session& s, const OperationOptions& o) {
          const Hundredths value = FigureOf(o.value);
          s.Call(Context(s, o, c.name), [&](ROD30& d) {
            (d.*c.preset)(s.Channel(), o.pump, o.nozzle, 0, static_cast<double>(value) / 100);
          });
          Acknowledged(s, o, c.name, "the preset was refused");
          const std::uint8_t state = ConfirmedState(s, o, c.name, kPreset);
          fmt::print("pump {}: preset {} {}, nozzle {}; the pump reports: {}\n", o.pump, c.what,
                     FigureText(value), o.nozzle, sale::PumpStateText(state));
        },
        o);
    AddNozzleOption(*cmd, o->nozzle);
    AddValue(cmd, *o, c.what, c.valueHelp, sale::kMaxFigure);
  }

  auto* price = Add(
      app, program, "price", "set the unit prices of all nozzles of a pump",
      [](Session& s, const OperationOptions& o) {
        const sale::NozzlePrices prices = ParsePrices(o.prices);
        if (s.Simulated() && prices.count != o.sim.nozzles)
          throw CliError(kExitUsage,
                         fmt::format("--prices: {} price(s) for simulated pumps with {} "
                                     "nozzle(s) (--nozzles)",
                                     prices.count, o.sim.nozzles));
        const sale::PriceResult r = sale::SetPumpPrices(s.Driver(), s.Reports(), s.Channel(),
                                                        static_cast<std::uint8_t>(o.pump), prices);
        if (r.failure != sale::SaleFailure::None)
          throw CliError(kExitFailure, s.Explain(r.reason + " (price)"));
        std::string shown;
        for (int n = 1; n <= prices.count; ++n)
          shown += fmt::format("{}nozzle {} {}", n == 1 ? "" : ", ", n, FigureText(prices.Of(n)));
        fmt::print("pump {}: prices {}; the pump reports: {}\n", o.pump, shown,
                   sale::PumpStateText(r.pumpState));
      },
      o);
  price
      ->add_option("--prices", o->prices,
                   "unit prices of all the pump's nozzles, nozzle 1 first (e.g. 1.65,1.70)")
      ->required()
      ->check(PricesList());

  auto* filling = Add(
      app, program, "filling", "read the volume and amount of the present or last filling",
      [](Session& s, const OperationOptions& o) {
        double volume = 0, amount = 0;
        const std::string context = Context(s, o, "filling");
        if (o.unlock)
          s.Call(context,
                 [&](ROD30& d) { d.ReadFillingAndUnlock(s.Channel(), o.pump, volume, amount); });
        else
          volume =
              s.Call(context, [&](ROD30& d) { return d.ReadFilling(s.Channel(), o.pump, amount); });
        Acknowledged(s, o, "filling", "no filling figures");
        fmt::print("pump {}: volume {:.2f}, amount {:.2f}\n", o.pump, volume, amount);
      },
      o);
  filling->add_flag("--unlock", o->unlock, "release all nozzles after the readout");

  auto* totals = Add(
      app, program, "totals", "read a total counter",
      [](Session& s, const OperationOptions& o) {
        double total = 0, second = 0;
        const auto& reports = s.Reports().Of(s.Channel(), static_cast<std::uint8_t>(o.pump));
        const std::uint32_t mark = reports.totalReports;
        s.Call(Context(s, o, "totals"), [&](ROD30& d) {
          d.ReadTotals(s.Channel(), o.pump, o.counter, total, second, 0, 0);
        });
        Acknowledged(s, o, "totals", "no totals");
        std::string line = fmt::format("pump {}: counter 0x{:02X} ({}): {:.2f}", o.pump, o.counter,
                                       CounterText(o.counter), total);
        if (o.counter >= 0x11 && o.counter <= 0x19)
          line +=
              " - the driver returns the pump's second field, which for an amount counter is "
              "the number of fillings / 100, not money";
        if (reports.totalReports != mark && reports.counter == o.counter)
          line += fmt::format("; the pump's total: {}", FigureText(reports.total));
        fmt::print("{}\n", line);
      },
      o);
  totals
      ->add_option("--counter", o->counter,
                   "counter number: 1..8 volume of nozzle 1..8, 9 all; 0x11..0x18 amount "
                   "of nozzle 1..8, 0x19 all")
      ->check(CLI::Range(0, 255))
      ->capture_default_str();
}

}  // namespace dartline::tools
