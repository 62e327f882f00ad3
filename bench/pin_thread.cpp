/*
 * Sets and queries the calling thread's CPU affinity mask on Linux.
 */
#include "pin_thread.hpp"

#include <pthread.h>
#include <sched.h>

#include <cstring>

namespace dartline::bench {

std::string PinThisThread(int cpu) {
  if (cpu < 0 || cpu >= CPU_SETSIZE) return "no such CPU";
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  const int error = ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
  // The pthread call returns its error number instead of setting errno.
  return error == 0 ? std::string{} : std::strerror(error);
}

bool CpuAllowed(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 means the calling thread, so once pinned it finds only its own CPU allowed.
  return cpu >= 0 && cpu < CPU_SETSIZE && ::sched_getaffinity(0, sizeof set, &set) == 0 &&
         CPU_ISSET(cpu, &set);
}

}  // namespace dartline::bench
