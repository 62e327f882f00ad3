// The dartline command as a user runs it: the simulated sale, decode, help,
// and the failures that must end with one clear line and a nonzero status.
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace dartline::tools::testing {

using namespace dartline::support;
namespace {

using Args = std::vector<std::string>;

// Runs the dartline program with lists of arguments and checks its exit status, its output and its
// error text. All but the interrupt test go through RunDartline, which returns these three
// together; the interrupt test holds a Process so that it can send a signal in the middle of a
// sale. Status 0 stands for success, 1 for a run that failed and 2 for refused arguments. Lines
// counts newline characters, so a message without its final newline counts as none. Each test
// makes its own TempDir, so the tests do not depend on one another.
int Lines(const std::string& text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// A literal, case-sensitive match: runs of spaces in the expected text count, so the checks below
// also fix the column layout of the output.
bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A volume of 3.00 at a price of 2.00 must give an amount of 6.00, both in the readout and in the
// simulator's own counters.
TEST(CliSale, SimulatedSaleByVolumeShowsEveryStepAndTheConfirmedFigures) {
  TempDir dir;
  const RunResult run =
      RunDartline(dir.path(), {"sale", "--speed", "0", "--volume", "3", "--prices", "2"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string& out = run.out;
  // The order of these fragments is not checked, since Has searches the whole output each time.
  for (const char* expected :
       {"prices       nozzle 1: 2.00", "preset       volume 3.00", "pump: not programmed",
        "step         requested (volume total of nozzle 1: 0.00)", "pump: reset",
        "step         authorized", "status       filling, nozzle 1", "step         ended",
        "step         read out", "filling      volume 3.00, amount 6.00",
        "totals       volume of nozzle 1: 0.00 before, 3.00 after",
        "simulator    nozzle 1 counters: volume 3.00, amount 6.00, fillings 1; pump filling "
        "completed",
        "result       completed, figures confirmed"})
    EXPECT_TRUE(Has(out, expected)) << expected << "\n" << out;
  // The figures count up while fuel flows and stay within the preset.
  std::regex flowing(R"(flowing +volume +([0-9.]+), amount +([0-9.]+))");
  // Below any real reading, so that a first volume of 0.00 passes the comparison.
  double last = -1;
  int seen = 0;
  for (std::sregex_iterator it(out.begin(), out.end(), flowing), end; it != end; ++it, ++seen) {
    // Group 1 is the volume. The amount in group 2 has to be present for a match but is not
    // compared.
    const double v = std::stod((*it)[1]);
    EXPECT_GE(v, last);
    EXPECT_LE(v, 3.0);
    last = v;
  }
  // Without a minimum count, output with no flowing lines at all would skip the loop and pass.
  EXPECT_GE(seen, 3) << out;
}

TEST(CliSale, SimulatedSaleByAmountOnAnotherPumpAndNozzle) {
  TempDir dir;
  // An amount of 5.00 at nozzle 2's price of 1.25 gives a volume of 4.00. At nozzle 1's 1.30 it
  // would be about 3.85, so the figures also prove that the second price was used.
  const RunResult run =
      RunDartline(dir.path(), {"sale", "--speed", "0", "--pump", "3", "--nozzle", "2", "--nozzles",
                               "2", "--amount", "5", "--prices", "1.30,1.25"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(Has(run.out, "prices       nozzle 1: 1.30, 2: 1.25")) << run.out;
  EXPECT_TRUE(Has(run.out, "filling      volume 4.00, amount 5.00")) << run.out;
  EXPECT_TRUE(Has(run.out, "counters: volume 4.00, amount 5.00, fillings 1")) << run.out;
}

// What a new user ran into, each with its exit status and the pump's state
// after it (the embedded simulator's own counters and state).
TEST(CliSaleWhy, APumpWithMoreNozzlesNeedsAPriceForEach) {
  TempDir dir;
  // Three nozzles without prices are refused before anything is printed. The second run differs
  // only in its three prices, and nozzle 1 takes the first one: 1.00 at 1.65 is 1.65.
  RunResult run = RunDartline(
      dir.path(), {"sale", "--speed", "0", "--nozzles", "3", "--nozzle", "1", "--volume", "1"});
  EXPECT_EQ(run.status, 2) << run.out;
  EXPECT_TRUE(Has(run.err, "--prices")) << run.err;
  EXPECT_EQ(run.out, "");
  run = RunDartline(dir.path(), {"sale", "--speed", "0", "--nozzles", "3", "--nozzle", "1",
                                 "--volume", "1", "--prices", "1.65,1.70,1.80"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(Has(run.out, "filling      volume 1.00, amount 1.65")) << run.out;
  EXPECT_TRUE(Has(run.out, "fillings 1; pump filling completed")) << run.out;
}

TEST(CliSaleWhy, PricesAreGivenForEveryNozzleAndNeverZeroOrRounded) {
  TempDir dir;
  // A zero price is refused in either spelling. 0.004 would round to zero and 1.655 to some other
  // price, so a third decimal is an error and not rounded away. The comma at the end of 1.65,
  // leaves an empty entry, and one price for two nozzles is too few.
  const std::vector<Args> refused = {
      {"price", "--nozzle", "2", "--nozzles", "2", "1.70"},
      {"sale", "--pump-nozzles", "2", "--price", "1.65"},
      {"sale", "--prices", "0"},
      {"sale", "--prices", "0.00"},
      {"sale", "--prices", "0.004"},
      {"sale", "--prices", "1.655"},
      {"sale", "--prices", "1.65,"},
      {"price", "--prices", "1.65", "--nozzles", "2"},
  };
  for (const Args& args : refused) {
    const RunResult run = RunDartline(dir.path(), args);
    EXPECT_EQ(run.status, 2) << args.front() << " " << args.at(1) << run.err;
    EXPECT_EQ(Lines(run.err), 1) << run.err;
  }
  const RunResult run =
      RunDartline(dir.path(), {"price", "--nozzles", "2", "--prices", "1.65,1.70"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(Has(run.out,
                  "prices nozzle 1 1.65, nozzle 2 1.70; the pump reports: filling "
                  "completed"))
      << run.out;
}

TEST(CliSaleWhy, ATimedOutSaleStopsThePumpAndFails) {
  TempDir dir;
  // Stopping takes the pump to filling completed although nothing was dispensed, which is why that
  // state appears next to fillings 0. The status is 1 and not 2 because the arguments were valid
  // and the run itself failed.
  const RunResult run =
      RunDartline(dir.path(), {"sale", "--speed", "0", "--no-customer", "--timeout", "5"});
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_TRUE(Has(run.out, "pump         stopped (filling completed)")) << run.out;
  EXPECT_TRUE(Has(run.out, "fillings 0; pump filling completed")) << run.out;
  EXPECT_TRUE(Has(run.err, "did not end within 5 s")) << run.err;
  EXPECT_EQ(Lines(run.err), 1);
}

TEST(CliSaleWhy, InterruptingASaleStopsThePumpReadsOutAndFails) {
  // Both signals must lead to an orderly end: the pump is stopped and read out, and the program
  // then exits by itself with status 1.
  for (const int signal : {SIGINT, SIGTERM}) {
    TempDir dir;
    // A Process is used here because RunDartline gives no handle to signal while the program runs.
    // The sale must still be under way when the signal arrives, or the result would not read
    // stopped.
    Process sale({DARTLINE_CLI_PATH, "sale", "--speed", "4", "--volume", "50"}, dir / "out",
                 dir / "err");
    // The signal has to wait until fuel flows, since the checks below expect one booked filling
    // with a volume. The output file is read while the program is still writing it, so this also
    // relies on the program flushing its lines as it goes.
    ASSERT_TRUE(
        WaitFor([&] { return Has(ReadFile(dir / "out"), "flowing"); }, std::chrono::seconds(20)))
        << ReadFile(dir / "out") << ReadFile(dir / "err");
    sale.Signal(signal);
    const auto status = sale.Wait(std::chrono::seconds(20));
    // Has to hold before *status is read, because dereferencing an empty optional is undefined.
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    const std::string out = ReadFile(dir / "out"), err = ReadFile(dir / "err");
    EXPECT_TRUE(Has(out, "pump         stopped (filling completed)")) << out;
    EXPECT_TRUE(Has(out, "result       stopped")) << out;
    EXPECT_TRUE(Has(out, "fillings 1; pump filling completed")) << out;
    EXPECT_TRUE(Has(err, "stopped on request; dispensed volume")) << err;
    // What was read out is what the pump booked.
    std::smatch booked, read;
    // How much was dispensed depends on when the signal lands, so the simulator's counter and the
    // readout are compared with each other and not with a fixed figure. The match results point
    // into out, which must stay alive and unchanged until they are compared.
    ASSERT_TRUE(std::regex_search(out, booked, std::regex(R"(counters: volume ([0-9.]+))")));
    ASSERT_TRUE(std::regex_search(out, read, std::regex(R"(filling +volume ([0-9.]+))")));
    EXPECT_EQ(booked[1], read[1]);
  }
}

TEST(CliSaleWhy, APumpThatAcknowledgesButDoesNotTakeTheAuthorizationFailsTheSale) {
  TempDir dir;
  // Two different failures with the same ending. With --ignore the pump acknowledges but stays in
  // reset, so only its reported state gives the failure away; with --refuse the acknowledgement
  // itself is missing. In both cases the sale must stop the pump and must not print the authorized
  // step.
  for (const char* how : {"--ignore", "--refuse"}) {
    const RunResult run = RunDartline(dir.path(), {"sale", "--speed", "0", how, "authorize"});
    EXPECT_EQ(run.status, 1) << how << run.out;
    EXPECT_TRUE(Has(run.out, "pump         stopped (filling completed)")) << run.out;
    EXPECT_TRUE(Has(run.out, "fillings 0; pump filling completed")) << run.out;
    EXPECT_FALSE(Has(run.out, "step         authorized")) << run.out;
    // The conversion to std::string makes this compare text; == on two char pointers would compare
    // addresses.
    EXPECT_TRUE(Has(run.err, std::string(how) == "--ignore"
                                 ? "acknowledged the authorization but reports reset"
                                 : "did not acknowledge the authorization"))
        << run.err;
  }
}

TEST(CliSaleWhy, APresetTheReadoutCannotReadIsRefusedBeforeAnythingIsSent) {
  TempDir dir;
  // A volume of 1000 is the first whole number above 999.99, the limit quoted in the usage error
  // test below. The empty output shows that the check comes before the first step of the sale is
  // printed.
  for (const Args& args : {Args{"sale", "--volume", "1500"}, Args{"sale", "--volume", "1000"},
                           Args{"sale", "--amount", "2000"}}) {
    const RunResult run = RunDartline(dir.path(), args);
    EXPECT_EQ(run.status, 2) << args.at(2) << run.out;
    EXPECT_EQ(run.out, "") << "nothing may run";
  }
}

TEST(CliSale, AFillingThatEndsBetweenTwoPollsStillEndsTheSale) {
  TempDir dir;
  // A tiny preset with no hang-up delay can be over before the next poll, so the sale may never
  // see the filling state and has to recognise the end without it. The timeout turns a sale that
  // keeps waiting into a failure.
  const RunResult run =
      RunDartline(dir.path(), {"sale", "--speed", "0", "--volume", "0.05", "--flow-rate", "100",
                               "--hang-up-after", "0", "--timeout", "20"});
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  EXPECT_TRUE(Has(run.out, "filling      volume 0.05")) << run.out;
}

TEST(CliWatch, APumpThatDoesNotAnswerIsARowNotTheEnd) {
  TempDir dir;
  // A fault probability of 1 with no retries leaves every poll unanswered. Seeing refresh 2 and
  // status 0 proves that watch carried on after a first refresh without answers.
  const RunResult run =
      RunDartline(dir.path(), {"watch", "--count", "2", "--pumps", "2", "--interval", "10",
                               "--fault", "no-answer=1", "--retries", "0"});
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  EXPECT_NE(run.out.find("refresh 2"), std::string::npos) << run.out;
  EXPECT_TRUE(Has(run.out,
                  "   1  no answer                   -     pump 1 on line 1 on the simulated "
                  "line: status: Can't GetSost"))
      << run.out;
}

TEST(CliSale, SeededLineFaultsAreRiddenOutAndTheFiguresStayExact) {
  TempDir dir;
  // Fixed seeds make the same faults come back on every run, so a failure can be repeated. No
  // price is given, so the amount rests on the default: 4.00 at 1.65 is 6.60.
  for (const char* seed : {"6", "7", "8"}) {
    const RunResult run = RunDartline(dir.path(), {"sale", "--speed", "0", "--volume", "4",
                                                   "--fault", "all=0.02", "--seed", seed});
    ASSERT_EQ(run.status, 0) << seed << run.err << run.out;
    EXPECT_TRUE(Has(run.out, "filling      volume 4.00, amount 6.60")) << run.out;
  }
}

TEST(CliSale, AnEchoingAdapterIsReadBackWithEcho) {
  TempDir dir;
  // The same sale and seed as in the test above, so the figures must come out the same with echo
  // on.
  const Args sale = {"sale", "--speed", "0", "--volume", "4", "--fault", "all=0.02", "--seed", "6"};
  Args echo = {"--echo", "--gap", "25"};
  // Puts the adapter options in front of the subcommand, where --port, --baud and --trace stand in
  // the other tests.
  echo.insert(echo.end(), sale.begin(), sale.end());
  const RunResult run = RunDartline(dir.path(), echo);
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  EXPECT_TRUE(Has(run.out, "filling      volume 4.00, amount 6.60")) << run.out;
  const RunResult bad = RunDartline(dir.path(), {"--gap", "0", "status"});
  EXPECT_EQ(bad.status, 2) << bad.err;
}

TEST(CliSale, TraceShowsFramesBothWaysWithTheirMeaning) {
  TempDir dir;
  const RunResult run =
      RunDartline(dir.path(), {"--trace", "status", "--pump", "2", "--pumps", "2"});
  ASSERT_EQ(run.status, 0) << run.err;
  // Pump 1 has address 0x50 on the wire and pump 2 has 0x51, so this poll must carry 51.
  EXPECT_NE(run.out.find(">> 51 20 FA  | pump 2 (0x51) POLL"), std::string::npos) << run.out;
  // Only the upper half of the control byte is matched, because the lower half carries the
  // transaction number: 31 is DATA with TX#1 in the decode test below.
  EXPECT_NE(run.out.find("<< 51 3"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("DC1 pump status"), std::string::npos) << run.out;
  EXPECT_TRUE(Has(run.out, "pump 2: idle (0xC0); the pump reports: not programmed")) << run.out;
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
    // The inner block closes the stream, and so flushes the file, before the program reads it.
    std::ofstream capture(dir / "capture.txt");
    // The # line is a comment to be skipped. 00 11 lies between two complete frames and has to be
    // reported as stray without spoiling the frame after it.
    capture << "# a poll and noise\n50 20 FA\n00 11\n50 70 FA\n";
  }
  run = RunDartline(dir.path(), {"decode", "--file", dir / "capture.txt"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("stray 00 11"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("pump  50 70 FA"), std::string::npos) << run.out;
}

TEST(CliHelp, EverySubcommandHasHelp) {
  TempDir dir;
  // Help must win over missing arguments: sim and price are in this list, yet either one on its
  // own is a usage error in the next test.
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
  // Spellings such as nan, inf, 1e2, 0x1p3 and +1 are ones the C library's strtod accepts, so
  // these rows require a stricter reading. The rows with /dev/null show that options are checked
  // before the device is opened, because /dev/null as a port fails with status 1 in the device
  // test below, not with 2.
  const std::vector<Args> cases = {
      {},
      {"sale", "--volume", "abc"},
      {"sale", "--volume", "-1"},
      {"sale", "--volume", "nan"},
      {"sale", "--amount", "inf"},
      {"sale", "--volume", "1", "--amount", "1"},
      {"sale", "--volume", "0x10"},
      {"sale", "--volume", "1e2"},
      {"sale", "--volume", "0x1p3"},
      {"sale", "--volume", "+1"},
      {"sale", "--volume", " 1"},
      {"sale", "--volume", "1.234"},
      {"sale", "--pump", "0x3"},
      {"price", "--prices", "1e9"},
      {"price"},
      {"--baud", "123", "status"},
      {"--baud", "0x2580", "status"},
      {"--port", "", "status"},
      {"status", "--port", ""},
      {"--port", "/dev/null", "sale", "--fault", "nak=0.1"},
      {"--port", "/dev/null", "status", "--nozzles", "2"},
      {"--port", "/dev/null", "decode", "50 20 FA"},
      {"--retries", "1", "sim", "--port", "/dev/null"},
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
    // With position 0 rfind can match only at the very start, so this tests for a prefix without
    // searching the rest.
    EXPECT_EQ(run.err.rfind("dartline: ", 0), 0u) << shown << run.err;
  }
}

TEST(CliErrors, UsageErrorsSayWhatIsWrong) {
  // The text is matched as a part of the message, so a row can stop before a list that may grow,
  // as "123 not in {1200," does.
  struct Case {
    Args args;
    const char* says;
  } cases[] = {
      {{"sale", "--volume", "abc"}, "not a number: abc"},
      {{"sale", "--volume", "0x10"}, "not a number: 0x10"},
      {{"sale", "--volume", "1.234"}, "more than two decimals: 1.234"},
      {{"sale", "--volume", "1500"}, "1500 is outside 0.01..999.99"},
      {{"sale", "--pump", "0x3"}, "not a whole number: 0x3"},
      {{"sale", "--flow-rate", "0x1p3"}, "not a number: 0x1p3"},
      {{"sale", "--speed", "1e7"}, "not a number: 1e7"},
      {{"sale", "--fault", "nak=0x1p-3"}, "expected KIND=PROBABILITY"},
      {{"sale", "--pump", "33"}, "33 is outside 1..32"},
      {{"--baud", "123", "status"}, "123 not in {1200,"},
      {{"--port", "", "status"}, "an empty device name"},
      {{"no-such-command"}, "unknown subcommand 'no-such-command' (subcommands: sale,"},
      {{"--port", "/dev/null", "sale", "--fault", "nak=0.1"}, "--fault shapes the embedded"},
      {{"--port", "/dev/null", "decode", "50 20 FA"}, "--port does not apply to decode"},
      {{"status", "--lift-after", "100"}, "not expected: 100 --lift-after"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const RunResult run = RunDartline(dir.path(), c.args);
    EXPECT_EQ(run.status, 2) << c.says;
    EXPECT_TRUE(Has(run.err, c.says)) << run.err;
  }
}

TEST(CliWatch, ShowsEveryPumpsOwnStateFromTheFirstRefreshInAlignedColumns) {
  TempDir dir;
  // A single refresh must already show the state of both pumps. The rows and the header are
  // compared with their exact spaces, so a changed column width fails here.
  const RunResult run = RunDartline(dir.path(), {"watch", "--count", "1", "--pumps", "2"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(Has(run.out, "   1  idle                        0xC0  not programmed")) << run.out;
  EXPECT_TRUE(Has(run.out, "   2  idle                        0xC0  not programmed")) << run.out;
  EXPECT_TRUE(Has(run.out, "pump  status                      code  pump reports")) << run.out;
}

TEST(CliTotals, SaysWhatTheFigureIs) {
  TempDir dir;
  RunResult run = RunDartline(dir.path(), {"totals"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(Has(run.out, "counter 0x01 (volume of nozzle 1): 0.00; the pump's total: 0.00"))
      << run.out;
  // 0x11 is the default counter 0x01 with 0x10 added, and it selects the amount of the same nozzle
  // where 0x01 selects the volume.
  run = RunDartline(dir.path(), {"totals", "--counter", "0x11"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(Has(run.out, "counter 0x11 (amount of nozzle 1)")) << run.out;
  EXPECT_TRUE(Has(run.out, "the driver returns the pump's second field")) << run.out;
}

TEST(CliErrors, DevicesThatCannotBeUsedEndWithOneLineAndStatus1) {
  TempDir dir;
  // The arguments here are well formed and the device is what fails, hence status 1. A missing
  // path cannot be opened, while /dev/null opens but is not a terminal, so the two take different
  // ways to an error.
  struct Case {
    Args args;
    const char* says;
  } cases[] = {
      {{"--port", "/dev/dartline-no-such-device", "status"}, "No such file or directory"},
      {{"--port", "/dev/null", "status"}, "not a serial device"},
      {{"sim", "--port", "/dev/dartline-no-such-device"}, "/dev/dartline-no-such-device"},
      {{"--port", "/dev/null", "sale", "--prices", "1.65"}, "/dev/null"},
  };
  for (const auto& c : cases) {
    const RunResult run = RunDartline(dir.path(), c.args);
    EXPECT_EQ(run.status, 1) << c.says << run.err;
    EXPECT_EQ(Lines(run.err), 1) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
}

TEST(CliErrors, ALineThatNeverAnswersIsReportedNotWaitedOnForever) {
  // A pseudo-terminal passes for a serial device, unlike /dev/null, and nothing ever answers from
  // the master side. Both ends stay open until the last run, since closing the master would give
  // the program a hang-up in place of silence.
  int master = -1, slave = -1;
  // openpty writes the device name without being told the buffer's size, so the array has to be
  // large enough for it.
  std::array<char, 128> name{};
  ASSERT_EQ(::openpty(&master, &slave, name.data(), nullptr, nullptr), 0);
  TempDir dir;
  for (const char* sub : {"status", "authorize", "filling"}) {
    const RunResult run = RunDartline(dir.path(), {"--port", name.data(), sub});
    EXPECT_EQ(run.status, 1) << sub << run.err;
    EXPECT_EQ(Lines(run.err), 1) << run.err;
    // The pump, the line and its device, the operation, the driver's words.
    EXPECT_TRUE(Has(run.err, std::string("pump 1 on line 1 on ") + name.data() + ": " + sub +
                                 ": Can't GetSost (no answer)"))
        << run.err;
  }
  // A pseudo-terminal has no RS-485 mode, so asking for it must end in an error and not be passed
  // over silently.
  const RunResult rs485 = RunDartline(dir.path(), {"--port", name.data(), "--rs485", "status"});
  EXPECT_EQ(rs485.status, 1) << rs485.err;
  EXPECT_EQ(Lines(rs485.err), 1) << rs485.err;
  EXPECT_TRUE(Has(rs485.err, "RS-485 mode not supported")) << rs485.err;
  const RunResult sale =
      RunDartline(dir.path(), {"--port", name.data(), "sale", "--prices", "1.65"});
  EXPECT_EQ(sale.status, 1) << sale.err;
  EXPECT_TRUE(Has(sale.err, std::string("sale on pump 1, line 1 on ") + name.data() +
                                ": the pump does not report its status"))
      << sale.err;
  ::close(slave);
  ::close(master);
}

}  // namespace
}  // namespace dartline::tools::testing
