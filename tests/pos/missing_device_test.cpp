// A line whose serial device is not there (an adapter unplugged before the
// service starts), then appears: the real service in real time, its POS
// interface over loopback, and the pumps in another process (`dartline sim`
// on a socat-linked pseudo-terminal pair whose links come into place only
// later). Meanwhile the line tries its device again after growing delays,
// the POS sees it down with the system's reason and its pump refused; once
// the device is there the pump comes online without a restart.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

#include "pos/server.hpp"
#include "service/device_retry.hpp"
#include "service/station.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace dartline::pos {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using support::Process;
using support::ReadFile;
using support::TempDir;
using support::WaitFor;
using testing::HttpClient;
using testing::Reply;

// The waits the service logged before each try of the device, in order.
std::vector<long> RetryWaits(const std::string& log) {
  std::vector<long> out;
  const std::regex retry(R"(msg="line device retry".*retry_ms=(\d+))");
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, retry)) out.push_back(std::stol(m[1]));
  }
  return out;
}

// A station of one line on `device` with pump 1 on it.
service::StationConfig OnePumpOn(const std::string& device) {
  service::StationConfig config;
  config.grades = {{"95", 165}};
  service::LineConfig line;
  line.number = 1;
  line.device = device;
  config.lines.push_back(line);
  service::PumpConfig pump;
  pump.id = 1;
  pump.line = 1;
  pump.address = 1;
  pump.grades = {"95"};
  config.pumps.push_back(pump);
  return config;
}

// The service on `config`, its log (debug and up) in a file of `dir`.
struct LoggedStation {
  LoggedStation(const TempDir& dir, const service::StationConfig& config)
      : logPath(dir / "service.log"),
        file(std::fopen(logPath.c_str(), "w"), &std::fclose),
        journal(dir / "journal.db"),
        log(service::LogLevel::Debug, file.get()),
        station(config, journal, log) {}

  std::string logPath;
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file;  // closed last
  service::Journal journal;
  service::Log log;
  service::Station station;
};

TEST(DeviceRetry, WaitsDoubleFromATenthOfASecondToFiveSecondsAndStartOverOnceOpen) {
  using service::DeviceRetry;
  DeviceRetry retry;
  EXPECT_FALSE(retry.Failing());
  const long expected[] = {100, 200, 400, 800, 1600, 3200, 5000, 5000};
  line::Micros now{1'000'000};
  for (long ms : expected) {
    const line::Micros due = retry.Failed(now);
    EXPECT_EQ(due - now, line::Micros(ms * 1000));
    EXPECT_EQ(retry.Due(), due);
    now = due;
  }
  EXPECT_TRUE(retry.Failing());
  retry.Opened();
  EXPECT_FALSE(retry.Failing());
  EXPECT_EQ(retry.Failed(now) - now, DeviceRetry::kFirst);
}

TEST(MissingDevice, IsDownWithItsReasonAndTriedAgainSlowerUntilItAppears) {
  TempDir dir;
  const std::string host = dir / "host";  // the service's device, not there yet
  const service::StationConfig config = OnePumpOn(host);

  LoggedStation running(dir, config);
  ASSERT_NE(running.file, nullptr);
  const std::string& logPath = running.logPath;
  service::Station& station = running.station;
  station.Start();
  ServerOptions http;
  http.port = 0;
  Server server(station, http);
  server.Start();
  HttpClient pos(server.Port());

  // Down, in the system's words, and its pump is refused as on a dead line.
  json lines;
  ASSERT_TRUE(WaitFor(
      [&] {
        lines = pos.Get("/api/lines").Json();
        return lines.size() == 1 && lines[0]["problem"] != "";
      },
      10s))
      << lines.dump();
  EXPECT_EQ(lines[0]["up"], false);
  EXPECT_NE(lines[0]["problem"].get<std::string>().find("No such file or directory"),
            std::string::npos)
      << lines.dump();
  const Reply refused = pos.Post("/api/pumps/1/authorize", R"({"nozzle": 1})",
                                 {{"Idempotency-Key", "while-missing"}});
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(refused.Json()["error"], "line_down");

  // Tried again after 100, 200, 400 ms ..., not in a loop.
  ASSERT_TRUE(WaitFor([&] { return RetryWaits(ReadFile(logPath)).size() >= 4; }, 20s))
      << ReadFile(logPath);
  const auto waits = RetryWaits(ReadFile(logPath));
  for (std::size_t i = 0; i < waits.size(); ++i)
    EXPECT_EQ(waits[i], std::min(100L << i, 5000L)) << "try " << i << "\n" << ReadFile(logPath);

  // The device appears: the pumps at the other end of a linked pair.
  struct Pumps {
    std::unique_ptr<Process> socat, sim;  // the sim ends first
  };
  const auto plugIn = [&] {
    Pumps p;
    p.socat = support::LinkedPtys(dir / "pumps", host, dir.path());
    p.sim = std::make_unique<Process>(
        std::vector<std::string>{DARTLINE_CLI_PATH, "sim", "--port", dir / "pumps", "--pumps", "1"},
        dir / "sim.out", dir / "sim.err");
    return p;
  };
  json pump1;
  const auto online = [&](bool wanted) {
    return WaitFor(
        [&] {
          pump1 = pos.Get("/api/pumps/1").Json();
          lines = pos.Get("/api/lines").Json();
          return pump1["online"] == wanted && lines[0]["up"] == wanted;
        },
        30s);
  };
  Pumps pumps = plugIn();
  ASSERT_TRUE(online(true)) << pump1.dump() << "\n"
                            << lines.dump() << "\n"
                            << ReadFile(logPath) << ReadFile(dir / "sim.err");
  EXPECT_EQ(lines[0]["problem"], "");
  EXPECT_NE(ReadFile(logPath).find("line device open"), std::string::npos);

  // Unplugged while in use (socat ends and takes its links along), and
  // plugged in again: down with the reason, then back by itself.
  pumps.sim.reset();
  pumps.socat->Signal(SIGTERM);
  ASSERT_TRUE(pumps.socat->Wait(5s));
  ASSERT_TRUE(online(false)) << pump1.dump() << "\n" << lines.dump();
  ASSERT_TRUE(WaitFor([&] { return pos.Get("/api/lines").Json()[0]["problem"] != ""; }, 10s))
      << ReadFile(logPath);
  pumps = plugIn();
  ASSERT_TRUE(online(true)) << pump1.dump() << "\n" << lines.dump() << "\n" << ReadFile(logPath);
  EXPECT_EQ(lines[0]["problem"], "");
  station.Shutdown();
}

// A stopping service ends its sales; one whose device went away meanwhile
// is tried again with the line's growing waits until the bound leaves the
// sale to the next start, not as fast as opening the device fails.
TEST(MissingDevice, AStopWithASaleOnAnUnpluggedDeviceTriesItAtTheRetryPace) {
  TempDir dir;
  const std::string host = dir / "host";
  const service::StationConfig config = OnePumpOn(host);

  auto socat = support::LinkedPtys(dir / "pumps", host, dir.path());
  // No customer: the sale stays authorized, waiting for a lift.
  auto sim = std::make_unique<Process>(
      std::vector<std::string>{DARTLINE_CLI_PATH, "sim", "--port", dir / "pumps", "--pumps", "1",
                               "--no-customer"},
      dir / "sim.out", dir / "sim.err");
  LoggedStation running(dir, config);
  ASSERT_NE(running.file, nullptr);
  const std::string& logPath = running.logPath;
  service::Station& station = running.station;
  station.Start();
  const auto pumpState = [&] { return station.Pumps().at(0).stateText; };
  ASSERT_TRUE(WaitFor([&] { return pumpState() == "idle"; }, 30s))
      << pumpState() << "\n"
      << ReadFile(logPath) << ReadFile(dir / "sim.err");
  const auto asked = station.Authorize(1, service::AuthorizeRequest(1, {}, "unplugged"));
  ASSERT_EQ(asked.refusal, service::Refusal::None) << asked.message;
  ASSERT_TRUE(WaitFor([&] { return pumpState() == "authorized"; }, 30s)) << pumpState() << "\n"
                                                                         << ReadFile(logPath);

  sim.reset();
  socat->Signal(SIGTERM);
  ASSERT_TRUE(socat->Wait(5s));
  const auto failures = [&] { return station.Lines().at(0).deviceFailures; };
  ASSERT_TRUE(WaitFor([&] { return failures() > 0; }, 10s)) << ReadFile(logPath);
  const std::uint64_t before = failures();
  station.Shutdown();
  // Tries 100, 200, 400 ... ms apart fit at most 8 into the stop's 10 s.
  EXPECT_GE(failures(), before + 1) << ReadFile(logPath);
  EXPECT_LE(failures(), before + 8) << ReadFile(logPath);
  EXPECT_NE(ReadFile(logPath).find("sale left open for recovery at the next start"),
            std::string::npos)
      << ReadFile(logPath);
}

}  // namespace
}  // namespace dartline::pos
