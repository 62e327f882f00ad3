// Station: the forecourt service. One thread per line polls that line's pumps
// in turn, as fast as the wire allows, and runs each pump's sale engine
// between polls; one driver object serves every line. Sales and prices go to
// the journal before the pump hears of them; live state and events are kept
// in memory for the POS and the uplink (see forecourt.hpp).
//
// Life: construct (opens and configures the lines, nothing polled yet),
// Start (queues the recovery of unfinished sales, starts the threads), Stop
// or destroy (ends the threads; a sale under way is left to the recovery of
// the next start, as after a crash).
//
// Threads: every Forecourt call may come from any thread. Simulated lines are
// run by their line's thread only: reach them through OnLine.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "config.hpp"
#include "dartline/line/line_service.hpp"
#include "dartline/rod30.hpp"
#include "dartline/sale/pump_reports.hpp"
#include "dartline/sale/sale_engine.hpp"
#include "dartline/sim/customer.hpp"
#include "dartline/sim/line.hpp"
#include "event_ring.hpp"
#include "forecourt.hpp"
#include "journal.hpp"
#include "line_counters.hpp"
#include "log.hpp"

namespace dartline::service {

struct StationOptions {
  // Simulated lines run on their own virtual clock, as fast as they can
  // (tests); otherwise in real time at their wire's speed.
  bool virtualTime = false;
  // A nozzle lifted at an idle pump starts a sale without a preset (a station
  // without a POS: the embedded forecourt).
  bool authorizeOnLift = false;
  sale::EngineSettings engine;
  // Customers of a simulated pump; unset: customers who arrive now and then,
  // where the line's configuration asks for customers.
  std::function<std::unique_ptr<sim::Customer>(sim::SimulatedPump&, const PumpConfig&)> customer;
  // A simulated line of the caller's for line N (nullptr: the station makes
  // its own): its pumps outlive the station, as real pumps outlive a restart.
  // The caller sets up its pumps and customers and must not touch it while a
  // station runs on it.
  std::function<sim::SimulatedLine*(int line)> simulatedLine;
  // A pump that cannot be reached while its unfinished sale is recovered is
  // asked again after this long; the sale stays open meanwhile.
  std::chrono::milliseconds recoveryRetry{10'000};
  // Polls in a row without an answer before a pump shows offline.
  int offlineAfter = 3;
  std::chrono::milliseconds healthEvery{5000};
  // A station that stops first stops the sales under way and reads them out.
  // false leaves them as a crash would, for the next start's recovery (tests
  // of that recovery without killing a process).
  bool endSalesOnStop = true;
};

class Station final : public Forecourt {
 public:
  // Throws JournalError, std::invalid_argument.
  Station(StationConfig config, Journal& journal, Log& log, StationOptions options = {});
  ~Station() override;
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  void Start();
  void Stop();

  // Runs `f` on the line's thread between two pumps and waits for it (or
  // runs it at once when the line's thread is not running). The simulated
  // line is nullptr for a serial line. False for an unknown line.
  bool OnLine(int line, const std::function<void(sim::SimulatedLine*)>& f);
  const LineCounters& Counters() const noexcept { return counters_; }

  // Forecourt.
  std::vector<PumpView> Pumps() const override;
  std::optional<PumpView> Pump(int id) const override;
  AuthorizeResult Authorize(int pump, const AuthorizeRequest& request) override;
  Result Stop(int pump) override;
  std::vector<SaleView> Sales(SaleId after, std::size_t limit) const override;
  std::optional<SaleView> Sale(SaleId id) const override;
  Result CloseSale(SaleId id) override;
  std::vector<GradeView> Grades() const override;
  PriceChangeResult ChangePrices(const PriceChange& change) override;
  std::vector<LineView> Lines() const override;
  std::uint64_t Subscribe(Listener listener, std::uint64_t afterSeq) override;
  void Unsubscribe(std::uint64_t token) override;
  std::uint64_t LastSeq() const override;

 private:
  class LineRunner;
  friend class LineRunner;

  // A sale the line's thread is to start (Authorize) or finish (recovery).
  struct Job {
    enum class Kind : std::uint8_t { Start, Recover, Stop, Call } kind = Kind::Start;
    SaleView sale;
    SaleProgress progress;
    sale::SaleRequest request;
    line::Micros notBefore{0};  // on the line's clock
    const std::function<void(sim::SimulatedLine*)>* call = nullptr;
    std::promise<void>* done = nullptr;
  };

  // Checks a request and stores its sale (Authorize, and a lift at a
  // station without a POS). Nothing in `result` refused: the job to run.
  std::optional<Job> OpenSale(int pumpId, const AuthorizeRequest& request, AuthorizeResult& result);
  LineRunner* RunnerOf(int pumpId) const;
  const PumpConfig* PumpOf(int pumpId) const;
  // With `references`: the reference of each nozzle's price, read together.
  sale::NozzlePrices PricesOf(const PumpConfig& pump,
                              std::vector<std::string>* references = nullptr) const;
  // Due scheduled prices become the grades' prices.
  void ApplyDuePrices();
  std::uint64_t PricesVersion() const noexcept { return pricesVersion_.load(); }
  void Publish(EventKind kind, decltype(Event::body) body) {
    events_.Publish(kind, std::move(body));
  }
  // The pump's view as a poll showed it; an event of `kind`, or none (figures
  // that moved within the flow events' pace).
  void UpdatePump(const PumpView& view, std::optional<EventKind> kind);
  PumpView WithCounts(PumpView view) const;
  void SaleEnded(int pumpId, SaleId id);

  StationConfig config_;
  Journal& journal_;
  Log& log_;
  StationOptions options_;
  EventRing events_;
  LineCounters counters_;
  line::LineService service_;
  sale::PumpReports reports_{service_};
  std::unique_ptr<ROD30> driver_;
  std::vector<std::unique_ptr<LineRunner>> lines_;

  mutable std::mutex stateMutex_;  // pumps_, active_, grades_
  std::map<int, PumpView> pumps_;
  std::map<int, SaleId> active_;  // pump id -> its sale, from Authorize to the sale's end
  std::map<std::string, GradeView> grades_;
  std::atomic<std::uint64_t> pricesVersion_{1};
  std::atomic<std::int64_t> nextPriceDue_{INT64_MAX};  // stored time of the next scheduled price
  std::mutex authorizeMutex_;                          // one Authorize at a time
  bool started_ = false;
};

// Words for a host status code: "idle", "authorized", "filling", ...
std::string HostCodeText(std::uint8_t code);

}  // namespace dartline::service
