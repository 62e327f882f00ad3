// Whether standard output is a terminal (a table can then be redrawn in
// place); one file per platform.
#pragma once

namespace dartline::tools {
bool StdoutIsTerminal() noexcept;
}
