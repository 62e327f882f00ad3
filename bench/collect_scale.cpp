// Head office at a chain's scale: stations whose outboxes hold a day of
// sales held back by an outage (each a real station link: its SQLite
// outbox, its own broker connection, receipts), one mosquitto broker, 1, 2
// and 4 `dartline collect` processes sharing the chain's messages, and a
// PostgreSQL server, all on loopback and started here. For each number of
// collectors: the time until every sale is in the database and until every
// outbox is empty, the sales stored per second, and the CPU each part used
// meanwhile (a part near one whole core, or the server near all of them,
// is where the limit is).
//   dartline_collect_scale [--stations N] [--sales M] [--collectors 1,2,4] [--short]
// --short: 20 stations of 50 sales, 1 and 2 collectors; a few seconds.
// The stations run in child processes of a hundred each; this process
// watches the database.
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chain.hpp"
#include "collect/store.hpp"
#include "station_rows.hpp"
#include "support/broker.hpp"
#include "support/mqtt_inbox.hpp"
#include "support/postgres.hpp"
#include "support/temp_dir.hpp"
#include "uplink/outbox_link.hpp"

namespace {

using namespace dartline::uplink;
using namespace dartline::uplink::testing;
using dartline::support::ReadFile;
using dartline::support::TempDir;
using Steady = std::chrono::steady_clock;

double Seconds(Steady::duration d) {
  return std::chrono::duration<double>(d).count();
}

struct Proc {
  int pid = 0, ppid = 0;
  std::string cmdline;
  double cpu = 0;  // user + system seconds
};

// Every process on this machine, its parent, command line and CPU time.
std::vector<Proc> Processes() {
  std::vector<Proc> all;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    Proc p;
    p.pid = std::atoi(name.c_str());
    p.cmdline = ReadFile(e.path() / "cmdline");
    for (auto& c : p.cmdline)
      if (c == '\0') c = ' ';
    const std::string stat = ReadFile(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    std::vector<std::string> v;
    while (fields >> f) v.push_back(f);
    if (v.size() < 13) continue;
    p.ppid = std::atoi(v[1].c_str());
    p.cpu = (std::atof(v[11].c_str()) + std::atof(v[12].c_str())) / tick;
    all.push_back(std::move(p));
  }
  return all;
}

// CPU seconds of the parts: the broker, each collector, the database server
// (its postmaster and every backend), and this process (the stations).
struct Cpu {
  double broker = 0, database = 0, stations = 0;
  std::vector<double> collectors;
};

Cpu Measure(const std::string& brokerConf, int postmaster, int collectors) {
  const std::string self = ReadFile("/proc/self/cmdline").c_str();
  Cpu c;
  c.collectors.assign(static_cast<std::size_t>(collectors), 0);
  for (const auto& p : Processes()) {
    if (p.cmdline.find(brokerConf) != std::string::npos) c.broker += p.cpu;
    if (p.pid == postmaster || p.ppid == postmaster) c.database += p.cpu;
    if (p.ppid == ::getpid() && p.cmdline.starts_with(self)) c.stations += p.cpu;
    for (int i = 0; i < collectors; ++i)
      if (p.cmdline.find("--client-id office-" + std::to_string(i) + " ") != std::string::npos)
        c.collectors[static_cast<std::size_t>(i)] += p.cpu;
  }
  return c;
}

int Postmaster(const std::string& dir) {
  return std::atoi(ReadFile(dir + "/pg/data/postmaster.pid").c_str());
}

// Waits, looking 4 times a second, until `done` holds; false after `limit`.
template <typename Done>
bool Poll(Done done, std::chrono::seconds limit) {
  const auto until = Steady::now() + limit;
  while (!done()) {
    if (Steady::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return true;
}

// A process's share of the stations: each its own link to the broker, as a
// station has. Kept to a hundred a process, since libmosquitto waits with
// select(), which sees descriptors below 1024 only. Exits once every outbox
// is empty, having written how many rows went again for want of a receipt.
constexpr int kStationsPerProcess = 100;

[[noreturn]] void DrainStations(const std::string& dir, int port,
                                const std::vector<std::string>& ids) {
  int status = 1;
  try {
    std::vector<std::unique_ptr<OutboxLink>> links;
    for (const auto& id : ids) {
      links.push_back(std::make_unique<OutboxLink>(
          dir + "/" + id + ".db",
          OutboxLinkSettings{.broker = Local(port, "station-" + id), .station = id}));
      links.back()->Start();
    }
    const bool empty = Poll(
        [&] {
          for (auto& l : links)
            if (l->Queued() > 0) return false;
          return true;
        },
        std::chrono::minutes(40));
    std::uint64_t resent = 0;
    for (auto& l : links) {
      resent += l->stats().resent;
      l->Stop();
    }
    std::ofstream(dir + "/resent." + ids.front()) << resent;
    status = empty ? 0 : 1;
  } catch (const std::exception& e) {
    fmt::print(stderr, "stations from {}: {}\n", ids.front(), e.what());
  }
  std::fflush(nullptr);
  ::_exit(status);  // none of the parent's servers is this process's to stop
}

bool Run(TestPostgres& pg, const std::string& pgDir, int stations, int sales, int collectors) {
  TempDir dir;  // this run's broker, stations and collectors
  const std::string db = "office_" + std::to_string(collectors);
  pg.Exec("CREATE DATABASE " + db);
  const std::string uri = pg.uri(db);
  TestBroker broker(dir.path());

  const auto q0 = Steady::now();
  std::vector<std::string> ids;
  for (int s = 0; s < stations; ++s) {
    ids.push_back(fmt::format("st{:04}", s));
    EnqueueSales(dir / (ids.back() + ".db"), ids.back(), 1, sales);
  }
  const double queued = Seconds(Steady::now() - q0);

  std::vector<std::unique_ptr<CollectorChild>> office;
  for (int i = 0; i < collectors; ++i) {
    const std::string name = "office-" + std::to_string(i);
    office.push_back(std::make_unique<CollectorChild>(
        dir.path(), broker.address(),
        std::vector<std::string>{"--share", "office", "--client-id", name}, uri, name));
    office.back()->Start();
  }

  // The outage ends: every station connects and sends its day.
  const std::string conf = dir / "mosquitto.conf";
  const Cpu before = Measure(conf, Postmaster(pgDir), collectors);
  const auto t0 = Steady::now();
  std::vector<pid_t> children;
  for (std::size_t from = 0; from < ids.size(); from += kStationsPerProcess) {
    const std::vector<std::string> slice(
        ids.begin() + static_cast<std::ptrdiff_t>(from),
        ids.begin() + static_cast<std::ptrdiff_t>(
                          std::min(ids.size(), from + std::size_t{kStationsPerProcess})));
    const pid_t pid = ::fork();
    if (pid == 0) DrainStations(dir.path(), broker.port(), slice);
    children.push_back(pid);
  }
  const std::int64_t all = std::int64_t{stations} * sales;
  const auto watch = dartline::collect::OpenStore(uri);  // one connection, not one a look
  // The collectors made the tables before they said they were subscribed.
  const auto held = [&] { return watch->Query("SELECT count(*) FROM sales").at(0).Int(0); };
  const bool stored = Poll([&] { return held() >= all; }, std::chrono::minutes(30));
  const auto t1 = Steady::now();
  const Cpu after = Measure(conf, Postmaster(pgDir), collectors);
  bool empty = true;
  for (const pid_t child : children) {
    if (!stored) ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    empty = empty && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  const auto t2 = Steady::now();
  std::uint64_t resent = 0;
  for (std::size_t from = 0; from < ids.size(); from += kStationsPerProcess)
    resent += std::strtoull(ReadFile(dir / ("resent." + ids[from])).c_str(), nullptr, 10);
  std::string closing;  // each collector's own count, from its last line
  for (auto& o : office) {
    o->Stop();
    const auto log = o->Log();
    const auto at = log.rfind("dartline collect: ");
    if (at != std::string::npos) closing += "    " + log.substr(at + 18);
  }
  if (!stored || !empty) {
    fmt::print("{} collector(s): not drained ({} of {} sales stored)\n", collectors, held(), all);
    return false;
  }
  const double wall = Seconds(t1 - t0);
  const auto share = [&](double a, double b) { return 100.0 * (a - b) / wall; };
  std::string perCollector;
  for (std::size_t i = 0; i < after.collectors.size(); ++i)
    perCollector +=
        fmt::format("{}{:.0f}%", i ? " " : "", share(after.collectors[i], before.collectors[i]));
  fmt::print(
      "{:>2} collector(s): {} stations x {} sales (queued in {:.1f} s): all stored after {:.1f} s "
      "({:.0f} sales/s), every outbox empty after {:.1f} s; {} sent again for want of a receipt\n"
      "    CPU over the drain, in % of one core: broker {:.0f}%, collectors {}, PostgreSQL "
      "{:.0f}% (of {} cores), stations {:.0f}%\n",
      collectors, stations, sales, queued, wall, static_cast<double>(all) / wall, Seconds(t2 - t0),
      resent, share(after.broker, before.broker), perCollector,
      share(after.database, before.database), ::sysconf(_SC_NPROCESSORS_ONLN),
      share(after.stations, before.stations));
  fmt::print("{}", closing);
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int stations = 1000, sales = 500;
  std::vector<int> collectors{1, 2, 4};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--short") {
      stations = 20;
      sales = 50;
      collectors = {1, 2};
    } else if (a == "--stations") {
      stations = std::atoi(next().c_str());
    } else if (a == "--sales") {
      sales = std::atoi(next().c_str());
    } else if (a == "--collectors") {
      collectors.clear();
      std::istringstream list(next());
      for (std::string n; std::getline(list, n, ',');) collectors.push_back(std::atoi(n.c_str()));
    } else {
      fmt::print(stderr,
                 "usage: dartline_collect_scale [--stations N] [--sales M] [--collectors 1,2,4] "
                 "[--short]\n");
      return 2;
    }
  }
  if (stations <= 0 || sales <= 0 || collectors.empty()) return 2;
  TempDir dir;
  TestPostgres pg(dir.path());
  bool ok = true;
  try {
    for (const int c : collectors) ok = Run(pg, dir.path(), stations, sales, c) && ok;
  } catch (const std::exception& e) {  // the servers are stopped on the way out
    fmt::print(stderr, "{}\n", e.what());
    ok = false;
  }
  return ok ? 0 : 1;
}
