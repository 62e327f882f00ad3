// The service killed (SIGKILL) in the middle of a sale, with the pumps in
// another process (`dartline sim` on a socat-linked pseudo-terminal pair) so
// they outlive it; restarted, it must finish the sale from the pump's own
// record, and the journal must then agree with what the pumps say they sold.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "service/station.hpp"
#include "tools/process.hpp"

namespace dartline::service {
namespace {

using namespace std::chrono_literals;
using tools::testing::Process;
using tools::testing::ReadFile;
using tools::testing::TempDir;
using tools::testing::WaitFor;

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

class KilledService : public ::testing::Test {
 protected:
  static constexpr int kAttempts = 3;

  void SetUp() override {
    socat_ = std::make_unique<Process>(
        std::vector<std::string>{DARTLINE_SOCAT_PATH, "pty,raw,echo=0,link=" + (dir_ / "A"),
                                 "pty,raw,echo=0,link=" + (dir_ / "B")},
        dir_ / "socat.out", dir_ / "socat.err");
    ASSERT_TRUE(WaitFor(
        [&] { return std::filesystem::exists(dir_ / "A") && std::filesystem::exists(dir_ / "B"); },
        5s))
        << ReadFile(dir_ / "socat.err");
    StartSim();
    // Quiet, the simulator says nothing; its status file shows it runs.
    ASSERT_TRUE(WaitFor([&] { return ReadSim(dir_ / "pumps").has_value(); }, 5s))
        << ReadFile(dir_ / "sim.err");

    config_.grades = {{"95", 165}, {"diesel", 155}};
    LineConfig line;
    line.number = 1;
    line.device = dir_ / "B";
    config_.lines.push_back(line);
    PumpConfig pump;
    pump.id = 1;
    pump.address = 1;
    pump.grades = {"95", "diesel"};
    config_.pumps.push_back(pump);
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
          return !journal.Sale(id)->outcome.empty() && !station.Pump(1)->sale;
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
            if (s && s->outcome.empty() && s->step >= step && s->step <= SaleStep::ReadOut)
              caught = id;
            if (s && !s->outcome.empty() && s->outcome != "completed")
              ADD_FAILURE() << "sale " << id << " ended " << s->outcome
                            << " before the kill: " << s->reason << "\n"
                            << ReadFile(dir_ / "service.log");
            return caught != 0 || (s && !s->outcome.empty());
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
    Journal journal(dir_ / "journal.db");
    std::FILE* log = std::fopen((dir_ / "service.log").c_str(), "a");
    Log l(LogLevel::Debug, log ? log : stderr);
    std::optional<SaleView> sale;
    {
      Station station(config_, journal, l);
      station.Start();
      EXPECT_TRUE(WaitFor(
          [&] {
            sale = journal.Sale(id);
            return sale && !sale->outcome.empty() && station.Pump(1)->stateText == "idle";
          },
          20s))
          << ReadFile(dir_ / "service.log");
    }
    if (log) std::fclose(log);
    return *sale;
  }

  // The journal and the pump agree: every sale the journal holds adds up to
  // what the pump's totalizer counted, the caught sale is recovered with its
  // totalizer moved by its volume, and the pump is left idle.
  void ExpectJournalMatchesPump(const SaleView& sale) {
    std::optional<SimPump> pump;
    // The pump's file follows its state within a moment.
    ASSERT_TRUE(WaitFor(
        [&] {
          pump = ReadSim(dir_ / "pumps");
          return pump && pump->state != 2 && pump->state != 4;
        },
        5s))
        << ReadFile(dir_ / "pumps");
    EXPECT_EQ(sale.outcome, "recovered") << sale.reason;
    EXPECT_EQ(sale.step, SaleStep::Recovered);
    if (sale.totalBefore && sale.totalAfter) {
      EXPECT_EQ(*sale.totalAfter - *sale.totalBefore, sale.volume);
    }
    // Once more: nothing left to recover, nothing counted twice.
    Journal journal(dir_ / "journal.db");
    EXPECT_TRUE(journal.Unfinished().empty());
    std::int64_t volume = 0, amount = 0, fillings = 0;
    for (const auto& s : journal.Sales(0, 100)) {
      volume += s.volume;
      amount += s.amount;
      fillings += s.volume > 0;
    }
    EXPECT_EQ(volume, pump->nozzle1.total) << ReadFile(dir_ / "pumps");
    EXPECT_EQ(amount, pump->nozzle1.amount);
    EXPECT_EQ(fillings, pump->nozzle1.fillings);
  }

  void StartSim() {
    sim_ = std::make_unique<Process>(
        std::vector<std::string>{DARTLINE_CLI_PATH, "sim", "--port", dir_ / "A", "--nozzles", "2",
                                 "--flow-rate", "2", "--lift-after", "300", "--hang-up-after",
                                 "300", "--quiet", "--status-file", dir_ / "pumps"},
        dir_ / "sim.out", dir_ / "sim.err");
  }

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
  EXPECT_FALSE(sale.outcome.empty());
  EXPECT_NE(sale.outcome, "completed");
  EXPECT_NE(sale.reason.find("totalizer"), std::string::npos) << sale.reason;
  EXPECT_EQ(sale.volume, 0);  // the new pump dispensed nothing for it
  ASSERT_TRUE(sale.totalBefore);
  EXPECT_GT(*sale.totalBefore, 0);  // the old pump's count, from the first sale
}

}  // namespace
}  // namespace dartline::service
