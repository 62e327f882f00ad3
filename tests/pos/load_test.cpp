// Load on loopback, bounded in count: many event streams and API calls while
// every line of the embedded forecourt polls in real time. What must hold:
// every stream gets every event (sequence numbers without a gap) and every
// call is answered. The API's latency and the lines' poll rate with and
// without the load are printed as figures (see the README); they are not
// asserted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "pos/server.hpp"
#include "service/station.hpp"
#include "support/http_client.hpp"

namespace dartline::pos {
namespace {

using Clock = std::chrono::steady_clock;
using testing::EventClient;
using testing::HttpClient;

constexpr int kStreams = 48;
constexpr int kCallers = 4;
constexpr int kMaxCallsEach = 20000;  // the bound; they call until the window ends

std::uint64_t Exchanges(const service::Station& station) {
  std::uint64_t sum = 0;
  for (const auto& line : station.Lines()) sum += line.exchanges;
  return sum;
}

// Exchanges per second over `window`.
double PollRate(const service::Station& station, std::chrono::milliseconds window) {
  const auto before = Exchanges(station);
  const auto start = Clock::now();
  std::this_thread::sleep_for(window);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(Exchanges(station) - before) / seconds;
}

TEST(PosLoad, EveryStreamGetsEveryEventAndEveryCallIsAnswered) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("dartline-pos-load-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::optional<service::Journal> journal(std::in_place, dir / "journal.db");
  service::Log log(service::LogLevel::Error, stderr);
  auto station = std::make_unique<service::Station>(service::EmbeddedStation(), *journal, log);
  station->Start();
  ServerOptions options;
  options.port = 0;
  options.limits.maxWebSocketClients = kStreams + 4;
  auto server = std::make_unique<Server>(*station, options);
  server->Start();
  const auto port = server->Port();

  // Let the lines come up, then the rate with nobody calling.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double quietRate = PollRate(*station, std::chrono::seconds(3));

  // Streams that read every message, checking the numbers as they come.
  std::atomic<std::uint64_t> target{UINT64_MAX};
  std::atomic<int> gaps{0}, ended{0}, ready{0};
  std::atomic<std::uint64_t> messages{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kStreams; ++i) {
    readers.emplace_back([&] {
      EventClient events(port);
      if (!events.Connected()) {
        ++ended;
        return;
      }
      std::uint64_t last = 0;
      bool first = true;
      ++ready;
      while (last < target.load()) {
        const auto m = events.Next(std::chrono::seconds(15));
        if (!m) {
          ++ended;
          return;
        }
        const auto seq = (*m)["seq"].get<std::uint64_t>();
        if (!first && seq != last + 1) ++gaps;
        first = false;
        last = seq;
        ++messages;
      }
    });
  }
  while (ready.load() + ended.load() < kStreams) std::this_thread::yield();

  // Callers, each on a keep-alive connection, timing every call.
  const std::vector<std::string> targets = {
      "/api/pumps", "/api/pumps/3", "/api/sales?after=0&limit=100",
      "/api/lines", "/metrics",     "/api/grades"};
  std::vector<std::vector<double>> latencies(kCallers);
  std::atomic<int> failed{0};
  std::atomic<bool> windowOver{false};
  std::vector<std::thread> callers;
  const auto loadStart = Clock::now();
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      HttpClient client(port);
      for (int i = 0; i < kMaxCallsEach && !windowOver; ++i) {
        const auto start = Clock::now();
        const auto reply = client.Get(targets[static_cast<std::size_t>(i) % targets.size()]);
        latencies[static_cast<std::size_t>(c)].push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (reply.status != 200) ++failed;
      }
    });
  }
  const double loadedRate = PollRate(*station, std::chrono::seconds(3));
  windowOver = true;
  for (auto& t : callers) t.join();
  const double loadSeconds = std::chrono::duration<double>(Clock::now() - loadStart).count();
  // The forecourt's own traffic changes as sales start and end: the rate
  // after the load tells that apart from what the load did.
  const double afterRate = PollRate(*station, std::chrono::seconds(3));

  // Every stream reads up to the latest event, then stops.
  target = station->LastSeq();
  for (auto& t : readers) t.join();

  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  const auto at = [&](double q) { return all.at(static_cast<std::size_t>(q * (all.size() - 1))); };
  std::printf(
      "load: %d streams, %zu calls in %.1f s (%.0f/s), %llu messages; latency p50 %.0f us, p99 "
      "%.0f "
      "us, max %.0f us; polls %.1f/s before, %.1f/s under load, %.1f/s after\n",
      kStreams, all.size(), loadSeconds, static_cast<double>(all.size()) / loadSeconds,
      static_cast<unsigned long long>(messages.load()), at(0.5), at(0.99), all.back(), quietRate,
      loadedRate, afterRate);

  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(ended.load(), 0);  // no stream refused, dropped or starved
  EXPECT_EQ(gaps.load(), 0);
  EXPECT_EQ(server->Stats().droppedClients.load(), 0u);
  EXPECT_GT(messages.load(), static_cast<std::uint64_t>(kStreams));  // events did flow

  server.reset();
  station.reset();
  journal.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace dartline::pos
