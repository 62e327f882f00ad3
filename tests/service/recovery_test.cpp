// The service killed (SIGKILL) in the middle of a sale, with the pumps in
// another process (`dartline sim` on a socat-linked pseudo-terminal pair) so
// they outlive it; restarted, it must finish the sale from the pump's own
// record, and the journal must then agree with what the pumps say they sold.
// KilledAtEveryStep cuts it at each step boundary of a sale in turn, with no
// timing: once a journal write of the sale is on disk, or once a command of
// it has reached the pumps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "dartline/frame.hpp"

#include "service/station.hpp"
#include "support/process.hpp"
#include "support/sale_printers.hpp"
#include "support/temp_dir.hpp"

namespace dartline::service {
namespace {

using namespace std::chrono_literals;
using support::Process;
using support::ReadFile;
using support::TempDir;
using support::WaitFor;

struct SimNozzle {
  std::int64_t total = -1, amount = -1, fillings = -1;
};
struct SimPump {
  int state = -1;
  std::int64_t volume = -1;
  SimNozzle nozzle1;
};

// The pumps' own record, from the file `dartline sim --status-file` keeps.
std::optional<SimPump> ReadSim(const std::string& path) {
  std::istringstream in(ReadFile(path));
  std::string line;
  SimPump p;
  bool any = false;
  while (std::getline(in, line)) {
    int pump = 0, nozzle = 0, state = 0;
    long long a = 0, b = 0, c = 0;
    if (std::sscanf(line.c_str(), "pump %d state %d nozzle %d volume %lld amount %lld", &pump,
                    &state, &nozzle, &a, &b) == 5 &&
        pump == 1) {
      p.state = state;
      p.volume = a;
      any = true;
    } else if (std::sscanf(line.c_str(), "pump %d nozzle %d total %lld amount %lld fillings %lld",
                           &pump, &nozzle, &a, &b, &c) == 5 &&
               pump == 1 && nozzle == 1) {
      p.nozzle1 = {a, b, c};
    }
  }
  if (!any) return std::nullopt;
  return p;
}

// A station of one pump with two nozzles on the line at `device`.
StationConfig OnePump(const std::string& device) {
  StationConfig config;
  config.grades = {{"95", 165}, {"diesel", 155}};
  config.unpaidLimit = 100;  // its sales are never closed
  LineConfig line;
  line.number = 1;
  line.device = device;
  config.lines.push_back(line);
  PumpConfig pump;
  pump.id = 1;
  pump.address = 1;
  pump.grades = {"95", "diesel"};
  config.pumps.push_back(pump);
  return config;
}

// The pumps in their own process on `port`, keeping their record in
// `dir`/pumps; a customer lifts 0.3 s after an authorization.
std::unique_ptr<Process> StartPumps(const std::string& port, const TempDir& dir) {
  return std::make_unique<Process>(
      std::vector<std::string>{DARTLINE_CLI_PATH, "sim", "--port", port, "--nozzles", "2",
                               "--flow-rate", "2", "--lift-after", "300", "--hang-up-after", "300",
                               "--quiet", "--status-file", dir / "pumps"},
      dir / "sim.out", dir / "sim.err");
}

// Runs the service on the journal in `dir` until `done` holds of it and the
// pump is idle (false when that does not come).
bool ServeUntil(const StationConfig& config, const TempDir& dir,
                const std::function<bool(Journal&)>& done) {
  Journal journal(dir / "journal.db");
  std::FILE* log = std::fopen((dir / "service.log").c_str(), "a");
  bool finished = false;
  {
    Log l(LogLevel::Debug, log ? log : stderr);
    Station station(config, journal, l);
    station.Start();
    finished = WaitFor([&] { return done(journal) && station.Pump(1)->stateText == "idle"; }, 60s);
  }
  if (log) std::fclose(log);
  return finished;
}

// Every sale in the journal at `dir` adds up to what the pump's totalizer
// counted, each moved the totalizer by its own volume, and the pump is left
// neither authorized nor filling.
void ExpectSalesAddUpToThePump(const TempDir& dir) {
  std::optional<SimPump> pump;
  // The pump's file follows its state within a moment.
  ASSERT_TRUE(WaitFor(
      [&] {
        pump = ReadSim(dir / "pumps");
        return pump && pump->state != 2 && pump->state != 4;
      },
      5s))
      << ReadFile(dir / "pumps");
  Journal journal(dir / "journal.db");
  EXPECT_TRUE(journal.Unfinished().empty());
  std::int64_t volume = 0, amount = 0, fillings = 0;
  for (const auto& s : journal.Sales(0, 1000)) {
    volume += s.volume;
    amount += s.amount;
    fillings += s.volume > 0;
    if (s.totalBefore && s.totalAfter) {
      EXPECT_EQ(*s.totalAfter - *s.totalBefore, s.volume) << "sale " << s.id << ": " << s.reason;
    }
  }
  EXPECT_EQ(volume, pump->nozzle1.total) << ReadFile(dir / "pumps");
  EXPECT_EQ(amount, pump->nozzle1.amount);
  EXPECT_EQ(fillings, pump->nozzle1.fillings);
}

class KilledService : public ::testing::Test {
 protected:
  static constexpr int kAttempts = 3;

  void SetUp() override {
    socat_ = support::LinkedPtys(dir_ / "A", dir_ / "B", dir_.path());
    ASSERT_TRUE(socat_);
    StartSim();
    // Quiet, the simulator says nothing; its status file shows it runs.
    ASSERT_TRUE(WaitFor([&] { return ReadSim(dir_ / "pumps").has_value(); }, 5s))
        << ReadFile(dir_ / "sim.err");

    config_ = OnePump(dir_ / "B");
  }

  // Forks the service, asks it for a sale, and kills it with SIGKILL once the
  // journal shows the sale at `step` (or a later step of a running sale).
  // A sale that completes before the kill could catch it (this process was
  // too slow to look) is followed by another, a few times; one that ends any
  // other way is a fault. Returns the id of the sale the kill caught.
  SaleId RunAndKillAt(SaleStep step, bool completeOneFirst = false) {
    int ids[2];
    EXPECT_EQ(::pipe(ids), 0);
    const pid_t child = ::fork();
    // The child never returns into the test: whatever it throws ends it here,
    // not in a copy of the suite run on.
    if (child == 0) {
      try {
        ::close(ids[0]);
        std::FILE* log = std::fopen((dir_ / "service.log").c_str(), "a");
        Journal journal(dir_ / "journal.db");
        Log l(LogLevel::Debug, log ? log : stderr);
        Station station(config_, journal, l);
        station.Start();
        const auto idle = [&] { return station.Pump(1)->stateText == "idle"; };
        WaitFor(idle, 10s);
        const auto ended = [&](SaleId id) {
          return journal.Sale(id)->outcome != SaleOutcome::Running && !station.Pump(1)->sale;
        };
        if (completeOneFirst) {
          const auto first = station.Authorize(1, {1, {PresetKind::Volume, 200}, "before"});
          WaitFor([&] { return ended(first.sale); }, 15s);
        }
        for (int attempt = 1; attempt <= kAttempts; ++attempt) {
          const auto r = station.Authorize(
              1, {1, {PresetKind::Volume, 300}, "kill-test-" + std::to_string(attempt)});
          if (::write(ids[1], &r.sale, sizeof r.sale) != sizeof r.sale) ::_exit(1);
          WaitFor([&] { return r.sale != 0 && ended(r.sale); }, 20s);
          WaitFor(idle, 5s);
        }
        for (;;) ::pause();  // until killed
      } catch (...) {
      }
      ::_exit(3);
    }
    ::close(ids[1]);
    std::optional<Journal> watch;  // opened once the service has made the file
    SaleId caught = 0;
    for (int attempt = 1; attempt <= kAttempts && caught == 0; ++attempt) {
      SaleId id = 0;
      pollfd p{ids[0], POLLIN, 0};
      if (::poll(&p, 1, 20'000) != 1 || ::read(ids[0], &id, sizeof id) != sizeof id) break;
      if (!watch) watch.emplace(dir_ / "journal.db");
      WaitFor(
          [&] {
            const auto s = watch->Sale(id);
            if (s && s->outcome == SaleOutcome::Running && s->step >= step &&
                s->step <= SaleStep::ReadOut)
              caught = id;
            if (s && s->outcome != SaleOutcome::Running && s->outcome != SaleOutcome::Completed)
              ADD_FAILURE() << "sale " << id << " ended " << OutcomeName(s->outcome)
                            << " before the kill: " << s->reason << "\n"
                            << ReadFile(dir_ / "service.log");
            return caught != 0 || (s && s->outcome != SaleOutcome::Running);
          },
          15s);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ids[0]);
    EXPECT_GT(caught, 0) << ReadFile(dir_ / "service.log");
    return caught;
  }

  // Starts the service again and waits for it to finish what was left.
  SaleView Restart(SaleId id) {
    std::optional<SaleView> sale;
    EXPECT_TRUE(ServeUntil(config_, dir_, [&](Journal& journal) {
      sale = journal.Sale(id);
      return sale && sale->outcome != SaleOutcome::Running;
    })) << ReadFile(dir_ / "service.log");
    return *sale;
  }

  // The journal and the pump agree, and the caught sale is recovered.
  void ExpectJournalMatchesPump(const SaleView& sale) {
    EXPECT_EQ(sale.outcome, SaleOutcome::Recovered) << sale.reason;
    EXPECT_EQ(StepName(sale), "recovered");
    ExpectSalesAddUpToThePump(dir_);
  }

  void StartSim() { sim_ = StartPumps(dir_ / "A", dir_); }

  void TearDown() override {
    if (sim_) {
      sim_->Signal(SIGTERM);
      sim_->Wait(5s);
    }
  }

  TempDir dir_;
  std::unique_ptr<Process> socat_;  // declared first: ends last
  std::unique_ptr<Process> sim_;
  StationConfig config_;
};

TEST_F(KilledService, MidFilling) {
  const SaleId id = RunAndKillAt(SaleStep::Filling);
  const SaleView sale = Restart(id);
  ExpectJournalMatchesPump(sale);
  EXPECT_GT(sale.volume, 0);
}

TEST_F(KilledService, MidReadout) {
  const SaleId id = RunAndKillAt(SaleStep::Ended);
  const SaleView sale = Restart(id);
  ExpectJournalMatchesPump(sale);
  EXPECT_EQ(sale.volume, 300);
}

// Killed with the pump authorized and the customer not there yet: the pump
// must not stay authorized for whoever comes next.
TEST_F(KilledService, AuthorizedAndLeft) {
  const SaleId id = RunAndKillAt(SaleStep::Authorized);
  const SaleView sale = Restart(id);
  ExpectJournalMatchesPump(sale);
}

// While the service was down the pump was swapped for a new one (here: the
// simulator started afresh, its totals at zero). Recovery cannot know what
// the old pump dispensed, but it must not take the new pump's figures for
// the sale's without saying that the totalizer does not continue.
TEST_F(KilledService, PumpReplacedWhileDown) {
  const SaleId id = RunAndKillAt(SaleStep::Filling, true);
  sim_->Signal(SIGKILL);
  sim_->Wait(5s);
  std::filesystem::remove(dir_ / "pumps");
  StartSim();
  ASSERT_TRUE(WaitFor([&] { return ReadSim(dir_ / "pumps").has_value(); }, 5s));
  const SaleView sale = Restart(id);
  EXPECT_NE(sale.outcome, SaleOutcome::Running);
  EXPECT_NE(sale.outcome, SaleOutcome::Completed);
  EXPECT_NE(sale.reason.find("totalizer"), std::string::npos) << sale.reason;
  EXPECT_EQ(sale.volume, 0);  // the new pump dispensed nothing for it
  ASSERT_TRUE(sale.totalBefore);
  EXPECT_GT(*sale.totalBefore, 0);  // the old pump's count, from the first sale
}

// ---- killed at every step boundary of a sale ---------------------------------

// A pseudo-terminal whose far side this process holds open, so what the
// program on it sees survives that program's death.
struct Pty {
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    path = ::ptsname(master);
    held = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    termios t{};
    if (held >= 0 && ::tcgetattr(held, &t) == 0) {
      ::cfmakeraw(&t);
      ::tcsetattr(held, TCSANOW, &t);
    }
  }
  ~Pty() {
    if (held >= 0) ::close(held);
    if (master >= 0) ::close(master);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  int master = -1;
  int held = -1;
  std::string path;
};

// The service on one pseudo-terminal, the pumps on another, and this process
// between them passing every byte across. A frame of the service's can be
// made its last act: once the pumps have it, the service is killed before
// their answer reaches it, and the answers are dropped until Resume.
class Relay {
 public:
  // A host frame carrying a transaction with this code (and, for a CD1
  // command, this command byte).
  struct Frame {
    std::uint8_t code = 0;
    int command = -1;
    int nth = 1;  // the nth such frame from when the cut is set
  };

  Relay() : thread_([this] { Run(); }) {}
  ~Relay() {
    stop_ = true;
    thread_.join();
  }
  const std::string& HostPath() const { return host_.path; }
  const std::string& PumpPath() const { return pump_.path; }

  void CutAfter(pid_t pid, Frame frame) {
    std::lock_guard lock(mutex_);
    cut_ = frame;
    seen_ = 0;
    pid_ = pid;
  }
  bool Cut() const { return cutDone_; }
  // The service is gone: what waits for it is dropped, and bytes go across again.
  void Resume() {
    std::lock_guard lock(mutex_);
    pid_ = 0;
    cutDone_ = false;
    ::tcflush(host_.held, TCIOFLUSH);
    dropping_ = false;
  }

 private:
  bool Matches(std::vector<std::uint8_t> frame) const {
    const std::size_t n = RemoveStuffing(frame, frame.size());
    if (n < 7 || ControlKind(frame.at(1)) != kDataControl) return false;
    for (std::size_t p = 2; p + 1 < n - 4; p += 2u + frame.at(p + 1)) {
      if (frame.at(p) != cut_.code) continue;
      if (cut_.command < 0 || (p + 2 < n - 4 && frame.at(p + 2) == cut_.command)) return true;
    }
    return false;
  }

  void Run() {
    std::vector<std::uint8_t> frame, out;
    std::uint8_t buffer[512];
    while (!stop_) {
      pollfd fds[2] = {{host_.master, POLLIN, 0}, {pump_.master, POLLIN, 0}};
      if (::poll(fds, 2, 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const ssize_t got = ::read(host_.master, buffer, sizeof buffer);
        std::lock_guard lock(mutex_);
        out.clear();
        for (ssize_t i = 0; i < got && !dropping_; ++i) {
          out.push_back(buffer[i]);
          frame.push_back(buffer[i]);
          if (!EndsFrame(frame)) continue;
          if (pid_ > 0 && Matches(frame) && ++seen_ == cut_.nth) {
            (void)!::write(pump_.master, out.data(), out.size());
            out.clear();
            ::kill(pid_, SIGKILL);
            dropping_ = cutDone_ = true;
          }
          frame.clear();
        }
        if (!dropping_ && !out.empty()) (void)!::write(pump_.master, out.data(), out.size());
        if (dropping_) frame.clear();
      }
      if (fds[1].revents & POLLIN) {
        const ssize_t got = ::read(pump_.master, buffer, sizeof buffer);
        std::lock_guard lock(mutex_);
        if (got > 0 && !dropping_)
          (void)!::write(host_.master, buffer, static_cast<std::size_t>(got));
      }
    }
  }

  Pty host_, pump_;
  std::mutex mutex_;
  Frame cut_;
  int seen_ = 0;
  pid_t pid_ = 0;
  bool dropping_ = false;
  std::atomic<bool> cutDone_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: starts once the rest is there
};

// One cut: where the service dies, what the journal then holds of the sale,
// and what recovery must make of it.
struct CutPoint {
  const char* where;
  int record = 0;      // killed once the sale's nth journal write is on disk, or
  Relay::Frame frame;  // once the pumps have this frame of the service's
  SaleStep stored;     // the sale's step in the journal at the kill
  const char* outcome;
};

class KilledAtEveryStep : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = StartPumps(relay_.PumpPath(), dir_);
    ASSERT_TRUE(WaitFor([&] { return ReadSim(dir_ / "pumps").has_value(); }, 5s))
        << ReadFile(dir_ / "sim.err");
    config_ = OnePump(relay_.HostPath());
  }
  void TearDown() override {
    sim_->Signal(SIGTERM);
    sim_->Wait(5s);
  }

  // The service sells one sale whole (the pump's last filling is then
  // another customer's), then the sale `key`, and dies at the cut.
  void RunAndCut(const CutPoint& cut, const std::string& key) {
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      try {
        std::FILE* log = std::fopen((dir_ / "service.log").c_str(), "a");
        Journal journal(dir_ / "journal.db");
        int records = 0;
        journal.AddHook([&](store::Connection& db, const JournalRecord& r) {
          const auto* sale = std::get_if<SaleView>(&r);
          if (!sale || sale->idempotencyKey != key || ++records != cut.record) return;
          // Called once this transaction is committed.
          sqlite3_wal_hook(
              db.handle(),
              [](void*, sqlite3*, const char*, int) { return ::kill(::getpid(), SIGKILL); },
              nullptr);
        });
        Log l(LogLevel::Debug, log ? log : stderr);
        Station station(config_, journal, l);
        station.Start();
        const auto idle = [&] { return station.Pump(1)->stateText == "idle"; };
        // Generous bounds: a loaded machine slows the pumps' process too, and a
        // round whose first sale has not ended would cut nothing.
        if (!WaitFor(idle, 60s)) ::_exit(4);
        const auto first = station.Authorize(1, {1, {PresetKind::Volume, 200}, key + "-before"});
        if (!WaitFor(
                [&] { return journal.Sale(first.sale)->outcome != SaleOutcome::Running && idle(); },
                60s))
          ::_exit(5);
        char c = 0;
        if (::write(ready[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) ::_exit(1);
        station.Authorize(1, {1, {PresetKind::Volume, 300}, key});
        for (;;) ::pause();  // until killed
      } catch (...) {
      }
      ::_exit(3);
    }
    // Only the child writes `ready` and reads `go`: its exit ends the wait.
    ::close(ready[1]);
    ::close(go[0]);
    char c = 0;
    pollfd p{ready[0], POLLIN, 0};
    const bool readied = ::poll(&p, 1, 150'000) == 1 && ::read(ready[0], &c, 1) == 1;
    EXPECT_TRUE(readied) << ReadFile(dir_ / "service.log");
    if (readied && cut.record == 0) relay_.CutAfter(child, cut.frame);
    if (readied) {
      EXPECT_EQ(::write(go[1], &c, 1), 1);
    }
    int status = 0;
    const bool died = WaitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 60s);
    if (!died) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
    EXPECT_TRUE(died && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the service did not die at the cut\n"
        << ReadFile(dir_ / "service.log");
    relay_.Resume();
    for (int fd : {ready[0], go[1]}) ::close(fd);
  }

  // Starts the service again until it has finished what was left.
  std::optional<SaleView> Restart(const std::string& key) {
    std::optional<SaleView> sale;
    EXPECT_TRUE(ServeUntil(config_, dir_, [&](Journal& journal) {
      sale = journal.SaleByKey(key);
      return journal.Unfinished().empty();
    })) << ReadFile(dir_ / "service.log");
    return sale;
  }

  Relay relay_;
  TempDir dir_;
  std::unique_ptr<Process> sim_;
  StationConfig config_;
};

TEST_F(KilledAtEveryStep, RecoveryNeverGivesASaleAnotherCustomersFilling) {
  using namespace dartline::dart;
  const Relay::Frame kNone{};
  const std::vector<CutPoint> cuts = {
      {"its request stored", 1, kNone, SaleStep::Requested, "not_started"},
      {"the total before stored", 2, kNone, SaleStep::Requested, "not_started"},
      {"the prices sent", 0, {kCd5PriceUpdate}, SaleStep::Requested, "not_started"},
      {"the commands ahead stored", 3, kNone, SaleStep::Requested, "not_started"},
      {"the reset sent", 0, {kCd1Command, command::kReset}, SaleStep::Requested, "not_started"},
      {"the nozzle allowed", 0, {kCd2AllowedNozzles}, SaleStep::Requested, "not_started"},
      {"the preset sent", 0, {kCd3PresetVolume}, SaleStep::Requested, "not_started"},
      {"the authorization ahead stored", 4, kNone, SaleStep::Requested, "recovered"},
      {"the authorization sent",
       0,
       {kCd1Command, command::kAuthorize},
       SaleStep::Requested,
       "recovered"},
      {"authorized stored", 5, kNone, SaleStep::Authorized, "recovered"},
      {"filling stored", 6, kNone, SaleStep::Filling, "recovered"},
      {"ended stored", 7, kNone, SaleStep::Ended, "recovered"},
      {"the filling read, the nozzles released",
       0,
       {kCd2AllowedNozzles, -1, 2},
       SaleStep::Ended,
       "recovered"},
      {"read out stored", 8, kNone, SaleStep::ReadOut, "recovered"},
      {"its outcome stored", 9, kNone, SaleStep::ReadOut, "completed"},
  };
  int round = 0;
  for (const CutPoint& cut : cuts) {
    SCOPED_TRACE(std::string("killed after ") + cut.where);
    const std::string key = "cut-" + std::to_string(++round);
    RunAndCut(cut, key);
    {
      Journal journal(dir_ / "journal.db");
      const auto left = journal.SaleByKey(key);
      ASSERT_TRUE(left) << ReadFile(dir_ / "service.log");
      EXPECT_EQ(left->step, cut.stored) << StepName(*left);
    }
    const auto sale = Restart(key);
    ASSERT_TRUE(sale);
    EXPECT_EQ(OutcomeName(sale->outcome), cut.outcome) << sale->reason;
    if (std::string(cut.outcome) == "not_started") {
      EXPECT_EQ(sale->volume, 0);
      EXPECT_EQ(sale->amount, 0);
      EXPECT_NE(sale->reason, "");
    }

    ExpectSalesAddUpToThePump(dir_);
    if (HasFailure()) break;  // the next rounds stand on this one's journal
  }
}

}  // namespace
}  // namespace dartline::service
