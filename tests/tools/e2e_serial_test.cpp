// End to end with real processes: `dartline sim` is the pumps on one end of
// a socat-linked pseudo-terminal pair, `dartline sale` the host on the other.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "process.hpp"

namespace dartline::tools::testing {
namespace {

using namespace std::chrono_literals;

class LinkedPorts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    socat = std::make_unique<Process>(
        std::vector<std::string>{DARTLINE_SOCAT_PATH, "pty,raw,echo=0,link=" + (dir / "A"),
                                 "pty,raw,echo=0,link=" + (dir / "B")},
        dir / "socat.out", dir / "socat.err");
    ASSERT_TRUE(WaitFor(
        [&] { return std::filesystem::exists(dir / "A") && std::filesystem::exists(dir / "B"); },
        5s))
        << "socat did not link the ports (is it installed? scripts/deps.sh): "
        << ReadFile(dir / "socat.err");
  }

  void StartSim(std::vector<std::string> args) {
    args.insert(args.begin(), {DARTLINE_CLI_PATH, "sim", "--port", dir / "A"});
    sim = std::make_unique<Process>(std::move(args), dir / "sim.out", dir / "sim.err");
    ASSERT_TRUE(
        WaitFor([&] { return ReadFile(dir / "sim.out").find("ready") != std::string::npos; }, 5s))
        << ReadFile(dir / "sim.err");
  }

  // Ends the simulator the way a user does and returns its log.
  std::string StopSim() {
    sim->Signal(SIGTERM);
    EXPECT_EQ(sim->Wait(5s), std::optional<int>(0)) << ReadFile(dir / "sim.err");
    return ReadFile(dir / "sim.out");
  }

  TempDir dir;
  std::unique_ptr<Process> socat;  // declared first: ends last
  std::unique_ptr<Process> sim;
};

TEST_F(LinkedPorts, SaleAgainstTheSimulatorOnASerialLine) {
  StartSim({"--flow-rate", "4", "--lift-after", "300", "--hang-up-after", "300"});
  const RunResult run = RunDartline(dir.path(), {"--port", dir / "B", "sale", "--volume", "2.5",
                                                 "--price", "1.20", "--poll", "50"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  for (const char* expected : {"preset       volume 2.50", "status       filling, nozzle 1",
                               "status       idle", "filling      volume 2.50, amount 3.00",
                               "totals       counter 0x01 (volume of nozzle 1): 2.50"})
    EXPECT_NE(run.out.find(expected), std::string::npos) << expected << "\n" << run.out;

  const std::string log = StopSim();
  EXPECT_NE(log.find("<< 50 20 FA  | pump 1 (0x50) POLL"), std::string::npos) << log;
  EXPECT_NE(log.find("CD3 preset volume 2.50"), std::string::npos) << log;
  EXPECT_NE(log.find("DC2 volume 2.50, amount 3.00"), std::string::npos) << log;
  EXPECT_NE(log.find("sim: "), std::string::npos) << log;
}

TEST_F(LinkedPorts, StatusOfEachPumpWithTraceOverTheLine) {
  StartSim({"--pumps", "3"});
  for (const char* pump : {"1", "3"}) {
    const RunResult run =
        RunDartline(dir.path(), {"--port", dir / "B", "status", "--pump", pump, "--trace"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(std::string("pump ") + pump + ": idle (0xC0)"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("line 1 >> "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("line 1 << "), std::string::npos) << run.out;
  }
  // No pump 4 on this line: no answer, one line, status 1.
  const RunResult none = RunDartline(dir.path(), {"--port", dir / "B", "status", "--pump", "4"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("no answer"), std::string::npos) << none.err;
  StopSim();
}

// Paced, an answer cannot reach the host before a 9600 baud line would bring
// it: the poll's three bytes out, the pump's answer time, then every byte of
// the answer one character time (11 bits) after the one before.
TEST_F(LinkedPorts, PacedAnswersTakeTheWireTimeOfEveryByte) {
  constexpr auto kResponse = 5ms;
  StartSim({"--paced", "--response-delay", "5", "--no-customer"});
  const int fd = ::open((dir / "B").c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  termios raw{};
  ::tcgetattr(fd, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(fd, TCSANOW, &raw);

  const std::vector<std::uint8_t> poll = {0x50, 0x20, 0xFA};
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(::write(fd, poll.data(), poll.size()), 3);
  std::vector<std::uint8_t> answer;
  auto last = sent;
  pollfd wait{fd, POLLIN, 0};
  while ((answer.empty() || answer.back() != 0xFA) && ::poll(&wait, 1, 2000) == 1) {
    std::array<std::uint8_t, 64> got{};
    const ssize_t n = ::read(fd, got.data(), got.size());
    if (n <= 0) break;
    last = std::chrono::steady_clock::now();
    answer.insert(answer.end(), got.begin(), got.begin() + n);
  }
  ::close(fd);
  ASSERT_GE(answer.size(), 9u) << "a status report";
  EXPECT_EQ(answer.front(), 0x50);
  EXPECT_EQ(answer[answer.size() - 2], 0x03);
  const auto characters = static_cast<std::int64_t>(poll.size() + answer.size());
  EXPECT_GE(last - sent, kResponse + characters * std::chrono::microseconds(1146))
      << answer.size() << " bytes";
  const std::string log = StopSim();
  EXPECT_NE(log.find(">> 50 3"), std::string::npos) << log;
}

TEST_F(LinkedPorts, TheLineGoingAwayMidSaleEndsItWithOneLine) {
  StartSim({"--flow-rate", "0.1"});  // a long filling
  const std::string out = dir / "sale.out", err = dir / "sale.err";
  Process sale({DARTLINE_CLI_PATH, "--port", dir / "B", "sale", "--volume", "50"}, out, err);
  ASSERT_TRUE(WaitFor([&] { return ReadFile(out).find("flowing") != std::string::npos; }, 20s))
      << ReadFile(out) << ReadFile(err);
  socat->Signal(SIGKILL);  // both ends of the link vanish
  const auto status = sale.Wait(30s);
  ASSERT_TRUE(status.has_value()) << "the sale hung after the device went away";
  EXPECT_EQ(*status, 1);
  const std::string message = ReadFile(err);
  EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
  EXPECT_EQ(message.rfind("dartline: ", 0), 0u) << message;
}

}  // namespace
}  // namespace dartline::tools::testing
