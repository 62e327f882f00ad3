// dartline serve: the forecourt service, until SIGINT or SIGTERM.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <thread>

#include "cli_error.hpp"
#include "command.hpp"
#include "service/config.hpp"
#include "service/journal.hpp"
#include "service/log.hpp"
#include "service/station.hpp"

namespace dartline::tools {
namespace {

volatile std::sig_atomic_t gStop = 0;
void OnSignal(int) {
  gStop = 1;
}

struct ServeOptions {
  std::string config;
  std::string journal;
  std::string logLevel = "info";
};

int Serve(const ServeOptions& o) {
  const auto level = service::ParseLogLevel(o.logLevel);
  if (!level) throw CliError(kExitUsage, "--log-level: debug, info, warning or error");
  service::Log log(*level);

  service::StationConfig config;
  if (o.config.empty()) {
    config = service::EmbeddedStation();
    log.Info("no configuration given: the embedded simulated forecourt");
  } else {
    try {
      config = service::LoadConfig(o.config);
    } catch (const service::ConfigError& e) {
      throw CliError(kExitUsage, e.what());
    }
  }
  const std::filesystem::path journalPath = !o.journal.empty() ? std::filesystem::path(o.journal)
                                            : !config.journal.empty()
                                                ? config.journal
                                                : service::DefaultJournalPath();
  std::optional<service::Journal> journal;
  try {
    journal.emplace(journalPath);
  } catch (const service::JournalError& e) {
    throw CliError(kExitFailure, e.what());
  }
  log.Info("journal open", {{"path", journalPath.string()}});

  service::Station station(std::move(config), *journal, log);
  gStop = 0;
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  station.Start();
  while (!gStop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  log.Info("stopping");
  station.Stop();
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
  cmd->footer(
      "Logs go to stderr, one line per event. Stops on Ctrl-C or SIGTERM; a sale under "
      "way is finished from the pump's own record at the next start.");
  cmd->callback([o, &program] { program.run = [o] { return Serve(*o); }; });
}

}  // namespace dartline::tools
