// BareMaster: the least a master can do on a line, as the yardstick for the
// host's stack on the same line. It POLLs every pump in turn, takes the
// answer as its bytes come (a poll and a read for whatever is in), and
// acknowledges a data frame; no driver, no line service, no status requests,
// no retries. Linux only (a pty or a serial device, raw, 9600 8O1).
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>

#include "wire_tally.hpp"

namespace dartline::bench {

struct BareResult {
  WireCounts counts;  // frames out (POLLs and ACKs), answers in
  std::chrono::duration<double> elapsed{0};
  std::uint64_t polls = 0;
  std::uint64_t unanswered = 0;
};

// Polls pumps 1..pumps until each has answered once, then for `seconds`
// (or until *stop turns non-zero). Throws std::runtime_error when the device
// cannot be opened or a pump never answers.
BareResult RunBareMaster(const std::string& device, int pumps, double seconds,
                         const volatile std::sig_atomic_t& stop);

}  // namespace dartline::bench
