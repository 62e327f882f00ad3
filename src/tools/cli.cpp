// The program: subcommands, parsing, and failures as one line and an exit code.
#include <fmt/format.h>

#include <cstdio>

#include "cli_error.hpp"
#include "command.hpp"
#include "dartline/exceptions.hpp"

namespace dartline::tools {
namespace {

void Fail(const std::string& message) {
  fmt::print(stderr, "dartline: {}\n", message);
}

// Options given before the subcommand that it has no use for.
void RefuseTopLevelOptions(const CLI::App& app, const CLI::App& sub) {
  // Each name listed here must be an option of the top-level app, as get_option throws on an
  // unknown one. count() tells whether it was given on the command line; a default does not count.
  std::vector<const char*> unused;
  if (sub.get_name() == "decode")
    unused = {"--port", "--line", "--baud", "--parity", "--stop-bits", "--retries"};
  if (sub.get_name() == "sim") unused = {"--line", "--retries"};
  for (const char* name : unused) {
    if (app.get_option(name)->count() > 0)
      throw CliError(kExitUsage, fmt::format("{} does not apply to {}", name, sub.get_name()));
  }
}

std::string SubcommandNames(const CLI::App& app) {
  std::string names;
  // The filter that accepts all is needed: without one, CLI11 returns just the subcommands that
  // were parsed.
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
    names += (names.empty() ? "" : ", ") + sub->get_name();
  return names;
}

}  // namespace

// Works in two stages. Parsing runs the chosen subcommand's callback, which leaves its work in
// program.run; the second try block calls that once parsing and the option check have passed. So
// bad arguments end the program before a line is opened.
int RunCli(int argc, char** argv) {
  // Progress and logs show as they happen, through a pipe or into a file too.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  Program program;
  CLI::App app{"dartline: drive DART fuel dispensers on a serial or simulated line", "dartline"};
  // Exactly one subcommand, which is why front() below has an element after a successful parse.
  app.require_subcommand(1);
  app.footer(
      "Exit status: 0 success, 1 the line, device or pump failed, 2 bad arguments.\n"
      "Run 'dartline SUBCOMMAND --help' for the options of a subcommand.");
  AddLineOptions(app, program.line);
  AddSaleCommand(app, program);
  AddOperationCommands(app, program);
  AddWatchCommand(app, program);
  AddSimCommand(app, program);
  AddServeCommand(app, program);
  AddJournalCommand(app, program);
  AddDecodeCommand(app, program);
  AddCollectCommand(app, program);

  try {
    app.parse(argc, argv);
    RefuseTopLevelOptions(app, *app.get_subcommands().front());
  } catch (const CLI::CallForHelp& e) {
    // A request for help arrives as an exception derived from ParseError, so it must be caught
    // before that, or help would end as a usage error.
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // No subcommand parsed and a leftover word without a leading '-': taken as a mistyped
    // subcommand. A leftover option gets the general message below.
    if (app.get_subcommands().empty() && !app.remaining().empty() &&
        app.remaining().front().rfind('-', 0) != 0) {
      Fail(fmt::format("unknown subcommand '{}' (subcommands: {})", app.remaining().front(),
                       SubcommandNames(app)));
      return kExitUsage;
    }
    Fail(fmt::format("{} (see --help)", e.what()));
    return kExitUsage;
  } catch (const CliError& e) {
    Fail(e.what());
    return e.exitCode();
  }
  try {
    return program.run ? program.run() : kExitUsage;
  } catch (const CliError& e) {
    Fail(e.what());
    return e.exitCode();
  } catch (const ESerialIO& e) {
    // The text of these two kinds is converted before printing; the other handlers print theirs as
    // it is.
    Fail(Cp1251ToUtf8(e.what()));
    return kExitFailure;
  } catch (const dartline::Exception& e) {
    Fail(Cp1251ToUtf8(e.what()));
    return kExitFailure;
  } catch (const std::exception& e) {
    Fail(e.what());
    return kExitFailure;
  }
}

}  // namespace dartline::tools
