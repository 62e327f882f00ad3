// The driver's operations one at a time: status, authorize, stop,
// preset-volume, preset-amount, price, filling, totals.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "command.hpp"
#include "session.hpp"
#include "status_text.hpp"

namespace dartline::tools {
namespace {

// One set of options serves all the operations here, each command having its own copy. `value` is
// a volume, an amount or a price, depending on the command.
struct OperationOptions {
  int pump = 1;
  int nozzle = 1;
  // 0 stands for not given; NozzleCount then falls back on `nozzle`.
  int nozzles = 0;
  double value = 0;
  int counter = 1;
  bool unlock = false;
  SimOptions sim;
};

using Body = std::function<void(Session&, const OperationOptions&)>;

// Throws unless the pump acknowledged (ChannelState 1).
void Acknowledged(Session& s, const OperationOptions& o, const char* what) {
  if (s.Driver().GetChannelState(s.Channel()) == 1) return;
  throw CliError(kExitFailure, s.Explain(fmt::format("pump {}: {}", o.pump, what)));
}

// The larger of the two, so that the count covers the nozzle asked for: 0 and 3 give 3, 2 and 4
// give 4, 6 and 1 give 6.
std::uint8_t NozzleCount(const OperationOptions& o) {
  return static_cast<std::uint8_t>(std::max(o.nozzles, o.nozzle));
}

// Registers one subcommand and hands its fresh options back through `o`, so the caller can tie
// further arguments to them. The callback runs during parsing and merely stores the work; `body`
// runs later, from program.run. Both lambdas hold the options by shared pointer, so these outlive
// this call, but they refer to `program`, which must outlive them.
CLI::App* Add(CLI::App& app, Program& program, const char* name, const char* help, Body body,
              std::shared_ptr<OperationOptions>& o) {
  o = std::make_shared<OperationOptions>();
  auto* cmd = app.add_subcommand(name, help);
  // The same program.line that RunCli ties to the top-level options, so a line option ends up in
  // one place whether it stands before or after the subcommand.
  AddLineOptions(*cmd, program.line);
  AddPumpOption(*cmd, o->pump);
  AddSimOptions(*cmd, o->sim, "Simulated line (without --port)");
  cmd->callback([o, body, &program] {
    // The simulated line needs at least as many pumps as the number asked for: --pump 3 raises a
    // count of 1 to 3. It is done in the callback because the parsed values are not there earlier.
    o->sim.pumps = std::max(o->sim.pumps, o->pump);
    program.run = [o, body, &program] {
      // The session is opened here, not during parsing. A failing body leaves by an exception, so
      // reaching the return means success.
      Session s(program.line, o->sim, o->nozzle);
      body(s, *o);
      return 0;
    };
  });
  return cmd;
}

// The names passed here have no dashes, so CLI11 takes the value as a positional argument, as in
// "preset-volume 20".
void AddValue(CLI::App* cmd, OperationOptions& o, const char* name, const char* help, double high) {
  cmd->add_option(name, o.value, help)->required()->check(FigureIn(0, high));
}

// The range applies to a value that is given; the default of 0 is not checked.
void AddNozzles(CLI::App* cmd, OperationOptions& o) {
  cmd->add_option("--pump-nozzles", o.nozzles, "nozzles the pump has (default: --nozzle)")
      ->check(CLI::Range(1, 6));
}

}  // namespace

void AddOperationCommands(CLI::App& app, Program& program) {
  // Add points this at new options each time. The AddNozzles, AddNozzleOption and AddValue calls
  // for a command must therefore come before the next Add, or they would fill another command's
  // options.
  std::shared_ptr<OperationOptions> o;

  auto* status = Add(
      app, program, "status", "poll a pump and show its status",
      [](Session& s, const OperationOptions& o) {
        // FirstStatus belongs to the session, so the driver argument goes unused. The code it
        // returns is printed only after Acknowledged has passed.
        const std::uint16_t code = s.Call([&](ROD30&) {
          return s.FirstStatus(static_cast<std::uint8_t>(o.pump), NozzleCount(o));
        });
        Acknowledged(s, o, "no valid answer");
        fmt::print("pump {}: {} (0x{:02X})\n", o.pump, StatusText(code), code);
      },
      o);
  AddNozzles(status, *o);

  auto* authorize = Add(
      app, program, "authorize", "authorize a pump for a nozzle",
      [](Session& s, const OperationOptions& o) {
        // The outcome is not taken from the call itself: Acknowledged reads it from the channel
        // state, so no other driver call may come between the two.
        s.Call([&](ROD30& d) { d.Authorize(s.Channel(), o.pump, o.nozzle); });
        Acknowledged(s, o, "the authorization was refused");
        fmt::print("pump {}: authorized, nozzle {}\n", o.pump, o.nozzle);
      },
      o);
  AddNozzleOption(*authorize, o->nozzle);

  Add(
      app, program, "stop", "stop a pump",
      [](Session& s, const OperationOptions& o) {
        s.Call([&](ROD30& d) { d.StopPump(s.Channel(), o.pump, 0); });
        Acknowledged(s, o, "the stop was refused");
        fmt::print("pump {}: stopped\n", o.pump);
      },
      o);

  // The two presets differ in their texts and in the driver method, so one loop builds both from
  // this table.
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
    // `c` is captured by value: the list it comes from is gone by the time the body runs.
    auto* cmd = Add(
        app, program, c.name, c.help,
        [c](Session& s, const OperationOptions& o) {
          // Calls the method chosen in the table: "preset-volume 20" with the default pump and
          // nozzle becomes PresetVolume(channel, 1, 1, 0, 20.0).
          s.Call([&](ROD30& d) { (d.*c.preset)(s.Channel(), o.pump, o.nozzle, 0, o.value); });
          Acknowledged(s, o, "the preset was refused");
          fmt::print("pump {}: preset {} {:.2f}, nozzle {}\n", o.pump, c.what, o.value, o.nozzle);
        },
        o);
    AddNozzleOption(*cmd, o->nozzle);
    AddValue(cmd, *o, c.what, c.valueHelp, 999999.99);
  }

  auto* price = Add(
      app, program, "price", "set the unit price of a nozzle",
      [](Session& s, const OperationOptions& o) {
        // The driver sends the prices of all the pump's nozzles; it learns
        // how many there are from GetPumpState.
        PumpStatusRecord record{};
        s.Call([&](ROD30& d) {
          d.GetPumpState(s.Channel(), static_cast<std::uint8_t>(o.pump), NozzleCount(o), record);
        });
        // Must follow GetPumpState, which gives the driver the nozzle count this call relies on.
        s.Call([&](ROD30& d) { d.SetPrice(s.Channel(), o.pump, o.nozzle, 0, 0, o.value); });
        Acknowledged(s, o, "the price was refused");
        fmt::print("pump {}: price {:.2f}, nozzle {}\n", o.pump, o.value, o.nozzle);
      },
      o);
  AddNozzleOption(*price, o->nozzle);
  AddNozzles(price, *o);
  AddValue(price, *o, "price", "the unit price", 9999.99);

  auto* filling = Add(
      app, program, "filling", "read the volume and amount of the present or last filling",
      [](Session& s, const OperationOptions& o) {
        double volume = 0, amount = 0;
        // ReadFillingAndUnlock fills both figures by reference, while ReadFilling returns the
        // volume and fills just the amount.
        if (o.unlock)
          s.Call([&](ROD30& d) { d.ReadFillingAndUnlock(s.Channel(), o.pump, volume, amount); });
        else
          volume = s.Call([&](ROD30& d) { return d.ReadFilling(s.Channel(), o.pump, amount); });
        Acknowledged(s, o, "no filling figures");
        fmt::print("pump {}: volume {:.2f}, amount {:.2f}\n", o.pump, volume, amount);
      },
      o);
  filling->add_flag("--unlock", o->unlock, "release all nozzles after the readout");

  auto* totals = Add(
      app, program, "totals", "read a total counter",
      [](Session& s, const OperationOptions& o) {
        double total = 0, second = 0;
        // `second` is there because the call needs it; the output shows `total` alone.
        s.Call(
            [&](ROD30& d) { d.ReadTotals(s.Channel(), o.pump, o.counter, total, second, 0, 0); });
        Acknowledged(s, o, "no totals");
        fmt::print("pump {}: counter 0x{:02X}: {:.2f}\n", o.pump, o.counter, total);
      },
      o);
  // The range admits any byte, more than the numbers named in the help; others go to the driver as
  // given. The output shows the number in hex, so 17 appears as 0x11.
  totals
      ->add_option("--counter", o->counter,
                   "counter number: 1..8 volume of nozzle 1..8, 9 all; 0x11..0x18 amount "
                   "counters of nozzle 1..8, 0x19 all (the driver reads the counter's second "
                   "figure: the number of fillings / 100 on an amount counter)")
      ->check(CLI::Range(0, 255))
      ->capture_default_str();
}

}  // namespace dartline::tools
