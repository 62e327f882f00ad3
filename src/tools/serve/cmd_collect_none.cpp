// Builds without libmosquitto (Windows) have no collect command.
#include "command.hpp"

namespace dartline::tools {

void AddCollectCommand(CLI::App&, Program&) {}

}  // namespace dartline::tools
