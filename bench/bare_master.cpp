/*
 * Runs a minimal master over one raw serial descriptor, without threads of its own. The
 * constructor polls into a tally it throws away, and Run repeats the same exchange in whole rounds
 * for its result. Each exchange sends a POLL, collects the answer until its end or a timeout, and
 * sends an ACK only for a data frame.
 */
#include "bare_master.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <stdexcept>

#include "dartline/frame.hpp"

namespace dartline::bench {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr auto kAnswerWithin = std::chrono::milliseconds(50);

}  // namespace

class BarePort {
 public:
  explicit BarePort(const std::string& device)
      : fd_(::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {
    if (fd_ < 0) throw std::runtime_error("cannot open " + device + ": " + std::strerror(errno));
    termios t{};
    ::tcgetattr(fd_, &t);
    ::cfmakeraw(&t);
    ::cfsetspeed(&t, B9600);
    // Must follow cfmakeraw, which clears PARENB; PARODD selects odd parity.
    t.c_cflag |= PARENB | PARODD;
    ::tcsetattr(fd_, TCSANOW, &t);
    ::tcflush(fd_, TCIOFLUSH);
  }
  ~BarePort() { ::close(fd_); }
  BarePort(const BarePort&) = delete;
  BarePort& operator=(const BarePort&) = delete;

  void Send(std::uint8_t address, std::uint8_t control, WireCounts& counts) {
    std::array<std::uint8_t, 3> frame{};
    const std::uint8_t n = EncodeControlFrame(address, control, frame);
    if (::write(fd_, frame.data(), n) == n) {
      ++counts.frames;
      counts.frameBytes += n;
    }
  }

  // The answer up to its stop flag; 0 when none came in time.
  std::size_t Receive(std::span<std::uint8_t> answer) {
    // One deadline covers the whole answer, so bytes trickling in do not extend it.
    const auto until = SteadyClock::now() + kAnswerWithin;
    std::size_t count = 0;
    while (count < answer.size()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
      if (left.count() < 0) return 0;
      pollfd p{fd_, POLLIN, 0};
      // The count is cut to whole milliseconds: with 0.4 ms left it is 0, and the added 1 makes
      // poll wait instead of spinning.
      if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
      const ssize_t n = ::read(fd_, answer.data() + count, answer.size() - count);
      if (n <= 0) continue;
      count += static_cast<std::size_t>(n);
      if (EndsFrame(answer.first(count))) return count;
    }
    // A buffer filled without a frame end counts as no answer too.
    return 0;
  }

 private:
  int fd_;
};

namespace {

// One POLL and its answer; a data frame is acknowledged. False: no answer.
bool PollOnce(BarePort& port, int pump, WireCounts& counts) {
  const auto address = static_cast<std::uint8_t>(kAddressBase + pump);
  port.Send(address, kPollControl, counts);
  std::array<std::uint8_t, kFrameCapacity> answer{};
  const std::size_t n = port.Receive(answer);
  if (n < 3) {
    ++counts.anomalies;
    return false;
  }
  ++counts.replies;
  counts.replyBytes += n;
  // The ACK repeats the data frame's sequence number, and nothing is awaited after it.
  if (ControlKind(answer[1]) == kDataControl)
    port.Send(address, static_cast<std::uint8_t>(kAckControl | TxSeqOf(answer[1])), counts);
  return true;
}

}  // namespace

BareMaster::BareMaster(const std::string& device, int pumps)
    : port_(std::make_unique<BarePort>(device)), pumps_(pumps) {
  WireCounts warmUp;
  for (int p = 1; p <= pumps; ++p) {
    int tries = 0;
    // A silent pump costs about 50 ms a try, so the constructor gives up after roughly 5 s.
    while (!PollOnce(*port_, p, warmUp)) {
      if (++tries == 100) throw std::runtime_error("bare master: a pump does not answer");
    }
  }
  for (int cycle = 0; cycle < 3; ++cycle)
    for (int p = 1; p <= pumps; ++p) PollOnce(*port_, p, warmUp);
}

// Defined here because unique_ptr needs the complete BarePort to delete it.
BareMaster::~BareMaster() = default;

BareResult BareMaster::Run(double seconds, const volatile std::sig_atomic_t& stop) {
  BareResult r;
  const auto start = SteadyClock::now();
  const std::chrono::duration<double> length(seconds);
  // Time and `stop` are checked only between rounds, so at least one full round runs, even for
  // zero seconds.
  do {
    for (int p = 1; p <= pumps_; ++p) {
      if (!PollOnce(*port_, p, r.counts)) ++r.unanswered;
      ++r.polls;
    }
  } while (SteadyClock::now() - start < length && stop == 0);
  r.elapsed = SteadyClock::now() - start;
  return r;
}

}  // namespace dartline::bench
