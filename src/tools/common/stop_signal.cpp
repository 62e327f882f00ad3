#include "common/stop_signal.hpp"

#include <csignal>

namespace dartline::tools {
namespace {

volatile std::sig_atomic_t gStop = 0;

void OnSignal(int) {
  gStop = 1;
}

}  // namespace

void StopOnSignals(StopSignals which) {
  gStop = 0;
  std::signal(SIGINT, OnSignal);
  if (which == StopSignals::InterruptAndTerminate) std::signal(SIGTERM, OnSignal);
}

void DefaultSignals() {
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
}

bool StopRequested() noexcept {
  return gStop != 0;
}

}  // namespace dartline::tools
