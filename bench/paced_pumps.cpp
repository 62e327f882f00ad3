#include "paced_pumps.hpp"

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "dartline/frame.hpp"
#include "pin_thread.hpp"

namespace dartline::bench {
namespace {

using line::Micros;

// Below this the thread spins instead of sleeping: a sleep overshoots by
// tens of microseconds.
constexpr Micros kSpinWindow{200};

struct Arrival {
  std::uint8_t byte = 0;
  Micros at{0};
};

}  // namespace

PacedPumps::PacedPumps(int pumps, const sim::PumpSettings& settings) {
  std::array<char, 128> name{};
  if (::openpty(&master_, &slave_, name.data(), nullptr, nullptr) != 0) {
    throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
  }
  termios raw{};
  ::tcgetattr(slave_, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(slave_, TCSANOW, &raw);
  device_ = name.data();
  pumps_ = pumps;
  for (int p = 1; p <= pumps; ++p) line_.AddPump(static_cast<std::uint8_t>(p), settings);
  line_.Open(line::LineSettings{});
  epoch_ = Clock::now();
  stats_.reactions.reserve(kMaxReactions);
  stats_.pollReactions.reserve(kMaxReactions);
}

void PacedPumps::AddCustomers(const sim::AutomaticCustomerSettings& settings) {
  if (thread_.joinable()) return;
  for (int p = 1; p <= pumps_; ++p) {
    customers_.push_back(std::make_unique<sim::AutomaticCustomer>(
        *line_.Pump(static_cast<std::uint8_t>(p)), settings));
    line_.AddCustomer(*customers_.back());
  }
}

PacedPumps::~PacedPumps() {
  Stop();
  ::close(master_);
  ::close(slave_);
}

void PacedPumps::Start() {
  if (thread_.joinable()) return;
  stop_ = false;
  thread_ = std::thread([this] { Loop(); });
}

void PacedPumps::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void PacedPumps::ResetStats() noexcept {
  stats_.answers = stats_.bytesWritten = 0;
  stats_.lateTotal = stats_.lateMax = Micros{0};
  stats_.reactions.clear();
  stats_.pollReactions.clear();
  lastAnswerEnd_ = Micros{-1};
}

Traffic PacedPumps::TotalsOf(int pump) const {
  const PumpTraffic& t = byPump_.at(static_cast<std::size_t>(pump));
  return {t.bytesIn.load(), t.bytesOut.load(), t.answers.load()};
}

namespace {
std::size_t PumpOf(std::uint8_t address) {
  return IsPumpAddress(address) ? static_cast<std::size_t>(address - kAddressBase) : 0;
}
}  // namespace

Micros PacedPumps::RealNow() const noexcept {
  return std::chrono::duration_cast<Micros>(Clock::now() - epoch_);
}

void PacedPumps::WaitUntil(Micros due) const noexcept {
  Micros left = due - RealNow();
  if (left > kSpinWindow) std::this_thread::sleep_for(left - kSpinWindow);
  while (RealNow() < due) {
  }
}

void PacedPumps::Loop() {
  // A CPU that cannot be had leaves the thread where it is; the caller
  // checked the same CPU on its own thread.
  if (pinCpu_ >= 0) static_cast<void>(PinThisThread(pinCpu_));
  std::array<std::uint8_t, 256> buffer{};
  pollfd wait{master_, POLLIN, 0};
  while (!stop_) {
    wait.revents = 0;
    if (::poll(&wait, 1, 20) <= 0 || (wait.revents & POLLIN) == 0) continue;
    const ssize_t n = ::read(master_, buffer.data(), buffer.size());
    if (n <= 0) continue;
    bytesIn_ += static_cast<std::uint64_t>(n);
    byPump_.at(PumpOf(buffer[0])).bytesIn += static_cast<std::uint64_t>(n);
    // The bytes start down the wire when they were written (read, here): the
    // line's clock never runs behind real time.
    const Micros real = RealNow();
    if (lastAnswerEnd_ >= Micros{0} && stats_.reactions.size() < kMaxReactions) {
      stats_.reactions.push_back(real - lastAnswerEnd_);
      if (n >= 2 && ControlKind(buffer[1]) == kPollControl)
        stats_.pollReactions.push_back(real - lastAnswerEnd_);
    }
    lastAnswerEnd_ = Micros{-1};
    if (real > line_.Now()) line_.AdvanceBy(real - line_.Now());
    const std::uint64_t before = line_.Exchanges();
    line_.Write(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    if (line_.Exchanges() != before) Answer();
  }
}

// Takes the answer off the simulated line byte by byte, each with the time
// it arrives there (the clock runs ahead of real time meanwhile: the master
// only waits), then writes every byte at that time.
void PacedPumps::Answer() {
  std::array<Arrival, 256> answer{};
  std::size_t count = 0;
  std::array<std::uint8_t, 1> one{};
  const Micros firstWait = Micros{50'000};
  bool stuffed = false;
  while (count < answer.size()) {
    const line::ReadResult r = line_.Read(one, count == 0 ? firstWait : Micros{10'000});
    if (r.count == 0) break;
    answer.at(count++) = Arrival{one[0], line_.Now()};
    if (one[0] == kSf && !stuffed) break;
    stuffed = one[0] == kDle;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const Arrival& a = answer.at(i);
    WaitUntil(a.at);
    if (::write(master_, &a.byte, 1) == 1) {
      ++stats_.bytesWritten;
      ++bytesOut_;
      ++byPump_.at(PumpOf(answer[0].byte)).bytesOut;
    }
    if (i + 1 == count) {
      lastAnswerEnd_ = RealNow();
      const Micros late = lastAnswerEnd_ - a.at;
      stats_.lateTotal += late;
      stats_.lateMax = std::max(stats_.lateMax, late);
    }
  }
  if (count != 0) {
    ++stats_.answers;
    ++answersTotal_;
    ++byPump_.at(PumpOf(answer[0].byte)).answers;
  }
}

}  // namespace dartline::bench
