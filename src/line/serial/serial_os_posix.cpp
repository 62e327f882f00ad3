// The serial device on POSIX: poll and read/write on the descriptor that Asio
// opened (non-blocking) and configured. A wait costs one system call and no
// timer: an exchange is a handful of calls, not a reactor round per byte.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "serial_os.hpp"

namespace dartline::line::os {
namespace {

using Clock = std::chrono::steady_clock;

std::error_code LastError() noexcept {
  return {errno, std::generic_category()};
}

Micros Left(Clock::time_point until) noexcept {
  return std::max(Micros{0}, std::chrono::duration_cast<Micros>(until - Clock::now()));
}

// Waits for `events` until `until`; false when the time ran out. An error or
// hang-up on the descriptor counts as ready: the read or write reports it.
std::error_code Await(int fd, short events, Clock::time_point until, bool& ready) noexcept {
  for (;;) {
    const Micros left = Left(until);
    const timespec wait{static_cast<time_t>(left.count() / 1'000'000),
                        static_cast<long>(left.count() % 1'000'000) * 1000};
    pollfd p{fd, events, 0};
    const int n = ::ppoll(&p, 1, &wait, nullptr);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return LastError();
    if (n > 0 && (p.revents & POLLNVAL) != 0)
      return std::make_error_code(std::errc::bad_file_descriptor);
    ready = n > 0;
    return {};
  }
}

// What has arrived, without waiting; 0 when nothing has.
std::error_code ReadNow(int fd, std::span<std::uint8_t> out, std::size_t& count) noexcept {
  for (;;) {
    const ssize_t n = ::read(fd, out.data(), out.size());
    if (n > 0) {
      count = static_cast<std::size_t>(n);
      return {};
    }
    if (n == 0) return asio::error::eof;
    if (errno == EINTR) continue;
    count = 0;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    return LastError();
  }
}

// Once per thread that reads or writes a line.
void FineTimersOnce() noexcept {
  thread_local const bool done = (FineTimers(), true);
  static_cast<void>(done);
}

}  // namespace

std::error_code ReadSome(asio::serial_port& port, std::span<std::uint8_t> out, std::size_t want,
                         Micros characterTime, Micros timeout, Pace& pace,
                         std::size_t& count) noexcept {
  FineTimersOnce();
  count = 0;
  const int fd = port.native_handle();
  const auto until = Clock::now() + std::max(timeout, Micros{0});
  // Bytes at the wire's pace take their time: a reply under way is not woken
  // up for byte by byte, but slept through for the wire time of all the
  // bytes wanted but the last, read and handed over; the caller's next call
  // waits for the last one as input, which ends as it comes (a timed sleep
  // ends late by the wake-up, and the reply's end is when the next frame can
  // go).
  auto sleepFor = [&](std::size_t characters) {
    const Micros rest =
        std::min(characterTime * static_cast<std::int64_t>(characters), Left(until));
    if (rest.count() > 0) std::this_thread::sleep_for(rest);
  };
  auto enough = [&] { return count >= want || count == out.size(); };
  pace.trickled = pace.trickling;
  if (pace.flowing && want > 1) {
    sleepFor(want - 1);
    if (const auto ec = ReadNow(fd, out, count); ec || enough()) return ec;
  }
  bool ready = false;
  if (count == 0) {
    // What is in is read at once: an adapter may hand over a whole reply.
    // Where the last reply came byte by byte, the first is all there is yet.
    if (const auto ec = Await(fd, POLLIN, until, ready); ec || !ready) return ec;
    if (pace.trickling && want > 2) sleepFor(want - 2);
    const auto ec = ReadNow(fd, out, count);
    if (want > 1) pace.trickled = count < want;  // one byte wanted tells nothing
    if (ec || enough()) return ec;
  }
  std::size_t more = 0;
  if (want - count > 1) {
    sleepFor(want - count - 1);
    if (const auto ec = ReadNow(fd, out.subspan(count), more); ec) return ec;
    count += more;
    if (enough()) return {};
  }
  // The bytes so far go to the caller before the last one comes: it takes
  // them in while the line is still busy, and the wait for the last byte
  // (its next call) leaves only that byte to handle before the next frame.
  if (count > 0) return {};
  if (const auto ec = Await(fd, POLLIN, until, ready); ec || !ready) return ec;
  return ReadNow(fd, out, count);
}

std::error_code WriteAll(asio::serial_port& port, std::span<const std::uint8_t> bytes,
                         Micros characterTime, Micros limit, bool drain) noexcept {
  FineTimersOnce();
  const int fd = port.native_handle();
  // The clock is read once the bytes are handed over, not before: a frame
  // after a reply goes out with nothing in its way.
  Clock::time_point until{};
  auto deadline = [&] {
    if (until == Clock::time_point{}) until = Clock::now() + limit;
    return until;
  };
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return LastError();
    bool ready = false;
    if (const auto ec = Await(fd, POLLOUT, deadline(), ready); ec) return ec;
    if (!ready) return std::make_error_code(std::errc::timed_out);
  }
  if (!drain) return {};
  // tcdrain() has no time limit. The output queue tells how much is left, and
  // that much takes its wire time: wait that long, not in small steps.
  for (;;) {
    int pending = 0;
    if (::ioctl(fd, TIOCOUTQ, &pending) != 0) {
      if (errno == EINTR) continue;
      if (errno == ENOTTY || errno == EINVAL) return {};  // no queue to watch
      return LastError();
    }
    if (pending <= 0) return {};
    const Micros left = Left(deadline());
    if (left.count() == 0) return std::make_error_code(std::errc::timed_out);
    std::this_thread::sleep_for(std::min(left, characterTime * pending));
  }
}

void DiscardInput(asio::serial_port::native_handle_type handle) noexcept {
  ::tcflush(handle, TCIFLUSH);
}

bool IsPseudoTerminal(asio::serial_port::native_handle_type handle) noexcept {
  struct stat st {};
  if (::fstat(handle, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const unsigned m = major(st.st_rdev);
  return m >= 136 && m <= 143;  // Unix98 pseudo-terminal slaves
}

}  // namespace dartline::line::os
