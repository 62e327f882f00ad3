#include <unistd.h>

#include "common/terminal.hpp"

namespace dartline::tools {
bool StdoutIsTerminal() noexcept {
  return ::isatty(STDOUT_FILENO) == 1;
}
}  // namespace dartline::tools
