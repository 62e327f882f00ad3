// dartline watch: a live table of the pumps of a line.
#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <memory>

#include "command.hpp"
#include "session.hpp"
#include "status_text.hpp"
#include "terminal.hpp"

namespace dartline::tools {
namespace {

volatile std::sig_atomic_t gStop = 0;
void OnSignal(int) {
  gStop = 1;
}

struct WatchOptions {
  int intervalMs = 500;
  int count = 0;  // refreshes; 0: until interrupted
  SimOptions sim;
};

int Watch(const LineOptions& lo, const WatchOptions& o) {
  Session s(lo, o.sim);
  s.SetSpeed(1);  // a simulated line is watched in real time too
  const bool tty = StdoutIsTerminal() && !lo.trace;
  gStop = 0;
  std::signal(SIGINT, OnSignal);
  for (int round = 1; !gStop && (o.count == 0 || round <= o.count); ++round) {
    std::string table = fmt::format("line {}, refresh {}\n{:>4}  {:<30} {}\n", s.Channel(), round,
                                    "pump", "status", "code");
    for (int pump = 1; pump <= o.sim.pumps; ++pump) {
      // A pump that does not answer is a row of the table, not the end of it.
      std::string problem;
      std::uint16_t code = 0;
      try {
        code = s.Call(
            [&](ROD30& d) { return d.PollStatus(s.Channel(), static_cast<std::uint8_t>(pump)); });
        if (s.Driver().GetChannelState(s.Channel()) != 1) {
          problem = "no valid answer: " + s.LineProblem();
        }
      } catch (const CliError& e) {
        if (e.exitCode() != kExitFailure) throw;
        problem = e.what();
      }
      table += fmt::format("{:>4}  {:<30} {}\n", pump, problem.empty() ? StatusText(code) : problem,
                           problem.empty() ? fmt::format("0x{:02X}", code) : "-");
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
  AddSimOptions(*cmd, o->sim, "Pumps (and the simulated line without --port)");
  cmd->add_option("--interval", o->intervalMs, "ms between refreshes")
      ->check(CLI::Range(10, 600000))
      ->capture_default_str();
  cmd->add_option("--count", o->count, "refreshes before exiting (0: until Ctrl-C)")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  cmd->callback([o, &program] { program.run = [o, &program] { return Watch(program.line, *o); }; });
}

}  // namespace dartline::tools
