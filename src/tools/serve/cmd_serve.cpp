// dartline serve: the forecourt service, until SIGINT or SIGTERM.
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <thread>

#include "cli_error.hpp"
#include "command.hpp"
#include "common/stop_signal.hpp"
#include "serve/journal_path.hpp"
#include "serve/station_process.hpp"

namespace dartline::tools {
namespace {

// Empty strings mean "not given" and let the configuration or a built-in default decide. Only
// logLevel starts with a real value, which the help text then shows as its default.
struct ServeOptions {
  std::string config;
  std::string journal;
  std::string logLevel = "info";
  std::string listen;
  bool virtualTime = false;
};

// Where the POS interface listens and who may call it, from --listen and
// [http]; nothing but loopback unless asked.
pos::ServerOptions HttpOptions(const ServeOptions& o, const service::StationConfig& config) {
  pos::ServerOptions options;
  std::string listen = "127.0.0.1:8080";
  if (config.http && !config.http->listen.empty()) listen = config.http->listen;
  if (!o.listen.empty()) listen = o.listen;
  const auto where = pos::ParseListen(listen);
  if (!where) {
    throw CliError(kExitUsage,
                   fmt::format("--listen: \"{}\" is not ADDR:PORT, e.g. 127.0.0.1:8080", listen));
  }
  options.address = where->address;
  options.port = where->port;
  if (config.http) {
    // Filled by position, so the order must match the fields of the access type. Token and hosts
    // come from the station file alone: --listen moves the address but leaves them as they are.
    options.access = {config.http->token, config.http->tokenForAll, config.http->hosts};
  }
  return options;
}

// Checks the log level, the configuration and the listen address before the process object opens
// the journal, so a usage error leaves the journal untouched. After that this thread only waits
// for a stop request.
int Serve(const ServeOptions& o) {
  const auto level = service::ParseLogLevel(o.logLevel);
  if (!level) throw CliError(kExitUsage, "--log-level: debug, info, warning or error");
  // Declared before the process, which keeps a reference to it: locals are destroyed in reverse
  // order, so the log is still there when the process's destructor stops things.
  service::Log log(*level);

  service::StationConfig config;
  if (o.config.empty()) {
    // Only the station itself is replaced here; --journal, --listen and --virtual-time apply to
    // the embedded forecourt as well.
    config = service::EmbeddedStation();
    log.Info("no configuration given: the embedded simulated forecourt");
  } else {
    try {
      config = service::LoadConfig(o.config);
    } catch (const service::ConfigError& e) {
      throw CliError(kExitUsage, e.what());
    }
  }
  StationProcessOptions options;
  // The journal path and the HTTP options are both read from config, so they have to be worked out
  // before it is moved into the process below.
  options.journal = JournalPathOf(o.journal, config);
  options.http = HttpOptions(o, config);
  options.virtualTime = o.virtualTime;
  StationProcess process(std::move(config), std::move(options), log);
  // Set up before Start, so that a signal arriving while the lines come up is met by the loop
  // below and leads to an orderly Stop.
  StopOnSignals(StopSignals::InterruptAndTerminate);
  // If this throws, the process's destructor still runs during unwinding. Once it returns, the
  // stop flag is polled every 100 ms, so stopping begins at most about that long after a signal.
  process.Start();
  while (!StopRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  log.Info("stopping");
  process.Stop();
  return 0;
}

}  // namespace

void AddServeCommand(CLI::App& app, Program& program) {
  auto o = std::make_shared<ServeOptions>();
  auto* cmd = app.add_subcommand("serve",
                                 "run the forecourt service: every line, every pump, "
                                 "every sale kept in the journal");
  cmd->add_option("--config", o->config,
                  "station configuration (TOML); without it the "
                  "embedded simulated forecourt runs");
  cmd->add_option("--journal", o->journal,
                  "the sale journal (SQLite); default: the configuration's, else "
                  "$XDG_STATE_HOME/dartline/journal.db");
  cmd->add_option("--log-level", o->logLevel, "debug, info, warning or error")
      ->capture_default_str();
  cmd->add_option("--listen", o->listen,
                  "ADDR:PORT of the POS interface and the forecourt page; default: "
                  "[http] listen, else 127.0.0.1:8080 (port 0: any free one, logged)");
  cmd->add_flag("--virtual-time", o->virtualTime,
                "simulated lines on a virtual clock, as fast as they can run (tests, benchmarks)");
  cmd->footer(
      "Logs go to stderr, one line per event. Stops on Ctrl-C or SIGTERM; a sale under "
      "way is finished from the pump's own record at the next start.");
  // The callback holds the options by shared pointer because parsing, and later the run itself,
  // happen after this function has returned.
  cmd->callback([o, &program] { program.run = [o] { return Serve(*o); }; });
}

}  // namespace dartline::tools
