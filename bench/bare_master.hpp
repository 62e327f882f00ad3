// BareMaster: the least a master can do on a line, as the yardstick for the
// host's stack on the same line. It POLLs every pump in turn, takes the
// answer as its bytes come (a poll and a read for whatever is in), and
// acknowledges a data frame; no driver, no line service, no status requests,
// no retries. Linux only (a pty or a serial device, raw, 9600 8O1).
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <string>

#include "wire_tally.hpp"

namespace dartline::bench {

struct BareResult {
  WireCounts counts;  // frames out (POLLs and ACKs), answers in
  std::chrono::duration<double> elapsed{0};
  std::uint64_t polls = 0;
  std::uint64_t unanswered = 0;
};

class BarePort;

// Opens the device and polls pumps 1..pumps until each has answered once;
// Run then polls them in turn for `seconds` (or until `stop` turns
// non-zero), as often as asked, so that it can take turns with another
// master on the same line. Throws std::runtime_error when the device cannot
// be opened or a pump never answers.
class BareMaster {
 public:
  BareMaster(const std::string& device, int pumps);
  ~BareMaster();
  BareMaster(const BareMaster&) = delete;
  BareMaster& operator=(const BareMaster&) = delete;

  BareResult Run(double seconds, const volatile std::sig_atomic_t& stop);

 private:
  std::unique_ptr<BarePort> port_;
  int pumps_;
};

}  // namespace dartline::bench
