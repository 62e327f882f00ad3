/*
 * Settles the journal's path by precedence; an empty string at one level passes the choice to the
 * next.
 */
#include "serve/journal_path.hpp"

namespace dartline::tools {

std::filesystem::path JournalPathOf(const std::string& option,
                                    const service::StationConfig& config) {
  if (!option.empty()) return option;
  if (!config.journal.empty()) return config.journal;
  return service::DefaultJournalPath();
}

}  // namespace dartline::tools
