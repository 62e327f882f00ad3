// The dartline command as a user runs it: the simulated sale, decode, help,
// and the failures that must end with one clear line and a nonzero status.
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "process.hpp"

namespace dartline::tools::testing {
namespace {

using Args = std::vector<std::string>;

int Lines(const std::string& text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

TEST(CliSale, SimulatedSaleByVolumeShowsEveryPhaseAndTheFigures) {
  TempDir dir;
  const RunResult run =
      RunDartline(dir.path(), {"sale", "--speed", "0", "--volume", "3", "--price", "2"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string& out = run.out;
  for (const char* expected :
       {"status       idle", "price        nozzle 1: 2.00", "preset       volume 3.00",
        "authorize    nozzle 1: acknowledged", "status       authorized",
        "status       filling, nozzle 1", "filling      volume 3.00, amount 6.00",
        "totals       counter 0x01 (volume of nozzle 1): 3.00",
        "simulator    nozzle 1 counters: volume 3.00, amount 6.00, fillings 1"})
    EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
  // The figures count up while fuel flows and stay within the preset.
  std::regex flowing(R"(flowing +volume +([0-9.]+), amount +([0-9.]+))");
  double last = -1;
  int seen = 0;
  for (std::sregex_iterator it(out.begin(), out.end(), flowing), end; it != end; ++it, ++seen) {
    const double v = std::stod((*it)[1]);
    EXPECT_GE(v, last);
    EXPECT_LE(v, 3.0);
    last = v;
  }
  EXPECT_GE(seen, 3) << out;
  // Idle comes back after the filling.
  EXPECT_GT(out.rfind("status       idle"), out.find("status       filling"));
}

TEST(CliSale, SimulatedSaleByAmountOnAnotherPumpAndNozzle) {
  TempDir dir;
  const RunResult run =
      RunDartline(dir.path(), {"sale", "--speed", "0", "--pump", "3", "--nozzle", "2", "--nozzles",
                               "2", "--amount", "5", "--price", "1.25"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("filling      volume 4.00, amount 5.00"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("counters: volume 4.00, amount 5.00, fillings 1"), std::string::npos);
}

TEST(CliSale, AFillingThatEndsBetweenTwoPollsStillEndsTheSale) {
  TempDir dir;
  const RunResult run =
      RunDartline(dir.path(), {"sale", "--speed", "0", "--volume", "0.05", "--flow-rate", "100",
                               "--hang-up-after", "0", "--timeout", "20"});
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  EXPECT_NE(run.out.find("filling      volume 0.05"), std::string::npos) << run.out;
}

TEST(CliWatch, APumpThatDoesNotAnswerIsARowNotTheEnd) {
  TempDir dir;
  const RunResult run =
      RunDartline(dir.path(), {"watch", "--count", "2", "--pumps", "2", "--interval", "10",
                               "--fault", "no-answer=1", "--retries", "0"});
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  EXPECT_NE(run.out.find("refresh 2"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Can't GetSost"), std::string::npos) << run.out;
}

TEST(CliSale, SeededLineFaultsAreRiddenOutAndTheFiguresStayExact) {
  TempDir dir;
  for (const char* seed : {"6", "7", "8"}) {
    const RunResult run = RunDartline(dir.path(), {"sale", "--speed", "0", "--volume", "4",
                                                   "--fault", "all=0.02", "--seed", seed});
    ASSERT_EQ(run.status, 0) << seed << run.err;
    EXPECT_NE(run.out.find("filling      volume 4.00, amount 6.60"), std::string::npos) << run.out;
  }
}

TEST(CliSale, TraceShowsFramesBothWaysWithTheirMeaning) {
  TempDir dir;
  const RunResult run =
      RunDartline(dir.path(), {"--trace", "status", "--pump", "2", "--pumps", "2"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find(">> 51 20 FA  | pump 2 (0x51) POLL"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("<< 51 3"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("DC1 pump status"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("pump 2: idle (0xC0)"), std::string::npos) << run.out;
}

TEST(CliDecode, KnownCaptureFromArgumentsAndFromAFile) {
  TempDir dir;
  RunResult run =
      RunDartline(dir.path(), {"decode", "50 31 01 01 D8 9E 10 FA 03 FA", "50", "51", "FA"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("pump 1 (0x50) DATA TX#1, CRC 0xFA9E good, 1 stuffing DLE"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("NAK TX#1"), std::string::npos);
  EXPECT_NE(run.out.find("2 frames, 0 with a wrong CRC, 0 bytes outside frames"),
            std::string::npos);

  {
    std::ofstream capture(dir / "capture.txt");
    capture << "# a poll and noise\n50 20 FA\n00 11\n50 70 FA\n";
  }
  run = RunDartline(dir.path(), {"decode", "--file", dir / "capture.txt"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("stray 00 11"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("pump  50 70 FA"), std::string::npos) << run.out;
}

TEST(CliHelp, EverySubcommandHasHelp) {
  TempDir dir;
  for (const char* sub : {"sale", "status", "watch", "authorize", "stop", "preset-volume",
                          "preset-amount", "price", "filling", "totals", "sim", "decode"}) {
    const RunResult run = RunDartline(dir.path(), {sub, "--help"});
    EXPECT_EQ(run.status, 0) << sub;
    EXPECT_NE(run.out.find(std::string("Usage: dartline ") + sub), std::string::npos) << run.out;
  }
  const RunResult top = RunDartline(dir.path(), {"--help"});
  EXPECT_EQ(top.status, 0);
  EXPECT_NE(top.out.find("decode"), std::string::npos);
}

TEST(CliErrors, BadArgumentsEndWithOneLineAndStatus2) {
  const std::vector<Args> cases = {
      {},
      {"sale", "--volume", "abc"},
      {"sale", "--volume", "-1"},
      {"sale", "--volume", "nan"},
      {"sale", "--amount", "inf"},
      {"sale", "--volume", "1", "--amount", "1"},
      {"price", "1e9"},
      {"price"},
      {"status", "--pump", "33"},
      {"status", "--line", "0"},
      {"sale", "--fault", "bogus=0.1"},
      {"sale", "--fault", "nak=2"},
      {"sale", "--fault", "nak"},
      {"sim"},
      {"decode", "50 2"},
      {"decode", "zz"},
      {"no-such-command"},
      {"sale", "--nozzle", "2"},  // the simulated pump has one nozzle
      {"sim", "--port", "/dev/null", "--lift-nozzle", "3"},
  };
  TempDir dir;
  for (const Args& args : cases) {
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    const RunResult run = RunDartline(dir.path(), args);
    EXPECT_EQ(run.status, 2) << shown << run.err;
    EXPECT_EQ(Lines(run.err), 1) << shown << run.err;
    EXPECT_EQ(run.err.rfind("dartline: ", 0), 0u) << shown << run.err;
  }
}

TEST(CliErrors, DevicesThatCannotBeUsedEndWithOneLineAndStatus1) {
  TempDir dir;
  struct Case {
    Args args;
    const char* says;
  } cases[] = {
      {{"--port", "/dev/dartline-no-such-device", "status"}, "No such file or directory"},
      {{"--port", "/dev/null", "status"}, "not a serial device"},
      {{"sim", "--port", "/dev/dartline-no-such-device"}, "/dev/dartline-no-such-device"},
      {{"--port", "/dev/null", "sale"}, "/dev/null"},
  };
  for (const auto& c : cases) {
    const RunResult run = RunDartline(dir.path(), c.args);
    EXPECT_EQ(run.status, 1) << c.says << run.err;
    EXPECT_EQ(Lines(run.err), 1) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
}

TEST(CliErrors, ALineThatNeverAnswersIsReportedNotWaitedOnForever) {
  int master = -1, slave = -1;
  std::array<char, 128> name{};
  ASSERT_EQ(::openpty(&master, &slave, name.data(), nullptr, nullptr), 0);
  TempDir dir;
  for (const char* sub : {"status", "authorize", "filling"}) {
    const RunResult run = RunDartline(dir.path(), {"--port", name.data(), sub});
    EXPECT_EQ(run.status, 1) << sub << run.err;
    EXPECT_EQ(Lines(run.err), 1) << run.err;
    EXPECT_NE(run.err.find("Can't GetSost (no answer)"), std::string::npos) << run.err;
  }
  ::close(slave);
  ::close(master);
}

}  // namespace
}  // namespace dartline::tools::testing
