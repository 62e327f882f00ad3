// The chain's uplink through a real mosquitto broker on loopback:
//   dartline_uplink_bench drain [N]      an outbox of N sales (10^4) drained to head office
//                                        and removed on its receipts
//   dartline_uplink_bench chain [SECS]   two stations (`dartline serve`, virtual time) and
//                                        `dartline collect` for SECS seconds: sales per second
//                                        end to end and how long a sale takes to arrive
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "chain.hpp"
#include "collect/collector.hpp"
#include "station_rows.hpp"
#include "support/broker.hpp"
#include "support/mqtt_inbox.hpp"
#include "support/temp_dir.hpp"
#include "uplink/outbox_link.hpp"
#include "uplink/topics.hpp"

namespace {

using namespace dartline::uplink;
using namespace dartline::uplink::testing;
using dartline::support::TempDir;
using dartline::support::WaitFor;
using Steady = std::chrono::steady_clock;

double Seconds(Steady::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Fills the outbox before any link runs, then times three stages of emptying it: broker
// acknowledgement, arrival at head office, and removal from the outbox. Returns 1 when head office
// is not ready within 20 s or a stage runs out of time.
int Drain(int n) {
  // Declared first, so it is destroyed last, after the broker, journal and links that were given
  // paths in it.
  TempDir dir;
  TestBroker broker(dir.path());
  dartline::collect::MergedJournal office(dir / "office.db");
  dartline::collect::Collector collector(office, Local(broker.port(), "office"),
                                         [](const std::string&) {});
  collector.Start();
  // Waiting here keeps head office's connection time out of the figures.
  if (!WaitFor([&] { return collector.Ready(); }, std::chrono::seconds(20))) return 1;

  const std::string journal = dir / "journal.db";
  const auto t0 = Steady::now();
  EnqueueSales(journal, "s1", 1, n);
  const auto queued = Steady::now();
  OutboxLink station(journal, {.broker = Local(broker.port(), "station-s1"), .station = "s1"});
  station.Start();
  // The three waits run one after another, so a stage that finished early is stamped only once the
  // wait before it ends: sales stored before the last acknowledgement still count as stored just
  // after it.
  const bool acknowledged = WaitFor(
      [&] { return station.stats().acknowledged >= std::uint64_t(n); }, std::chrono::seconds(300));
  const auto acked = Steady::now();
  // The count must equal n exactly; a journal holding more would run out the wait.
  const bool arrived = WaitFor([&] { return office.CountSales() == n; }, std::chrono::seconds(300));
  const auto stored = Steady::now();
  const bool drained = WaitFor([&] { return station.Queued() == 0; }, std::chrono::seconds(300));
  const auto receipted = Steady::now();
  // A wait that times out does not skip the next, so a failing run can take up to 900 s to get
  // here.
  if (!acknowledged || !drained || !arrived) {
    fmt::print("not drained: {} rows left, {} sales at head office\n", station.Queued(),
               office.CountSales());
    return 1;
  }
  const auto stats = station.stats();
  fmt::print("outbox of {} sales: queued in {:.2f} s\n", n, Seconds(queued - t0));
  // Each duration starts at the moment queuing ended, so the three are cumulative, not stage
  // lengths: 10000 sales acknowledged in 2.5 s print 4000 sales/s.
  fmt::print("  acknowledged by the broker after {:.2f} s ({:.0f} sales/s)\n",
             Seconds(acked - queued), n / Seconds(acked - queued));
  fmt::print("  all in head office's journal after {:.2f} s ({:.0f} sales/s)\n",
             Seconds(stored - queued), n / Seconds(stored - queued));
  fmt::print("  all receipted and the outbox empty after {:.2f} s ({:.0f} sales/s)\n",
             Seconds(receipted - queued), n / Seconds(receipted - queued));
  fmt::print("  published {} times ({} again for want of a receipt), {} receipts\n",
             stats.published, stats.resent, collector.stats().receipts);
  return 0;
}

// Measures the arrival rate over a window of running stations, then stops them and waits until
// head office holds what they made.
int Chain(int seconds) {
  TempDir dir;
  TestBroker broker(dir.path());
  CollectorChild office(dir.path(), broker.address());
  office.Start();
  const auto stations = StartStations(dir.path(), broker.address(), {"s1", "s2"});
  const auto collected = [&] { return Count(office.journal(), "SELECT count(*) FROM sales"); };
  // The window opens only after a first sale has come through, which leaves start-up out of the
  // rate.
  if (!WaitFor([&] { return collected() > 0; }, std::chrono::seconds(30))) {
    fmt::print(stderr, "no sale reached head office\n");
    return 1;
  }
  const auto c0 = collected();
  const auto t0 = Steady::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto c1 = collected();
  // The rate divides by this measured time, since the sleep may overrun and the second count takes
  // time too.
  const auto t1 = Steady::now();
  // Stations stop before their sales are counted, so the total is final, while the collector keeps
  // running to take in the stragglers.
  for (auto& s : stations) s->Stop();
  std::int64_t made = 0;
  for (auto& s : stations) made += StationSales(s->journal(), s->id()).size();
  const bool all = WaitFor([&] { return collected() >= made; }, std::chrono::seconds(60));
  office.Stop();
  if (!all) {
    fmt::print(stderr, "{} of {} sales reached head office\n", collected(), made);
    return 1;
  }
  // From a sale's end at its station to its arrival in head office's journal.
  const auto lag = [&](const char* what) {
    // The aggregate named by the argument wraps the difference of two Julian days, turned from
    // days into milliseconds: 0.00001 day is 864 ms. The cast drops the fraction.
    return Count(office.journal(),
                 std::string("SELECT CAST(") + what +
                     "((julianday(r.received_at) - julianday(s.finished_at)) * 86400000) AS"
                     " INTEGER) FROM sales s JOIN received r ON r.station = s.station AND"
                     " r.seq = s.seq");
  };
  fmt::print("two stations, {} s: {:.0f} sales/s reached head office ({} sales in all)\n", seconds,
             (c1 - c0) / Seconds(t1 - t0), made);
  // Unlike the rate, these cover every joined sale in the journal, also those from before and
  // after the window.
  fmt::print("  from a sale's end to head office's journal: {} ms on average, {} ms at most\n",
             lag("avg"), lag("max"));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "drain";
  // Text that is not a number reads as 0, and zero or less selects the mode's default below.
  const int arg = argc > 2 ? std::atoi(argv[2]) : 0;
  if (mode == "drain") return Drain(arg > 0 ? arg : 10'000);
  if (mode == "chain") return Chain(arg > 0 ? arg : 10);
  fmt::print(stderr, "usage: dartline_uplink_bench drain [N] | chain [SECONDS]\n");
  return 2;
}
