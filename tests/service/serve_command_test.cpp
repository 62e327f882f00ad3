// `dartline serve` as a process: a bad station file refused with its place and
// reason, the embedded forecourt running until SIGTERM, and the POS interface
// as the station file sets it up.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "service/journal.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace dartline::service {
namespace {

using namespace std::chrono_literals;
using support::Process;
using support::ReadFile;
using support::RunDartline;
using support::TempDir;
using support::WaitFor;

// Each test starts the built program in its own temporary folder and judges it from outside: by
// exit status, by the log on standard error, and by the journal or HTTP port it opens. The refused
// runs end by themselves, while the two that keep serving are polled through their log file until
// they report ready, and only then queried or signalled. The wording of those log messages is thus
// part of what is held fixed: reword one and the wait runs out after 20 s.
TEST(ServeCommand, ABadStationFileIsRefusedWithItsPlaceAndReason) {
  TempDir dir;
  // The stream is a temporary, so the file is flushed and closed by the end of this statement,
  // before the program reads it. `baud` stands on its fourth line, hence the `:4` expected below.
  std::ofstream(dir / "station.toml") << "[[line]]\nnumber = 1\nsimulated = true\nbaud = 9601\n";
  const auto run = RunDartline(
      dir.path(), {"serve", "--config", dir / "station.toml", "--journal", dir / "journal.db"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("station.toml:4: 'baud' must be one of"), std::string::npos) << run.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "journal.db"));  // refused before anything opened
  const auto missing = RunDartline(dir.path(), {"serve", "--config", dir / "none.toml"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("none.toml"), std::string::npos) << missing.err;
  const auto level = RunDartline(dir.path(), {"serve", "--log-level", "loud"});
  EXPECT_EQ(level.status, 2);
}

// Without a file: the embedded forecourt, its journal in the state folder.
TEST(ServeCommand, TheEmbeddedForecourtRunsUntilTerminated) {
  TempDir dir;
  ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
  // Port 0 lets the system pick a free port, so runs side by side do not collide.
  Process serve({DARTLINE_CLI_PATH, "serve", "--listen", "127.0.0.1:0"}, dir / "out", dir / "err");
  ::unsetenv("XDG_STATE_HOME");
  const auto running = [&] {
    const std::string log = ReadFile(dir / "err");
    int prices = 0;
    for (auto at = log.find("pump took a price"); at != std::string::npos;
         at = log.find("pump took a price", at + 1))
      ++prices;
    // One price per nozzle: four pumps with three and four with two make 12 + 8 = 20. The match is
    // exact, so a 21st message would keep this false.
    return log.find("msg=\"line up\" line=1") != std::string::npos &&
           log.find("msg=\"line up\" line=2") != std::string::npos && prices == 4 * 3 + 4 * 2;
  };
  ASSERT_TRUE(WaitFor(running, 20s)) << ReadFile(dir / "err");
  serve.Signal(SIGTERM);
  // Waiting for the exit also means that the log is complete before it is read below.
  EXPECT_EQ(serve.Wait(10s), std::optional<int>(0)) << ReadFile(dir / "err");

  // One structured line per event.
  std::istringstream log(ReadFile(dir / "err"));
  for (std::string line; std::getline(log, line);) {
    // The time stamp takes 20 characters and the space one, so `level=` starts at index 21.
    EXPECT_EQ(line.find("level="), 21u) << line;  // after "YYYY-MM-DDTHH:MM:SSZ "
    EXPECT_NE(line.find(" msg="), std::string::npos) << line;
  }
  const auto path = std::filesystem::path(dir / "state") / "dartline" / "journal.db";
  ASSERT_TRUE(std::filesystem::exists(path));
  Journal journal(path);
  EXPECT_EQ(journal.Grades().size(), 3u);
  // Every pump took its prices, each nozzle its grade's.
  int taken = 0;
  for (int pump = 1; pump <= 8; ++pump) taken += static_cast<int>(journal.PricesTaken(pump).size());
  EXPECT_EQ(taken, 4 * 3 + 4 * 2);
}

// [http] from the file: the names the POS may call the service by.
TEST(ServeCommand, TheStationFilesHostsAreTheNamesThePosInterfaceAnswersTo) {
  TempDir dir;
  std::ofstream(dir / "station.toml")
      << "[[grade]]\nname = \"95\"\nprice = 1.65\n"
         "[[line]]\nnumber = 1\nsimulated = true\ncustomers = false\n"
         "[[pump]]\nid = 1\nline = 1\naddress = 1\nnozzles = [\"95\"]\n"
         "[http]\nlisten = \"127.0.0.1:0\"\nhosts = [\"POS.station.lan\"]\n";
  Process serve(
      {DARTLINE_CLI_PATH, "serve", "--config", dir / "station.toml", "--journal", dir / "j.db"},
      dir / "out", dir / "err");
  std::uint16_t port = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string log = ReadFile(dir / "err");
        const auto at = log.find("msg=\"http listening\"");
        // When the message is not there yet, `at` is npos and this search finds nothing either, so
        // one check after both is enough.
        const auto p = log.find(" port=", at);
        if (at == std::string::npos || p == std::string::npos) return false;
        // " port=" is 6 characters long, and atoi stops at the first character that is no digit.
        port = static_cast<std::uint16_t>(std::atoi(log.c_str() + p + 6));
        return log.find("hosts=pos.station.lan", at) != std::string::npos;
      },
      20s))
      << ReadFile(dir / "err");
  pos::testing::HttpClient client(port);
  // The 8080 is not the port connected to: the name alone decides, and in lower case, though the
  // file spells it `POS`.
  EXPECT_EQ(client.Get("/api/pumps", {{"Host", "pos.station.lan:8080"}}).status, 200);
  EXPECT_EQ(client.Get("/api/pumps", {{"Host", "localhost"}}).status, 200);
  EXPECT_EQ(client.Get("/api/pumps", {{"Host", "tills.station.lan"}}).status, 421);
  serve.Signal(SIGTERM);
  EXPECT_EQ(serve.Wait(10s), std::optional<int>(0)) << ReadFile(dir / "err");
}

}  // namespace
}  // namespace dartline::service
