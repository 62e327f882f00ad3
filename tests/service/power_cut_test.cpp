// The journal's promises across a power cut at each of its syncs in turn,
// and across a disk that is full or fails at each of its writes in turn.
//
// A station on the virtual clock runs a whole sale (requested to closed), a
// price change, a crash with a sale filling and its recovery, and the drain of
// its outbox to head office, on a line of the test's whose pumps outlive it.
// The disk is the power-cut VFS: at the cut, everything the station wrote
// since the file's last sync is lost or torn, and the station is cut off
// from its pumps at its next move on the line. A new station then starts on
// what the disk holds.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "collect/merged_journal.hpp"
#include "dartline/sim/customer.hpp"
#include "dartline/sim/line.hpp"
#include "pos/server.hpp"
#include "service/station.hpp"
#include "support/http_client.hpp"
#include "support/power_cut_vfs.hpp"
#include "support/sale_printers.hpp"
#include "support/two_pump_station.hpp"
#include "uplink/outbox.hpp"
#include "uplink/station_uplink.hpp"

namespace dartline::service {
namespace {

using namespace std::chrono_literals;
using dartline::testing::PowerCutVfs;

std::filesystem::path Root() {
  static const auto root =
      std::filesystem::temp_directory_path() / ("dartline-power-cut-" + std::to_string(::getpid()));
  return root;
}

// One VFS for the whole run: stations cut off keep their connections open.
PowerCutVfs& Disk() {
  static auto* vfs = new PowerCutVfs((Root() / "station").string(), 26);
  return *vfs;
}

Log& Quiet() {
  static auto* log =
      new Log(std::getenv("DARTLINE_TEST_LOG") ? LogLevel::Debug : LogLevel::Error,
              std::getenv("DARTLINE_TEST_LOG") ? stderr : std::fopen("/dev/null", "w"));
  return *log;
}

// The station's power: once the disk is cut, a thread that moves the line
// (the station's line thread) is held there for good, so nothing a station
// does after its power went reaches a pump. A station started after the
// power is back passes.
class Power final : public sim::Customer {
 public:
  void Act(sim::Micros) override {
    std::unique_lock lock(mutex_);
    if (on_ && !Disk().Cut()) return;
    on_ = false;
    ++held_;
    changed_.notify_all();
    changed_.wait(lock, [] { return false; });
  }
  // True once a thread of the station that lost its power is held.
  bool WaitHeld(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return held_ >= n; });
  }
  bool Held() {
    std::lock_guard lock(mutex_);
    return held_ > 0;
  }
  void On() {
    std::lock_guard lock(mutex_);
    on_ = true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool on_ = true;
  int held_ = 0;
};

// What a station cut off still holds: never destroyed, as its line thread
// never comes back.
struct Remains {
  std::unique_ptr<Journal> journal;
  std::unique_ptr<uplink::StationUplink> uplink;
  std::unique_ptr<Station> station;
  std::unique_ptr<sim::SimulatedLine> line;
  std::vector<std::unique_ptr<sim::Customer>> customers;
  std::unique_ptr<Power> power;
};
std::vector<Remains>& Ghosts() {
  static auto* ghosts = new std::vector<Remains>;
  return *ghosts;
}

// One run: the station, its pumps and what the POS and head office were told.
class Forecourt {
 public:
  explicit Forecourt(const std::filesystem::path& dir)
      : dir_(dir),
        path_(dir / "journal.db"),
        line_(std::make_unique<sim::SimulatedLine>()),
        power_(std::make_unique<Power>()),
        office_((Root() / "office").string() + "/" + dir.filename().string() + ".db") {
    for (int a = 1; a <= 2; ++a) {
      // Pump 2 fills slowly: its sale is still filling when its station crashes.
      auto& pump =
          line_->AddPump(static_cast<std::uint8_t>(a), {.nozzles = 2, .flowRate = a == 1 ? 50 : 5});
      customers_.push_back(std::make_unique<sim::AutomaticCustomer>(pump));
      line_->AddCustomer(*customers_.back());
    }
    line_->AddCustomer(*power_);
  }
  ~Forecourt() {
    if (Disk().Cut() || held_) {
      Remains r{std::move(journal_), std::move(uplink_),    std::move(station_),
                std::move(line_),    std::move(customers_), std::move(power_)};
      Ghosts().push_back(std::move(r));
      return;
    }
    server_.reset();
    station_.reset();
    uplink_.reset();
    journal_.reset();
  }

  // False (the station not started) only when the disk was cut meanwhile.
  bool Start() {
    try {
      journal_ = std::make_unique<Journal>(path_);
      uplink::StationLinkSettings s;
      s.station = "s1";
      s.broker.host = "127.0.0.1";
      s.broker.port = 1;
      s.broker.clientId = "s1";
      uplink_ = std::make_unique<uplink::StationUplink>(s, *journal_, path_, *log_);
      StationOptions o;
      o.virtualTime = true;
      o.endSalesOnStop = false;
      o.recoveryRetry = 500ms;
      o.simulatedLine = [this](int) { return line_.get(); };
      station_ = std::make_unique<Station>(support::TwoPumps(), *journal_, *log_, o);
      station_->Start();
      if (pos_) {
        pos::ServerOptions http;
        http.port = 0;
        server_ = std::make_unique<pos::Server>(*station_, http);
        server_->Start();
      }
      return true;
    } catch (const std::exception& e) {  // the journal's, or the outbox's
      if (!Disk().Cut()) ADD_FAILURE() << "the station does not start: " << e.what();
      return false;
    }
  }
  // Gone as in a crash: the sale under way is left to the next start. Should
  // the power go while its threads end, they are held, and it stays.
  void Crash() {
    server_.reset();
    struct Crashed {
      std::unique_ptr<Station> station;
      std::atomic<bool> gone{false};
    };
    auto* c = new Crashed{std::move(station_)};
    std::thread([c] {
      c->station.reset();
      c->gone = true;
    }).detach();
    while (!c->gone) {
      if (Disk().Cut() && power_->Held()) {
        held_ = true;
        // The station stays with its thread, held in its destructor.
        Ghosts().push_back(
            Remains{std::move(journal_), std::move(uplink_), nullptr, nullptr, {}, nullptr});
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
    delete c;
    uplink_.reset();
    journal_.reset();
  }
  // The power is back: the disk as it was left, and a new station on it.
  void Restart() {
    if (Disk().Cut()) {
      if (station_) {
        EXPECT_TRUE(power_->WaitHeld(1));
        held_ = true;
        Remains r{
            std::move(journal_), std::move(uplink_), std::move(station_), nullptr, {}, nullptr};
        Ghosts().push_back(std::move(r));
      } else if (journal_) {
        Ghosts().push_back(
            Remains{std::move(journal_), std::move(uplink_), nullptr, nullptr, {}, nullptr});
      }
      Disk().Restore();
      power_->On();
    } else {
      Crash();
    }
    ASSERT_TRUE(Start());
  }

  // Waits, bounded, until `done` holds or the disk is cut.
  template <typename F>
  bool Until(F done, std::chrono::seconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!Disk().Cut()) {
      try {
        if (done()) return true;
      } catch (const JournalError& e) {
        // A read may fail once the power is gone; before, it must not.
        if (!Disk().Cut()) ADD_FAILURE() << e.what();
        return false;
      }
      if (std::chrono::steady_clock::now() > end) {
        ADD_FAILURE() << "timed out; " << Describe();
        return false;
      }
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  std::string Describe() {
    std::string out;
    if (!station_ || !journal_) return "no station";
    for (const auto& s : journal_->Sales(0, 100))
      out += "sale " + std::to_string(s.id) + " pump " + std::to_string(s.pump) + " " +
             std::string(StepName(s)) + " '" + std::string(OutcomeName(s.outcome)) + "' " +
             s.reason + "; ";
    for (int p : {11, 12}) {
      const auto v = station_->Pump(p);
      out += "pump " + std::to_string(p) + " " + v->stateText +
             (v->sale ? " sale " + std::to_string(*v->sale) : "") + "; ";
    }
    return out;
  }
  bool Idle(int pump) {
    const auto v = station_->Pump(pump);
    return v && v->online && v->stateText == "idle" && !v->sale;
  }
  bool Finished(SaleId id) {
    const auto s = journal_->Sale(id);
    return s && s->outcome != SaleOutcome::Running && !station_->Pump(s->pump)->sale;
  }
  // The pump's sales whose authorization the journal holds as about to go
  // out: a pump acts on no more authorizations than these.
  std::int64_t AuthorizationsStored(int pump) {
    sqlite3* db = nullptr;
    std::int64_t n = -1;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT count(*) FROM sales WHERE pump = ?1 AND authorize_sent", -1,
                           &s, nullptr) == SQLITE_OK) {
      sqlite3_bind_int(s, 1, pump);
      if (sqlite3_step(s) == SQLITE_ROW) n = sqlite3_column_int64(s, 0);
    }
    EXPECT_GE(n, 0) << sqlite3_errmsg(db);
    sqlite3_finalize(s);
    sqlite3_close(db);
    return n;
  }
  bool Took(int pump, std::int64_t price) {
    for (const auto& t : journal_->PricesTaken(pump))
      if (t.nozzle == 1 && t.price == price) return true;
    return false;
  }

  // The outbox to head office, each row receipted once stored there.
  void Drain() {
    try {
      DrainRows();
    } catch (const std::exception& e) {
      if (!Disk().Cut()) ADD_FAILURE() << "outbox: " << e.what();
    }
  }
  void DrainRows() {
    uplink::OutboxFile outbox(path_.string());
    const auto rows = outbox.Pending(0, 10'000);
    std::vector<std::int64_t> seqs;
    for (const auto& row : rows) {
      const auto decoded = uplink::DecodeStationMessage(row.payload);
      ASSERT_TRUE(decoded.message) << decoded.error;
      const auto stored = office_.Store(*decoded.message, row.payload);
      EXPECT_NE(stored, collect::MergedJournal::Stored::Conflict)
          << "outbox row " << row.seq << " came again with other content: " << row.payload;
      seqs.push_back(row.seq);
    }
    outbox.Remove(seqs);
  }

  // The POS's call, on a thread of its own; the sale it names, or nothing.
  // Once the power is gone a call may throw, or wait for good on a line
  // whose thread is held: it is left waiting, on what it owns alone.
  template <typename F>
  std::optional<SaleId> Ask(F call) {
    struct Answer {
      std::mutex mutex;
      std::condition_variable done;
      std::optional<std::optional<SaleId>> sale;
    };
    auto answer = std::make_shared<Answer>();
    std::thread([answer, call] {
      std::optional<SaleId> sale;
      try {
        sale = call();
      } catch (const JournalError& e) {
        if (!Disk().Cut()) ADD_FAILURE() << e.what();
      }
      std::lock_guard lock(answer->mutex);
      answer->sale = sale;
      answer->done.notify_all();
    }).detach();
    std::unique_lock lock(answer->mutex);
    for (int waited = 0;
         !answer->done.wait_for(lock, 10ms, [&] { return answer->sale.has_value(); });) {
      // A held line answers nothing; one that answered does so at once.
      if (Disk().Cut() && power_->Held() && ++waited > 100) return std::nullopt;
    }
    return *answer->sale;
  }

  // The whole scenario; stops where the disk is cut.
  void Run() {
    if (!Until([&] { return Idle(11) && Idle(12) && Took(11, 165) && Took(12, 165); })) return;
    Disk().Rearm();
    if (armAt_) Disk().CutAtSync(armAt_, loss_);

    Station* station = station_.get();
    const auto sold = [station](int pump, std::int64_t volume, const char* key) {
      return [=]() -> std::optional<SaleId> {
        const auto r = station->Authorize(pump, {1, {PresetKind::Volume, volume}, key});
        if (r.refusal != Refusal::None) return std::nullopt;
        return r.sale;
      };
    };
    const auto s1 = Ask(sold(11, 200, "pos-1"));
    if (!s1) return;
    told_[*s1] = 11;
    if (!Until([&] { return Finished(*s1); })) return;
    if (!Ask([station, id = *s1]() -> std::optional<SaleId> {
          if (station->CloseSale(id).refusal != Refusal::None) return std::nullopt;
          return id;
        }))
      return;
    closed_.insert(*s1);

    if (!Ask([station]() -> std::optional<SaleId> {
          if (station->ChangePrices({{{"95", 171}}, std::nullopt, "order-1"}).refusal !=
              Refusal::None)
            return std::nullopt;
          return SaleId{0};
        }))
      return;
    priceTold_ = true;
    if (!Until([&] { return Took(11, 171) && Took(12, 171); })) return;

    const auto s2 = Ask(sold(12, 300, "pos-2"));
    if (!s2) return;
    told_[*s2] = 12;
    if (!Until([&] {
          const auto s = journal_->Sale(*s2);
          return s->step == SaleStep::Filling || s->outcome != SaleOutcome::Running;
        }))
      return;
    Crash();
    if (!Start()) return;
    if (!Until([&] { return Finished(*s2); })) return;
    if (Disk().Cut()) return;
    Drain();
  }

  // After the restart: what the journal, the pumps and head office say.
  void Check() {
    ASSERT_TRUE(Until([&] { return journal_->Unfinished().empty() && Idle(11) && Idle(12); }));
    Drain();
    const auto sales = journal_->Sales(0, 1000);
    std::map<int, std::int64_t> volume;
    for (const auto& s : sales) {
      EXPECT_NE(s.outcome, SaleOutcome::Running) << s.id;
      volume[s.pump] += s.volume;
    }
    for (const auto& [id, pump] : told_) {
      const auto s = journal_->Sale(id);
      ASSERT_TRUE(s) << "sale " << id << " the POS was told of is lost";
      EXPECT_EQ(s->pump, pump);
      EXPECT_TRUE(!closed_.count(id) || s->closedAt) << id;
    }
    const bool priceStored = journal_->PriceChangeApplied("order-1");
    EXPECT_TRUE(!priceTold_ || priceStored);
    for (int pump : {11, 12}) {
      const auto& p = *line_->Pump(static_cast<std::uint8_t>(pump - 10));
      // Nothing counted twice, nothing dispensed unaccounted for.
      EXPECT_EQ(p.Totals(1).volume + p.Totals(2).volume, volume[pump]) << pump;
      // No authorization reached a pump before the journal held it as going
      // out, no price before its change.
      EXPECT_LE(p.CommandsActedOn(sim::command::kAuthorize), AuthorizationsStored(pump)) << pump;
      EXPECT_TRUE(p.Price(1) != 171 || priceStored) << pump;
    }
    // Every outcome reached head office, as the journal has it.
    std::map<SaleId, uplink::SaleMessage> office;
    for (auto& s : office_.Sales()) office[s.sale] = s;
    for (const auto& s : sales) {
      ASSERT_TRUE(office.count(s.id)) << "sale " << s.id << " never reached head office";
      EXPECT_EQ(office[s.id].volume, s.volume) << s.id;
      EXPECT_EQ(office[s.id].outcome, OutcomeName(s.outcome)) << s.id;
    }
    EXPECT_EQ(office.size(), sales.size());
  }

  int armAt_ = 0;
  PowerCutVfs::Loss loss_ = PowerCutVfs::Loss::Lost;
  Log* log_ = &Quiet();
  bool pos_ = false;  // with the POS interface
  Station& station() { return *station_; }
  Journal& journal() { return *journal_; }
  std::uint16_t port() const { return server_->Port(); }
  const sim::SimulatedPump& pump(int n) const { return *line_->Pump(static_cast<std::uint8_t>(n)); }

 private:
  std::filesystem::path dir_, path_;
  std::unique_ptr<sim::SimulatedLine> line_;
  std::vector<std::unique_ptr<sim::Customer>> customers_;
  std::unique_ptr<Power> power_;
  collect::MergedJournal office_;
  std::unique_ptr<Journal> journal_;
  std::unique_ptr<uplink::StationUplink> uplink_;
  std::unique_ptr<Station> station_;
  std::unique_ptr<pos::Server> server_;
  std::map<SaleId, int> told_;
  std::set<SaleId> closed_;
  bool priceTold_ = false;
  bool held_ = false;
};

class PowerCut : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::filesystem::remove_all(Root());
    std::filesystem::create_directories(Root() / "station");
    std::filesystem::create_directories(Root() / "office");
    Disk();
  }
  // Stations cut off keep their files open, on other inodes: harmless.
  static void TearDownTestSuite() { std::filesystem::remove_all(Root()); }
};

TEST_F(PowerCut, AtEverySyncNothingToldIsLostNothingCountsTwiceAndEveryMessageGoesOut) {
  int syncs = 0;
  {
    Forecourt whole(Root() / "station" / "whole");
    ASSERT_TRUE(whole.Start());
    whole.Run();
    syncs = Disk().Syncs();
    whole.Restart();
    whole.Check();
  }
  EXPECT_GT(syncs, 10);
  int cuts = 0;
  // The last one: after everything, between two syncs.
  for (int k = 1; k <= syncs + 1; ++k) {
    for (auto loss : {PowerCutVfs::Loss::Lost, PowerCutVfs::Loss::Torn}) {
      SCOPED_TRACE("cut at sync " + std::to_string(k) +
                   (loss == PowerCutVfs::Loss::Lost ? ", unsynced writes lost" : ", torn"));
      Forecourt f(Root() / "station" /
                  ("cut-" + std::to_string(k) + (loss == PowerCutVfs::Loss::Lost ? "l" : "t")));
      f.armAt_ = k <= syncs ? k : 0;
      f.loss_ = loss;
      ASSERT_TRUE(f.Start());
      f.Run();
      // A run's syncs vary a little with timing (how far the sale got before
      // the crash, what the uplink sent meanwhile): one shorter than the
      // count above is cut after everything instead.
      cuts += Disk().Cut();
      if (!Disk().Cut()) {
        Disk().Rearm();  // none later
        Disk().CutNow(loss);
      }
      f.Restart();
      f.Check();
      if (HasFailure()) return;
    }
  }
  std::printf("power cut at %d sync points, %d cuts at their sync\n", syncs, cuts);
}

}  // namespace
}  // namespace dartline::service

namespace dartline::service {
namespace {

using pos::testing::HttpClient;

std::string ReadAll(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) out.append(buffer, n);
  return out;
}

// The disk full, or failing, from each write of a sale in turn on, until it
// is mended: the sale is stopped and read out as far as the pump lets it, the
// POS hears 503 while nothing can be stored, the log says what and where,
// nothing stored before is lost, and storing goes on once the disk does.
TEST_F(PowerCut, AFullOrFailingDiskAtEveryWriteStopsTheSaleAndLosesNothing) {
  const auto authorize = [](HttpClient& pos, int pump, const std::string& key) {
    return pos.Post("/api/pumps/" + std::to_string(pump) + "/authorize",
                    R"({"nozzle": 1, "preset": {"volume": 2}})", {{"Idempotency-Key", key}});
  };
  int writes = 0;
  {
    Forecourt f(Root() / "station" / "whole-sale");
    f.pos_ = true;
    ASSERT_TRUE(f.Start());
    ASSERT_TRUE(f.Until([&] { return f.Idle(11) && f.Idle(12) && f.Took(11, 165); }));
    Disk().Rearm();
    HttpClient pos(f.port());
    const auto r = authorize(pos, 11, "k");
    ASSERT_EQ(r.status, 201) << r.body;
    ASSERT_TRUE(f.Until([&] { return f.Finished(r.Json()["sale"].get<SaleId>()); }));
    writes = Disk().Writes();
  }
  ASSERT_GT(writes, 5);
  int faults = 0;
  for (const int code : {SQLITE_FULL, SQLITE_IOERR_WRITE}) {
    for (int n = 1; n <= writes; ++n) {
      const std::string name = code == SQLITE_FULL ? "full" : "failing";
      SCOPED_TRACE("disk " + name + " from write " + std::to_string(n));
      std::FILE* logFile = std::tmpfile();
      Log log(LogLevel::Warning, logFile);
      {
        Forecourt f(Root() / "station" / (name + "-" + std::to_string(n)));
        f.pos_ = true;
        f.log_ = &log;
        ASSERT_TRUE(f.Start());
        ASSERT_TRUE(f.Until([&] { return f.Idle(11) && f.Idle(12) && f.Took(12, 165); }));
        const auto before = f.journal().Sales(0, 100);
        Disk().Rearm();
        Disk().FailWrites(n, code);
        HttpClient pos(f.port());
        const auto first = authorize(pos, 11, "first");
        ASSERT_TRUE(first.status == 201 || first.status == 503) << first.status << first.body;
        // Whatever the sale got to, it ends: stopped and read out, or never begun.
        ASSERT_TRUE(f.Until([&] { return f.Idle(11); })) << f.Describe();
        const bool failing = Disk().Failed() > 0;
        faults += failing;
        if (failing) {
          const auto refused = authorize(pos, 12, "while-failing");
          EXPECT_EQ(refused.status, 503) << refused.body;
          EXPECT_EQ(refused.Json()["error"], "journal_unavailable") << refused.body;
          const std::string said = ReadAll(logFile);
          EXPECT_NE(said.find("journal write failed"), std::string::npos) << said;
          EXPECT_NE(said.find(code == SQLITE_FULL ? "database or disk is full" : "disk I/O error"),
                    std::string::npos)
              << said;
          EXPECT_NE(
              said.find(
                  (Root() / "station" / (name + "-" + std::to_string(n)) / "journal.db").string()),
              std::string::npos)
              << said;
        }
        const auto& p = f.pump(1);
        EXPECT_NE(p.State(), sim::PumpState::Authorized);
        EXPECT_FALSE(p.FillingUnderWay());
        if (first.status == 201) {
          // A filling whose start could not be stored was stopped short of its preset.
          const auto steps = f.journal().Steps(first.Json()["sale"].get<SaleId>());
          if (std::find(steps.begin(), steps.end(), SaleStep::Filling) == steps.end()) {
            EXPECT_LT(p.Totals(1).volume, 200);
          }
        }

        Disk().Heal();
        const auto again = authorize(pos, 12, "after");
        ASSERT_EQ(again.status, 201) << again.body;
        const auto after = again.Json()["sale"].get<SaleId>();
        ASSERT_TRUE(f.Until([&] { return f.Finished(after); })) << f.Describe();
        EXPECT_EQ(f.journal().Sale(after)->outcome, SaleOutcome::Completed);

        // Whatever the running station could not store, its next start does.
        f.Restart();
        ASSERT_TRUE(f.Until([&] {
          return f.journal().Unfinished().empty() && f.Idle(11) && f.Idle(12);
        })) << f.Describe();
        for (const auto& s : before) EXPECT_EQ(f.journal().Sale(s.id)->outcome, s.outcome);
        std::map<int, std::int64_t> volume;
        for (const auto& s : f.journal().Sales(0, 100)) volume[s.pump] += s.volume;
        for (int pump : {11, 12}) {
          const auto& q = f.pump(pump - 10);
          EXPECT_EQ(q.Totals(1).volume + q.Totals(2).volume, volume[pump]) << pump;
          EXPECT_LE(q.CommandsActedOn(sim::command::kAuthorize), f.AuthorizationsStored(pump))
              << pump;
        }
      }
      std::fclose(logFile);
      if (HasFailure()) return;
    }
  }
  std::printf("disk full or failing from each of %d writes: %d faults\n", writes, faults);
}

}  // namespace
}  // namespace dartline::service
