// How subcommands plug into the program: each Add* function declares its
// subcommand with its options and, when the subcommand is chosen, leaves the
// work to do in Program::run. Options shared by the line commands live in
// LineFlags (line_flags.hpp).
#pragma once

#include <functional>

#include <CLI/CLI.hpp>

#include "line_commands/line_flags.hpp"

namespace dartline::tools {

struct Program {
  LineFlags line;
  std::function<int()> run;  // set by the chosen subcommand
};

void AddDecodeCommand(CLI::App& app, Program& program);
void AddSaleCommand(CLI::App& app, Program& program);
void AddOperationCommands(CLI::App& app, Program& program);
void AddWatchCommand(CLI::App& app, Program& program);
void AddSimCommand(CLI::App& app, Program& program);
void AddServeCommand(CLI::App& app, Program& program);
void AddJournalCommand(CLI::App& app, Program& program);
void AddCollectCommand(CLI::App& app, Program& program);

// Parses the arguments and runs the subcommand; returns the exit code.
int RunCli(int argc, char** argv);

}  // namespace dartline::tools
