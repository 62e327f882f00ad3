// Builds without the forecourt service (Windows) have no serve or journal command.
#include "command.hpp"

namespace dartline::tools {

void AddServeCommand(CLI::App&, Program&) {}
void AddJournalCommand(CLI::App&, Program&) {}

}  // namespace dartline::tools
