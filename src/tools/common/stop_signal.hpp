// Ctrl-C (and, where asked, SIGTERM) ends a long-running command at its next
// look at StopRequested(), so it can say goodbye and close its line.
#pragma once

namespace dartline::tools {

enum class StopSignals { Interrupt, InterruptAndTerminate };

// Installs the handlers and forgets an earlier request.
void StopOnSignals(StopSignals which);
bool StopRequested() noexcept;
// Gives both signals back their default action.
void DefaultSignals();

}  // namespace dartline::tools
