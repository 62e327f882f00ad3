#include <io.h>

#include <cstdio>

#include "common/terminal.hpp"

namespace dartline::tools {
bool StdoutIsTerminal() noexcept {
  return ::_isatty(::_fileno(stdout)) != 0;
}
}  // namespace dartline::tools
