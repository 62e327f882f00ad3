// dartline serve: the forecourt service, until SIGINT or SIGTERM.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "cli_error.hpp"
#include "command.hpp"
#include "journal_path.hpp"
#include "pos/server.hpp"
#include "service/config.hpp"
#include "service/journal.hpp"
#include "service/log.hpp"
#include "service/station.hpp"
#include "stop_signal.hpp"
#include "uplink/station_uplink.hpp"

namespace dartline::tools {
namespace {

// An empty string means the option was not given, and the choice then falls to the configuration
// or a built-in default.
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
  // Later assignments win: --listen over [http] listen over this default. An empty [http] listen
  // leaves the default in place.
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
  // The access rules come from the configuration even when --listen has replaced its address.
  if (config.http) {
    options.access = {config.http->token, config.http->tokenForAll, config.http->hosts};
  }
  return options;
}

// Start-up goes from what is needed to what needs it: configuration, journal, uplink, station,
// then the POS interface. Failures on the way become a CliError, with the usage code for bad input
// and the failure code for what could not be opened or started.
int Serve(const ServeOptions& o) {
  const auto level = service::ParseLogLevel(o.logLevel);
  if (!level) throw CliError(kExitUsage, "--log-level: debug, info, warning or error");
  service::Log log(*level);

  service::StationConfig config;
  // Stays empty for the embedded forecourt, so `link` is null there and each use of it below is
  // guarded.
  std::optional<uplink::UplinkConfig> uplinkConfig;
  if (o.config.empty()) {
    config = service::EmbeddedStation();
    log.Info("no configuration given: the embedded simulated forecourt");
  } else {
    // Both loaders read the same file, and a ConfigError from either counts as bad input.
    try {
      config = service::LoadConfig(o.config);
      uplinkConfig = uplink::LoadUplinkConfig(o.config);
    } catch (const service::ConfigError& e) {
      throw CliError(kExitUsage, e.what());
    }
  }
  const std::filesystem::path journalPath = JournalPathOf(o.journal, config);
  // Optional so that it can be built inside the try block and still live to the end of the
  // function.
  std::optional<service::Journal> journal;
  std::error_code ec;
  // Looked up before the journal is opened, since opening starts a new one and the difference
  // would be lost. With `ec` neither call throws: a failed lookup counts as absent, and a failed
  // size is not 0, so it counts as not empty.
  const bool existed = std::filesystem::exists(journalPath, ec);
  const bool empty = existed && std::filesystem::file_size(journalPath, ec) == 0;
  try {
    journal.emplace(journalPath);
  } catch (const service::JournalError& e) {
    throw CliError(kExitFailure, e.what());
  }
  if (existed && !empty)
    log.Info("journal open", {{"path", journalPath.string()}});
  else
    log.Warn(existed ? "the journal was empty: a new one is started"
                     : "no journal there: a new one is started",
             {{"path", journalPath.string()}});

  // Has to come before the station takes `config` by move. A bad address is also refused here,
  // before any pump is driven.
  const pos::ServerOptions httpOptions = HttpOptions(o, config);
  // The uplink's journal hook is in place before the station writes anything.
  std::unique_ptr<uplink::StationUplink> link;
  if (uplinkConfig) {
    try {
      link = uplink::OpenStationUplink(*uplinkConfig, *journal, journalPath, log);
    } catch (const std::exception& e) {
      throw CliError(kExitFailure, e.what());
    }
  }
  service::StationOptions options;
  options.virtualTime = o.virtualTime;
  service::Station station(std::move(config), *journal, log, options);
  // Set up before the station starts, so that a signal during start-up is covered too.
  StopOnSignals(StopSignals::InterruptAndTerminate);
  station.Start();
  pos::Server http(station, httpOptions);
  try {
    // The station is already running here, so a failure, such as a port in use, must stop it
    // before the error is passed on.
    http.Start();
  } catch (const std::runtime_error& e) {
    station.Stop();
    throw CliError(kExitFailure, e.what());
  }
  const auto& access = httpOptions.access;
  // The port is asked of the server, because a configured port 0 is replaced by a free one. The
  // token's value stays out of the log: the entry says just whether none is set, or whether it
  // covers every call or changes.
  log.Info(
      "http listening",
      {{"address", httpOptions.address},
       {"port", std::to_string(http.Port())},
       {"token", access.token.empty() ? "none"
                 : access.tokenForAll ? "every call"
                                      : "changes"},
       {"hosts", access.hosts.empty() ? "none" : fmt::format("{}", fmt::join(access.hosts, ","))}});
  // The address is compared as text with these two loopback forms; a different one without a token
  // draws the warning.
  if (access.token.empty() && httpOptions.address != "127.0.0.1" && httpOptions.address != "::1") {
    log.Warn(
        "http listens beyond this machine without a token: anyone who reaches it can authorize");
  }
  if (link) link->Start(station);
  while (!StopRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  log.Info("stopping");
  // The order matters: first no more calls come in, then the station ends, and the uplink drains
  // last, so that what the station queued while stopping can still go out.
  http.Stop();
  station.Stop();
  if (link) {
    // What the last sales queued goes out now if the broker is there; else at the next start.
    if (!link->Drain(std::chrono::seconds(5)))
      log.Warn("uplink: messages left for the next start",
               {{"queued", std::to_string(link->Queued())}});
    else if (const auto awaiting = link->Queued(); awaiting > 0)
      log.Info(
          "uplink: messages the broker has that head office has not receipted yet go again"
          " at the next start",
          {{"queued", std::to_string(awaiting)}});
    link->Stop();
  }
  return 0;
}

}  // namespace

void AddServeCommand(CLI::App& app, Program& program) {
  // Shared, because the parser writes into it and the stored work reads it after this function has
  // returned.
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
  // No default is shown by the parser, as it depends on the configuration; HttpOptions settles it.
  cmd->add_option("--listen", o->listen,
                  "ADDR:PORT of the POS interface and the forecourt page; default: "
                  "[http] listen, else 127.0.0.1:8080 (port 0: any free one, logged)");
  cmd->add_flag("--virtual-time", o->virtualTime,
                "simulated lines on a virtual clock, as fast as they can run (tests, benchmarks)");
  cmd->footer(
      "Logs go to stderr, one line per event. Stops on Ctrl-C or SIGTERM; a sale under "
      "way is finished from the pump's own record at the next start.");
  // Parsing just stores the call. Serve starts from RunCli, once the top-level options have been
  // checked.
  cmd->callback([o, &program] { program.run = [o] { return Serve(*o); }; });
}

}  // namespace dartline::tools
