// dartline journal check|backup: the station's journal looked at, and copied
// while the service runs on it.
#include <fmt/format.h>

#include <memory>

#include "cli_error.hpp"
#include "command.hpp"
#include "serve/journal_path.hpp"
#include "service/config.hpp"
#include "service/journal_file.hpp"

namespace dartline::tools {
namespace {

// Each subcommand gets its own instance, so nothing set for check reaches backup. An empty string
// means the option was not given; Source and Check choose their fallbacks by that.
struct JournalOptions {
  std::string config;
  std::string journal;
  std::string target;  // check: the journal; backup: the copy
};

// Resolves the journal from --journal and --config. Without --config a default-constructed
// configuration goes to JournalPathOf. With it the station file is loaded even when --journal
// already names the journal, so a file that does not load ends the command with the usage exit
// code either way.
std::filesystem::path Source(const JournalOptions& o) {
  service::StationConfig config;
  if (!o.config.empty()) {
    try {
      config = service::LoadConfig(o.config);
    } catch (const service::ConfigError& e) {
      throw CliError(kExitUsage, e.what());
    }
  }
  return JournalPathOf(o.journal, config);
}

int Check(const JournalOptions& o) {
  // A PATH argument wins outright: Source is not called then, so --config is not even read.
  const std::filesystem::path path = o.target.empty() ? Source(o) : std::filesystem::path(o.target);
  const auto state = service::CheckJournalFile(path, true);
  using V = service::JournalFileState::Verdict;
  // Missing throws and so reaches the user as an error, while Empty counts as success. NotSqlite
  // and Damaged leave the switch for the one message below, which tells them apart only by
  // state.detail.
  switch (state.verdict) {
    case V::Missing:
      throw CliError(kExitFailure, fmt::format("no journal at {}", path.string()));
    case V::Empty:
      fmt::print("journal {}: empty, nothing stored in it\n", path.string());
      return 0;
    case V::Sound:
      fmt::print("journal {}: sound ({} sales, {} unfinished)\n", path.string(), state.sales,
                 state.unfinished);
      return 0;
    case V::NotSqlite:
    case V::Damaged:
      break;
  }
  fmt::print(
      "journal {}: damaged ({})\nthe service does not start on it: restore the latest backup to "
      "that path, or move the file aside to start with an empty journal\n",
      path.string(), state.detail);
  return kExitFailure;
}

int Backup(const JournalOptions& o) {
  const auto from = Source(o);
  try {
    // A JournalError becomes a CliError with the failure exit code; the success line further down
    // is printed only when the copy was made without one.
    service::BackupJournal(from, o.target);
  } catch (const service::JournalError& e) {
    throw CliError(kExitFailure, e.what());
  }
  // The number of sales is read from the finished copy, not from the source: a service still
  // running may have added sales to the source since.
  const auto copy = service::CheckJournalFile(o.target, false);
  fmt::print("journal {} backed up to {} ({} sales)\n", from.string(), o.target, copy.sales);
  return 0;
}

void AddSource(CLI::App* cmd, JournalOptions& o) {
  cmd->add_option("--journal", o.journal,
                  "the station's journal; default: the configuration's, else "
                  "$XDG_STATE_HOME/dartline/journal.db");
  cmd->add_option("--config", o.config, "station configuration (TOML) naming the journal");
}

}  // namespace

void AddJournalCommand(CLI::App& app, Program& program) {
  auto* journal = app.add_subcommand("journal", "check the station's journal, or back it up");
  journal->require_subcommand(1);

  // CLI11 keeps references to these fields and fills them in when it parses, after this function
  // has returned. The shared pointer held by the callback keeps them alive until then.
  auto check = std::make_shared<JournalOptions>();
  auto* c = journal->add_subcommand(
      "check", "run SQLite's integrity check on a journal (exit 0 sound or empty, 1 damaged)");
  c->add_option("PATH", check->target, "the journal; default: as --journal and --config say");
  AddSource(c, *check);
  // The callback runs during parsing and only stores the work in program.run. The stored lambda
  // holds its own copy of the pointer, so the options also last until the check runs.
  c->callback([check, &program] { program.run = [check] { return Check(*check); }; });

  auto backup = std::make_shared<JournalOptions>();
  auto* b = journal->add_subcommand(
      "backup",
      "copy the journal to PATH through SQLite's online backup, also while the service "
      "runs on it");
  // Required because Backup has no fallback for the target, unlike Check, where an empty one means
  // the station's own journal.
  b->add_option("PATH", backup->target, "the copy; a file that exists is refused")->required();
  AddSource(b, *backup);
  b->footer(
      "To restore: stop the service, move the journal and its -wal and -shm files aside, copy "
      "the backup to the journal's path, start the service.");
  b->callback([backup, &program] { program.run = [backup] { return Backup(*backup); }; });
}

}  // namespace dartline::tools
