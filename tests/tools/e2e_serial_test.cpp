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
#include <regex>
#include <string>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace dartline::tools::testing {

using namespace dartline::support;
namespace {

using namespace std::chrono_literals;

class LinkedPorts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    socat = LinkedPtys(dir / "A", dir / "B", dir.path());
    ASSERT_TRUE(socat);
  }

  void StartSim(std::vector<std::string> args) {
    args.insert(args.begin(), {DARTLINE_CLI_PATH, "sim", "--port", dir / "A"});
    sim = std::make_unique<Process>(std::move(args), dir / "sim.out", dir / "sim.err");
    ASSERT_TRUE(
        WaitFor([&] { return ReadFile(dir / "sim.out").find("ready") != std::string::npos; }, 5s))
        << ReadFile(dir / "sim.err");
  }

  // The host on the other end: a reply that misses its deadline because this
  // machine is busy is asked for again, as many times as the command allows.
  RunResult Host(std::vector<std::string> args) {
    args.insert(args.begin(), {"--port", dir / "B", "--retries", "10"});
    return RunDartline(dir.path(), std::move(args));
  }
  std::vector<std::string> HostCommand(std::vector<std::string> args) {
    args.insert(args.begin(), {DARTLINE_CLI_PATH, "--port", dir / "B", "--retries", "10"});
    return args;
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

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The README's example: pump 3 of a line of two-nozzle pumps, nozzle 2;
// against answers written whole and against answers paced byte by byte
// (where an answer timed by a wrong clock shows as no answer).
TEST_F(LinkedPorts, SaleAgainstTheSimulatorOnASerialLine) {
  for (const bool paced : {false, true}) {
    SCOPED_TRACE(paced ? "paced" : "whole answers");
    std::vector<std::string> args = {"--pumps",         "3",  "--nozzles",    "2",
                                     "--flow-rate",     "4",  "--lift-after", "300",
                                     "--hang-up-after", "300"};
    if (paced) args.push_back("--paced");
    StartSim(args);
    const RunResult run = Host({"sale", "--pump", "3", "--nozzle", "2", "--volume", "2.5",
                                "--prices", "1.10,1.20", "--poll", "50"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    for (const char* expected : {"preset       volume 2.50", "status       filling, nozzle 2",
                                 "step         ended", "filling      volume 2.50, amount 3.00",
                                 "totals       volume of nozzle 2: 0.00 before, 2.50 after",
                                 "result       completed, figures confirmed"})
      EXPECT_TRUE(Has(run.out, expected)) << expected << "\n" << run.out;

    const std::string log = StopSim();
    EXPECT_TRUE(Has(log, "<< 52 20 FA  | pump 3 (0x52) POLL")) << log;
    EXPECT_TRUE(Has(log, "CD3 preset volume 2.50")) << log;
    // Every price the pump got was given; none is the driver's placeholder.
    EXPECT_TRUE(Has(log, "CD5 prices: nozzle 1 1.10 nozzle 2 1.20")) << log;
    EXPECT_FALSE(std::regex_search(log, std::regex(R"(CD5 prices:[^\n]* 12\.34)"))) << log;
    EXPECT_TRUE(Has(log, "DC2 volume 2.50, amount 3.00")) << log;
  }
}

TEST_F(LinkedPorts, APumpLeftAuthorizedIsNotSoldOnAndAnInterruptedSaleLeavesItStopped) {
  StartSim({"--flow-rate", "0.5", "--no-customer"});
  auto run = [&](std::vector<std::string> args) { return Host(std::move(args)); };
  // Another host's authorization, left standing.
  ASSERT_EQ(run({"price", "--prices", "1.20"}).status, 0);
  ASSERT_EQ(run({"preset-volume", "5"}).status, 0);
  ASSERT_EQ(run({"authorize"}).status, 0);
  const RunResult before = run({"status"});
  ASSERT_TRUE(Has(before.out, "the pump reports: authorized")) << before.out << before.err;
  RunResult sale =
      run({"sale", "--prices", "1.20", "--volume", "2", "--poll", "50", "--timeout", "10"});
  EXPECT_EQ(sale.status, 1) << sale.out;
  EXPECT_TRUE(Has(sale.err, "the pump reports authorized: not sold on")) << sale.err;
  EXPECT_FALSE(Has(sale.out, "filling      volume")) << "no figures for a sale not made";
  EXPECT_TRUE(Has(run({"status"}).out, "the pump reports: authorized"));
  StopSim();
}

// Every command is a new process whose driver numbers its blocks from 1, and
// the pump ignores a block that repeats the number it last accepted: each
// command must still be carried out, and a stop shown by the pump itself.
TEST_F(LinkedPorts, OneShotCommandsInARowAreEachCarriedOut) {
  StartSim({"--flow-rate", "0.5", "--no-customer"});
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--port", dir / "B"});
    return RunDartline(dir.path(), args);
  };
  auto state = [&] {
    const RunResult r = run({"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto at = r.out.find("the pump reports: ");
    return at == std::string::npos ? r.out : r.out.substr(at + 18);
  };
  ASSERT_EQ(run({"price", "--prices", "1.20"}).status, 0);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const RunResult preset = run({"preset-volume", "5"});
    ASSERT_EQ(preset.status, 0) << preset.err;
    const RunResult authorize = run({"authorize"});
    ASSERT_EQ(authorize.status, 0) << authorize.err;
    EXPECT_EQ(state(), "authorized\n");
    const RunResult stop = run({"stop"});
    EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
    EXPECT_TRUE(Has(stop.out, "pump 1: stopped; the pump reports: ")) << stop.out;
    EXPECT_FALSE(Has(stop.out, "authorized")) << stop.out;
    // Twice in a row as well: the second stop is no repeat for the pump.
    const RunResult again = run({"stop"});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    const std::string after = state();
    for (const char* live : {"authorized\n", "filling\n", "preset reached\n", "suspended\n"})
      EXPECT_NE(after, live);
  }
  StopSim();
}

// A command the pump's state does not take is acknowledged on the link all
// the same: each one-shot command holds to what the pump then reports, and
// says so in the pump's words.
TEST_F(LinkedPorts, OneShotCommandsAreConfirmedByThePumpsOwnState) {
  StartSim({"--no-customer"});
  struct Step {
    std::vector<std::string> args;
    int status;
    std::string says;  // on stdout when 0, else on stderr
  };
  const std::vector<Step> steps = {
      {{"authorize"},
       1,
       "authorize: the pump did not take the authorization: it reports "
       "not programmed (it needs its prices first: price)"},
      {{"preset-volume", "5"},
       1,
       "preset-volume: the pump did not take the preset: it reports "
       "not programmed"},
      {{"price", "--prices", "1.20"}, 0, "the pump reports: filling completed"},
      {{"authorize"},
       1,
       "authorize: the pump did not take the authorization: it reports "
       "filling completed (it needs a reset first"},
      {{"preset-volume", "5"}, 0, "pump 1: preset volume 5.00, nozzle 1; the pump reports: reset"},
      {{"authorize"}, 0, "pump 1: authorized, nozzle 1; the pump reports: authorized"},
      {{"preset-amount", "2"},
       1,
       "preset-amount: the pump did not take the preset: it reports "
       "authorized (stop it first)"},
      {{"stop"}, 0, "pump 1: stopped; the pump reports: filling completed"},
      {{"preset-amount", "2"}, 0, "the pump reports: reset"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.args.front());
    const RunResult run = Host(step.args);
    EXPECT_EQ(run.status, step.status) << run.out << run.err;
    EXPECT_TRUE(Has(step.status == 0 ? run.out : run.err, step.says)) << run.out << run.err;
  }
  StopSim();
  // A pump that acknowledges the authorization and ignores it.
  StartSim({"--no-customer", "--ignore", "authorize"});
  ASSERT_EQ(Host({"price", "--prices", "1.20"}).status, 0);
  ASSERT_EQ(Host({"preset-volume", "5"}).status, 0);
  const RunResult ignored = Host({"authorize"});
  EXPECT_EQ(ignored.status, 1) << ignored.out;
  EXPECT_TRUE(Has(ignored.err, "the pump did not take the authorization: it reports reset"))
      << ignored.err;
  EXPECT_FALSE(Has(ignored.out, "authorized")) << ignored.out;
  StopSim();
}

TEST_F(LinkedPorts, ASaleInterruptedWithCtrlCStopsThePumpAndTheNextSaleIsItsOwn) {
  StartSim({"--flow-rate", "1", "--lift-after", "200", "--hang-up-after", "200"});
  const std::string out = dir / "sale.out", err = dir / "sale.err";
  {
    Process sale(HostCommand({"sale", "--prices", "1.20", "--volume", "50", "--poll", "50"}), out,
                 err);
    ASSERT_TRUE(WaitFor([&] { return Has(ReadFile(out), "flowing"); }, 20s))
        << ReadFile(out) << ReadFile(err);
    sale.Signal(SIGINT);
    const auto status = sale.Wait(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
  }
  EXPECT_TRUE(Has(ReadFile(out), "pump         stopped (filling completed)")) << ReadFile(out);
  EXPECT_TRUE(Has(ReadFile(err), "stopped on request; dispensed volume")) << ReadFile(err);
  const RunResult status = Host({"status"});
  EXPECT_TRUE(Has(status.out, "the pump reports: filling completed")) << status.out;

  const RunResult next = Host({"sale", "--prices", "1.20", "--volume", "0.5", "--poll", "50"});
  ASSERT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_TRUE(Has(next.out, "filling      volume 0.50, amount 0.60")) << next.out;
  StopSim();
}

TEST_F(LinkedPorts, APumpWithMoreNozzlesThanPricesStaysUnprogrammedAndTheSaleFails) {
  StartSim({"--nozzles", "3"});
  const RunResult sale = Host({"sale", "--prices", "1.65", "--volume", "1", "--poll", "50"});
  EXPECT_EQ(sale.status, 1) << sale.out;
  EXPECT_TRUE(Has(sale.err, "stays not programmed: it needs prices for all its nozzles (1 given)"))
      << sale.err;
  const RunResult status = RunDartline(dir.path(), {"--port", dir / "B", "status"});
  EXPECT_TRUE(Has(status.out, "the pump reports: not programmed")) << status.out;
  StopSim();
}

TEST_F(LinkedPorts, StatusOfEachPumpWithTraceOverTheLine) {
  StartSim({"--pumps", "3"});
  for (const char* pump : {"1", "3"}) {
    const RunResult run = Host({"status", "--pump", pump, "--trace"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(Has(run.out, std::string("pump ") + pump + ": idle (0xC0)")) << run.out;
    EXPECT_NE(run.out.find("line 1 >> "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("line 1 << "), std::string::npos) << run.out;
  }
  // No pump 4 on this line: no answer, one line, status 1.
  const RunResult none = RunDartline(dir.path(), {"--port", dir / "B", "status", "--pump", "4"});
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(Has(none.err, "pump 4 on line 1 on " + (dir / "B") +
                                ": status: Can't GetSost (no "
                                "answer)"))
      << none.err;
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
  Process sale(
      {DARTLINE_CLI_PATH, "--port", dir / "B", "sale", "--volume", "50", "--prices", "1.20"}, out,
      err);
  ASSERT_TRUE(WaitFor([&] { return ReadFile(out).find("flowing") != std::string::npos; }, 20s))
      << ReadFile(out) << ReadFile(err);
  socat->Signal(SIGKILL);  // both ends of the link vanish
  // A killed socat leaves its links behind, and the sale reopens its device
  // by that path while it tries to stop the pump: the pseudo-terminal's
  // number may by then belong to another program's line.
  std::filesystem::remove(dir / "A");
  std::filesystem::remove(dir / "B");
  const auto status = sale.Wait(30s);
  ASSERT_TRUE(status.has_value()) << "the sale hung after the device went away";
  EXPECT_EQ(*status, 1) << ReadFile(out);
  const std::string message = ReadFile(err);
  EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
  EXPECT_EQ(message.rfind("dartline: ", 0), 0u) << message;
}

}  // namespace
}  // namespace dartline::tools::testing
