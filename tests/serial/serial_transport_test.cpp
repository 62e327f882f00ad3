// The serial transport against a pseudo-terminal: the test holds the master
// side and plays the line; the transport opens the slave by its path.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "dartline/line/serial_errors.hpp"
#include "dartline/line/serial_transport.hpp"

namespace dartline::line {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Owns both ends of the pair. The slave stays open here although the transport opens its own
// descriptor by path: tests can read the device's settings through it, and the master sees no
// hang-up while the transport is closed between two opens.
class PseudoTerminal {
 public:
  PseudoTerminal() {
    std::array<char, 128> name{};
    // A constructor cannot fail an assertion for its caller, so failure shows as an empty path and
    // both descriptors at -1. Check path() before using the object.
    if (::openpty(&master_, &slave_, name.data(), nullptr, nullptr) != 0) return;
    path_ = name.data();
  }
  ~PseudoTerminal() {
    CloseMaster();
    if (slave_ >= 0) ::close(slave_);
  }
  const std::string& path() const { return path_; }
  int slave() const { return slave_; }
  void CloseMaster() {
    if (master_ >= 0) ::close(master_);
    // The -1 marks the master as closed. Without it the destructor would close the same number
    // again after a test has hung up, and by then it could belong to another open file.
    master_ = -1;
  }
  void Send(const Bytes& bytes) {
    // A short write counts as a failure and is not continued. ASSERT leaves only Send, not the
    // calling test, which carries on with the failure recorded.
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Everything the transport wrote, up to n bytes or until 2 s pass.
  Bytes Receive(std::size_t n) {
    Bytes got;
    const auto end = std::chrono::steady_clock::now() + 2s;
    // n ends the loop but does not cap a read: with n = 10 and 12 bytes waiting, all 12 are
    // returned, so comparing with the expected frame also catches surplus bytes.
    while (got.size() < n && std::chrono::steady_clock::now() < end) {
      pollfd fd{master_, POLLIN, 0};
      // Waiting in slices of 50 ms brings the loop back to its deadline check, so a silent line
      // overruns the 2 s by about one slice at most.
      if (::poll(&fd, 1, 50) <= 0) continue;
      std::array<std::uint8_t, 512> buffer{};
      const ssize_t r = ::read(master_, buffer.data(), buffer.size());
      if (r <= 0) break;
      got.insert(got.end(), buffer.begin(), buffer.begin() + r);
    }
    return got;
  }
  bool Quiet(int milliseconds) {
    pollfd fd{master_, POLLIN, 0};
    // Only a full wait without events returns 0. Waiting bytes, a hang-up or a poll error all
    // count as not quiet, and nothing is consumed.
    return ::poll(&fd, 1, milliseconds) == 0;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

// Reads until n bytes are in or a read comes back empty.
Bytes ReadBytes(Transport& t, std::size_t n, Micros timeout = Micros{500'000}) {
  Bytes got;
  std::array<std::uint8_t, 512> buffer{};
  while (got.size() < n) {
    // The timeout applies to each read, not to the whole call, so a slow but steady line can take
    // longer than 500 ms in total.
    const auto r = t.Read(buffer, timeout);
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. A failed read
    // that brings no bytes still ends the loop below.
    EXPECT_TRUE(r.status) << r.status.detail;
    if (r.count == 0) break;
    got.insert(got.end(), buffer.begin(), buffer.begin() + r.count);
  }
  return got;
}

Bytes AllByteValues() {
  Bytes all(256);
  std::iota(all.begin(), all.end(), 0);
  return all;
}

// Gives each test a fresh pair and a transport already opened with default settings. A fatal
// failure in SetUp keeps the test body from running.
class SerialOverPty : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(pty.path().empty()) << "openpty failed";
    const auto status = transport.Open(LineSettings{});
    ASSERT_TRUE(status) << status.detail;
  }
  PseudoTerminal pty;
  // Must stay declared after pty: its initialiser reads the path, and members are destroyed in
  // reverse, so the transport goes before the terminal it uses.
  SerialTransport transport{pty.path()};
};

TEST_F(SerialOverPty, FramesGoOutByteForByte) {
  const Bytes frame{0x50, 0x31, 0x01, 0x01, 0xD8, 0x9E, 0x10, 0xFA, 0x03, 0xFA};
  ASSERT_TRUE(transport.Write(frame));
  // Also empties the master side, so the comparison of all 256 values below starts with no bytes
  // left over from this frame.
  EXPECT_EQ(pty.Receive(frame.size()), frame);
  // Every byte value passes untranslated (no CR/LF mapping, no XON/XOFF, no
  // stripping of the eighth bit).
  ASSERT_TRUE(transport.Write(AllByteValues()));
  EXPECT_EQ(pty.Receive(256), AllByteValues());
}

// The far side of a pseudo-terminal sends at the baud rate, and the pump's
// answer time counts from the frame's end: a write that returned at once
// would leave a long frame only part of that time to be answered in.
TEST_F(SerialOverPty, AWriteLastsTheFramesWireTime) {
  const Bytes frame(30, 0x55);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(transport.Write(frame));
  EXPECT_GE(std::chrono::steady_clock::now() - started, LineSettings{}.CharacterTime() * 30);
  EXPECT_EQ(pty.Receive(frame.size()), frame);
}

TEST_F(SerialOverPty, RepliesComeInUntranslatedAndAreNotEchoed) {
  pty.Send(AllByteValues());
  EXPECT_EQ(ReadBytes(transport, 256), AllByteValues());
  // Echo is done by the terminal driver on the slave side and would come back as readable bytes on
  // the master, where 100 ms of silence rules it out.
  EXPECT_TRUE(pty.Quiet(100)) << "the device echoed received bytes";
}

TEST_F(SerialOverPty, ReadReturnsWhatHasArrivedWithoutFillingTheBuffer) {
  pty.Send({0x50, 0xC1, 0xFA});
  std::array<std::uint8_t, 64> buffer{};
  // The second is an upper limit: three bytes are enough to end the call although the buffer has
  // room for 64.
  const auto first = transport.Read(buffer, Micros{1'000'000});
  ASSERT_TRUE(first.status);
  ASSERT_EQ(first.count, 3u);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 3), (Bytes{0x50, 0xC1, 0xFA}));

  // A small buffer takes the bytes in turns.
  pty.Send({1, 2, 3});
  std::array<std::uint8_t, 2> small{};
  EXPECT_EQ(transport.Read(small, Micros{1'000'000}).count, 2u);
  // Of 1, 2, 3 the first call took 1 and 2 and left 3 queued. This one overwrites only small[0],
  // so small ends as 3, 2.
  EXPECT_EQ(transport.Read(small, Micros{1'000'000}).count, 1u);
  EXPECT_EQ(small[0], 3);
}

TEST_F(SerialOverPty, ReadWaitsOutItsTimeoutWhenTheLineIsSilent) {
  std::array<std::uint8_t, 8> buffer{};
  const auto start = std::chrono::steady_clock::now();
  const auto r = transport.Read(buffer, Micros{60'000});
  const auto waited = std::chrono::steady_clock::now() - start;
  // Running out of time is not an error: the status stays good and a count of 0 is the only sign.
  EXPECT_TRUE(r.status);
  EXPECT_EQ(r.count, 0u);
  // 60'000 microseconds are 60 ms. Only the lower bound is checked, since a busy machine may wake
  // the test late.
  EXPECT_GE(waited, 60ms);
  // A zero timeout only looks.
  EXPECT_EQ(transport.Read(buffer, Micros{0}).count, 0u);
  // The transport stays usable after timeouts.
  pty.Send({0x42});
  EXPECT_EQ(ReadBytes(transport, 1), Bytes{0x42});
}

// Wanting more bytes than come: what came is returned by the timeout, and
// bytes already there are not held back to wait for the rest.
TEST_F(SerialOverPty, ReadAtLeastReturnsWhatCameWhenFewerArrive) {
  std::array<std::uint8_t, 64> buffer{};
  pty.Send({0x50, 0x31});
  // Nine bytes are wanted and two come, so the call gives up after 50 ms with count 2 and a good
  // status. Callers have to compare the count with what they asked for.
  const auto few = transport.ReadAtLeast(buffer, 9, Micros{50'000});
  ASSERT_TRUE(few.status);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + few.count), (Bytes{0x50, 0x31}));
  pty.Send(Bytes(12, 0x33));
  EXPECT_EQ(ReadBytes(transport, 12), Bytes(12, 0x33));
  // Nothing at all: nothing, within the timeout.
  EXPECT_EQ(transport.ReadAtLeast(buffer, 3, Micros{20'000}).count, 0u);
}

// The bytes before the last one wanted come back while it is on its way, so
// that the caller takes them in meanwhile; the last is then waited for as
// input, within the timeout, rather than looked for once after the rest's
// wire time: a reply is taken as its last byte comes, late or not.
TEST_F(SerialOverPty, ReadAtLeastHandsOverTheRestBeforeTheLastByteAndTakesThatAsItComes) {
  const Bytes reply = {0x50, 0x31, 0x01, 0x01, 0x05, 0x9F, 0x66, 0x03, 0xFA};
  std::atomic<bool> restTaken{false};
  std::thread pump([&] {
    pty.Send(Bytes(reply.begin(), reply.end() - 1));
    // The last byte only once the rest has been handed over (or at a bound).
    for (int i = 0; i < 1000 && !restTaken; ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(5ms);
    pty.Send({reply.back()});
  });
  std::array<std::uint8_t, 64> buffer{};
  Bytes got;
  const auto rest = transport.ReadAtLeast(buffer, reply.size(), Micros{2'000'000});
  restTaken = true;
  ASSERT_TRUE(rest.status) << rest.status.detail;
  got.assign(buffer.begin(), buffer.begin() + rest.count);
  EXPECT_EQ(got, Bytes(reply.begin(), reply.end() - 1));
  while (got.size() < reply.size()) {
    const auto last = transport.ReadAtLeast(buffer, reply.size() - got.size(), Micros{2'000'000});
    ASSERT_TRUE(last.status) << last.status.detail;
    ASSERT_GT(last.count, 0u) << "the last byte never taken";
    got.insert(got.end(), buffer.begin(), buffer.begin() + last.count);
  }
  pump.join();
  EXPECT_EQ(got, reply);
}

// Replies a byte a character apart, and then one handed over whole, read as
// the line service reads them (for the rest of the shortest frame): nothing
// lost or reordered, however the reads before them came.
TEST_F(SerialOverPty, RepliesAtTheWiresPaceAndAWholeOneAfterThemComeComplete) {
  const auto readReply = [&](std::size_t n) {
    Bytes got;
    std::array<std::uint8_t, 64> buffer{};
    while (got.size() < n) {
      const auto r = transport.ReadAtLeast(buffer, n - got.size(), Micros{500'000});
      EXPECT_TRUE(r.status) << r.status.detail;
      if (r.count == 0) break;
      got.insert(got.end(), buffer.begin(), buffer.begin() + r.count);
    }
    return got;
  };
  const Bytes eot = {0x50, 0x20, 0xFA};
  for (int reply = 0; reply < 3; ++reply) {
    std::thread pump([&] {
      for (const std::uint8_t b : eot) {
        std::this_thread::sleep_for(1200us);
        pty.Send({b});
      }
    });
    const Bytes got = readReply(eot.size());
    pump.join();
    EXPECT_EQ(got, eot) << "reply " << reply;
  }
  pty.Send(Bytes(12, 0x33));
  EXPECT_EQ(readReply(12), Bytes(12, 0x33));
}

TEST_F(SerialOverPty, ReadEndsWhenABytesArrivesMidWait) {
  std::thread line([&] {
    std::this_thread::sleep_for(30ms);
    pty.Send({0x7A});
  });
  std::array<std::uint8_t, 8> buffer{};
  const auto r = transport.Read(buffer, Micros{10'000'000});
  // Join before any ASSERT: a fatal failure returns from the test at once, and destroying a thread
  // that is still joinable ends the whole program.
  line.join();
  ASSERT_EQ(r.count, 1u);
  EXPECT_EQ(buffer[0], 0x7A);
}

TEST_F(SerialOverPty, DiscardDropsUnreadBytes) {
  pty.Send({1, 2, 3, 4});
  std::array<std::uint8_t, 1> one{};
  ASSERT_EQ(transport.Read(one, Micros{1'000'000}).count, 1u);  // the rest has arrived too
  transport.Discard();
  // The one-byte read left 2, 3 and 4 queued. Had Discard missed them, this read would return 2 at
  // once instead of waiting out its 50 ms.
  EXPECT_EQ(transport.Read(one, Micros{50'000}).count, 0u);
}

TEST_F(SerialOverPty, DiscardDropsWhatCameAfterAReadFoundTheInputEmpty) {
  pty.Send({1, 2});
  std::array<std::uint8_t, 8> room{};
  ASSERT_EQ(transport.ReadAtLeast(room, 2, Micros{1'000'000}).count, 2u);
  // Well over a character's time later (about 1.1 ms at 9600 baud).
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  pty.Send({3, 4});
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  transport.Discard();
  EXPECT_EQ(transport.Read(room, Micros{50'000}).count, 0u);
}

TEST_F(SerialOverPty, AppliesTheCharacterFormat) {
  // The transport is already open from SetUp, so this also covers changing the format without a
  // Close in between.
  ASSERT_TRUE(transport.Open(LineSettings{19200, 8, Parity::Even, 2}));
  termios tio{};
  // Terminal settings belong to the device and not to a descriptor, so the test's own slave shows
  // what the transport has set.
  ASSERT_EQ(::tcgetattr(pty.slave(), &tio), 0);
  EXPECT_EQ(::cfgetospeed(&tio), B19200);
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  // A pseudo-terminal always clears PARENB; the odd/even choice still shows.
  EXPECT_FALSE(tio.c_cflag & PARODD);
  EXPECT_TRUE(tio.c_cflag & CSTOPB);

  // Turns the earlier choices around: PARODD must now be set and CSTOPB cleared, which fails if
  // Open only adds flags to those already there.
  ASSERT_TRUE(transport.Open(LineSettings{9600, 8, Parity::Odd, 1}));
  ASSERT_EQ(::tcgetattr(pty.slave(), &tio), 0);
  EXPECT_EQ(::cfgetospeed(&tio), B9600);
  EXPECT_TRUE(tio.c_cflag & PARODD);
  EXPECT_FALSE(tio.c_cflag & CSTOPB);
  EXPECT_FALSE(tio.c_cflag & CRTSCTS);
  // With software flow control on, the bytes 0x11 and 0x13 would be taken as start and stop
  // signals instead of data.
  EXPECT_FALSE(tio.c_iflag & (IXON | IXOFF));
}

TEST_F(SerialOverPty, OpeningAgainWithTheSameSettingsSucceeds) {
  // The line service reopens with the settings already in force.
  for (int i = 0; i < 3; ++i) {
    const auto status = transport.Open(LineSettings{});
    EXPECT_TRUE(status) << status.detail;
  }
  ASSERT_TRUE(transport.Write(Bytes{0x50, 0x20, 0xFA}));
  EXPECT_EQ(pty.Receive(3), (Bytes{0x50, 0x20, 0xFA}));
}

TEST_F(SerialOverPty, RefusesSettingsItCannotApply) {
  // Each entry spoils one value: an odd speed, nine data bits, three stop bits, and speed 0, which
  // termios uses for hanging up.
  const LineSettings refused[] = {{12345, 8, Parity::Odd, 1},
                                  {9600, 9, Parity::Odd, 1},
                                  {9600, 8, Parity::Odd, 3},
                                  {0, 8, Parity::None, 1}};
  for (const auto& settings : refused) {
    const auto status = transport.Open(settings);
    EXPECT_EQ(status.error, TransportError::Unsupported) << settings.baud;
    EXPECT_NE(status.detail.find(pty.path()), std::string::npos) << status.detail;
    // The transport was open before the first of these calls, so a refused Open also gives up the
    // earlier connection.
    EXPECT_FALSE(transport.IsOpen());
  }
}

TEST_F(SerialOverPty, HangUpMidExchangeIsAnIoErrorAndClosesTheDevice) {
  ASSERT_TRUE(transport.Write(Bytes{0x50, 0x20, 0xFA}));
  // Closing the master is the pseudo-terminal's form of pulling the cable: the slave side is hung
  // up.
  pty.CloseMaster();
  std::array<std::uint8_t, 8> buffer{};
  const auto r = transport.Read(buffer, Micros{2'000'000});
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(r.status.error, TransportError::Io);
  EXPECT_NE(r.status.detail.find(pty.path()), std::string::npos) << r.status.detail;
  EXPECT_FALSE(transport.IsOpen());
  // The Io error is reported once, by the call that met it. From then on the transport is closed
  // and calls answer NotOpen until an Open succeeds.
  EXPECT_EQ(transport.Write(Bytes{0x50, 0x20, 0xFA}).error, TransportError::NotOpen);
  EXPECT_EQ(transport.Read(buffer, Micros{0}).status.error, TransportError::NotOpen);
  // The device is gone for good: reopening says so instead of hanging.
  const auto reopened = transport.Open(LineSettings{});
  EXPECT_FALSE(reopened) << "reopened a pseudo-terminal whose other side is closed";
  EXPECT_FALSE(reopened.detail.empty());
}

TEST_F(SerialOverPty, ClosedCleanlyAndReopened) {
  transport.Close();
  EXPECT_FALSE(transport.IsOpen());
  transport.Close();  // twice is harmless
  std::array<std::uint8_t, 8> buffer{};
  EXPECT_EQ(transport.Read(buffer, Micros{0}).status.error, TransportError::NotOpen);
  ASSERT_TRUE(transport.Open(LineSettings{}));
  pty.Send({0x55});
  EXPECT_EQ(ReadBytes(transport, 1), Bytes{0x55});
}

TEST(SerialOpen, DevicesThatCannotBeOpened) {
  struct Case {
    const char* path;
    TransportError error;
  } cases[] = {{"/dev/dartline-no-such-device", TransportError::NoDevice},
               {"/dev/null", TransportError::NoDevice},  // exists, but is not a serial device
               {"", TransportError::NoDevice}};
  for (const auto& c : cases) {
    // Constructing does not touch the device, so even an empty path is first reported by Open.
    SerialTransport transport{c.path};
    const auto status = transport.Open(LineSettings{});
    EXPECT_EQ(status.error, c.error) << c.path;
    EXPECT_FALSE(status.detail.empty());
    EXPECT_FALSE(transport.IsOpen());
  }
}

// A pseudo-terminal has neither a latency timer nor an RS-485 transmitter:
// low latency is asked for and done without, RS-485 mode is a clear error.
TEST(SerialOpen, Rs485ModeWhereTheDeviceHasNoneIsAClearError) {
  PseudoTerminal pty;
  ASSERT_FALSE(pty.path().empty());
  SerialTransport plain{pty.path(), SerialOptions{.rs485 = false, .lowLatency = true}};
  EXPECT_TRUE(plain.Open(LineSettings{}));
  // Frees the device before the second transport opens the same path.
  plain.Close();

  SerialTransport rs485{pty.path(), SerialOptions{.rs485 = true}};
  const auto status = rs485.Open(LineSettings{});
  EXPECT_EQ(status.error, TransportError::Unsupported);
  EXPECT_NE(status.detail.find("RS-485"), std::string::npos) << status.detail;
  EXPECT_NE(status.detail.find(pty.path()), std::string::npos) << status.detail;
  EXPECT_FALSE(rs485.IsOpen());
}

TEST(SerialOpen, ClassifiesTheSystemsErrors) {
  // Busy shares Io with real transfer errors; only a missing device and missing rights have
  // classes of their own.
  const std::pair<int, TransportError> cases[] = {{ENOENT, TransportError::NoDevice},
                                                  {ENODEV, TransportError::NoDevice},
                                                  {ENXIO, TransportError::NoDevice},
                                                  {EACCES, TransportError::Permission},
                                                  {EPERM, TransportError::Permission},
                                                  {EBUSY, TransportError::Io},
                                                  {EIO, TransportError::Io}};
  for (const auto& [code, error] : cases)
    EXPECT_EQ(ClassifyOpenError({code, std::generic_category()}), error) << code;
}

}  // namespace
}  // namespace dartline::line
