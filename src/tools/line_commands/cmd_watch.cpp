// dartline watch: a live table of the pumps of a line.
#include <fmt/format.h>

#include <cstdio>
#include <memory>

#include "command.hpp"
#include "common/figures.hpp"
#include "common/stop_signal.hpp"
#include "common/terminal.hpp"
#include "line_commands/session.hpp"
#include "line_commands/status_text.hpp"

namespace dartline::tools {
namespace {

struct WatchOptions {
  int intervalMs = 500;
  int count = 0;  // refreshes; 0: until interrupted
  SimOptions sim;
};

// One row: the host code in words, the code, and the state as the pump
// reported it; a pump that does not answer says why in the last column.
std::string Row(int pump, const std::string& status, const std::string& code,
                const std::string& reported) {
  return fmt::format("{:>4}  {:<26}  {:<4}  {}\n", pump, status, code, reported);
}

int Watch(const LineFlags& lo, const WatchOptions& o) {
  Session s(lo, o.sim);
  s.SetSpeed(1);  // a simulated line is watched in real time too
  const bool tty = StdoutIsTerminal() && !lo.trace;
  StopOnSignals(StopSignals::Interrupt);
  for (int round = 1; !StopRequested() && (o.count == 0 || round <= o.count); ++round) {
    std::string table = fmt::format("{}, refresh {}\n{:>4}  {:<26}  {:<4}  {}\n", s.Where(), round,
                                    "pump", "status", "code", "pump reports");
    for (int pump = 1; pump <= o.sim.pumps; ++pump) {
      const auto number = static_cast<std::uint8_t>(pump);
      // A pump that does not answer is a row of the table, not the end of it.
      std::string problem;
      std::uint16_t code = 0;
      try {
        code = s.Call(s.PumpWhere(pump) + ": status", [&](ROD30& d) -> std::uint16_t {
          // A pump reports on change only: the first refresh asks it afresh.
          if (round == 1) return s.FirstStatus(number, 1);
          return d.PollStatus(s.Channel(), number);
        });
        if (s.Driver().GetChannelState(s.Channel()) != kLineGood)
          problem = "no valid answer: " + s.LineProblem();
      } catch (const CliError& e) {
        if (e.exitCode() != kExitFailure) throw;
        problem = e.what();
      }
      if (problem.empty())
        table += Row(pump, StatusText(code), fmt::format("0x{:02X}", code),
                     sale::PumpStateText(s.Reports().Of(s.Channel(), number).state));
      else
        table += Row(pump, "no answer", "-", problem);
    }
    // In place on a terminal: back to where the last table began.
    if (tty && round > 1) fmt::print("\x1b[{}A\x1b[J", o.sim.pumps + 2);
    fmt::print("{}", table);
    std::fflush(stdout);
    if (o.count == 0 || round < o.count) s.Wait(std::chrono::milliseconds(o.intervalMs));
  }
  return 0;
}

}  // namespace

void AddWatchCommand(CLI::App& app, Program& program) {
  auto o = std::make_shared<WatchOptions>();
  auto* cmd = app.add_subcommand("watch", "a live table of the pumps of a line");
  AddLineOptions(*cmd, program.line);
  const auto simOnly = AddSimOptions(*cmd, o->sim, "Pumps (and the simulated line without --port)");
  cmd->add_option("--interval", o->intervalMs, "ms between refreshes")
      ->check(WholeIn(10, 600000))
      ->capture_default_str();
  cmd->add_option("--count", o->count, "refreshes before exiting (0: until Ctrl-C)")
      ->check(WholeIn(0, 1'000'000'000))
      ->capture_default_str();
  cmd->callback([o, &program, simOnly] {
    RefuseSimOptionsWithPort(program.line, simOnly);
    program.run = [o, &program] { return Watch(program.line, *o); };
  });
}

}  // namespace dartline::tools
