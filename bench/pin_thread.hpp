// Runs the calling thread on one CPU only, so that where a benchmark's
// threads sleep and wake is the same for every master it compares.
#pragma once

#include <string>

namespace dartline::bench {

// An empty result, or the system's words why not (a CPU not in this
// process's set, a system without the call).
std::string PinThisThread(int cpu);

// True when this process may run on the CPU.
bool CpuAllowed(int cpu);

}  // namespace dartline::bench
