// Builds without the forecourt service (Windows) have no serve command.
#include "command.hpp"

namespace dartline::tools {

void AddServeCommand(CLI::App&, Program&) {}

}  // namespace dartline::tools
