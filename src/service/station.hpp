// Station: the forecourt service, a thin facade over its lines and its
// price book. One thread per line polls that line's pumps in turn, as fast as
// the wire allows, and runs each pump's sale engine between polls; one driver
// object serves every line. Each line is the only writer of its pumps' state
// and publishes a view of each pump; the station reads those views, hands
// requests to the lines, and answers the rest from the price book and the
// journal. Writes to the journal run on the journal's writer thread, so that
// no line waits on the disk (see forecourt.hpp, line_runner.hpp, price_book.hpp).
//
// Life: construct (opens and configures the lines, nothing polled yet),
// Start (queues the recovery of unfinished sales, starts the threads), Shutdown
// or destroy (ends the threads; a sale under way is left to the recovery of
// the next start, as after a crash).
//
// Threads: every Forecourt call may come from any thread. Simulated lines are
// run by their line's thread only: reach them through OnLine.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "dartline/line/line_service.hpp"
#include "dartline/rod30.hpp"
#include "dartline/sale/pump_reports.hpp"
#include "service/config.hpp"
#include "service/event_ring.hpp"
#include "service/forecourt.hpp"
#include "service/journal.hpp"
#include "service/journal_writer.hpp"
#include "service/line_counters.hpp"
#include "service/line_runner.hpp"
#include "service/log.hpp"
#include "service/price_book.hpp"
#include "service/station_options.hpp"

namespace dartline::service {

class Station final : public Forecourt {
 public:
  // Throws JournalError, std::invalid_argument.
  Station(StationConfig config, Journal& journal, Log& log, StationOptions options = {});
  ~Station() override;
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  void Start();
  void Shutdown();

  // Runs `f` on the line's thread between two pumps and waits for it (or
  // runs it at once when the line's thread is not running). The simulated
  // line is nullptr for a serial line. False for an unknown line.
  bool OnLine(int line, const std::function<void(sim::SimulatedLine*)>& f);
  const LineCounters& Counters() const noexcept { return counters_; }

  // Forecourt.
  std::vector<PumpView> Pumps() const override;
  std::optional<PumpView> Pump(int id) const override;
  AuthorizeResult Authorize(int pump, const AuthorizeRequest& request) override;
  Result StopPump(int pump) override;
  Result ClosePump(int pump, bool close) override;
  std::vector<PumpStopped> EmergencyStop() override;
  Result ReleaseEmergencyStop() override;
  Result HoldFilling(int pump, bool suspend) override;
  Result Reserve(int pump, const std::string& till, std::chrono::seconds duration) override;
  Result ReleaseReservation(int pump, const std::string& till) override;
  TotalsResult Totals(int pump) override;
  std::vector<SaleView> Sales(SaleId after, std::size_t limit) const override;
  std::optional<SaleView> Sale(SaleId id) const override;
  using Forecourt::CloseSale;
  Result CloseSale(SaleId id, const SaleClosing& by) override;
  Result LockSale(SaleId id, const std::string& till, bool lock) override;
  std::vector<SaleView> SalesChangedAfter(std::int64_t revision, std::size_t limit) const override;
  std::vector<GradeView> Grades() const override;
  PriceChangeResult ChangePrices(const PriceChange& change) override;
  std::vector<LineView> Lines() const override;
  std::uint64_t Subscribe(Listener listener, std::uint64_t afterSeq) override;
  void Unsubscribe(std::uint64_t token) override;
  std::uint64_t LastSeq() const override;

 private:
  const PumpConfig* PumpOf(int pumpId) const;
  LineRunner* RunnerOf(int pumpId) const;
  // One request per idempotency key at a time, so that a key sent twice at
  // once gives the same sale; nothing is held while the request runs.
  void ClaimKey(const std::string& key);
  void ReleaseKey(const std::string& key);

  StationConfig config_;
  Journal& journal_;
  Log& log_;
  StationOptions options_;
  EventRing events_;
  LineCounters counters_;
  line::LineService service_;
  sale::PumpReports reports_{service_};
  std::unique_ptr<ROD30> driver_;
  JournalWriter writer_;
  std::unique_ptr<PriceBook> prices_;
  std::vector<std::unique_ptr<LineRunner>> lines_;
  std::mutex keysMutex_;
  std::condition_variable keyReleased_;
  std::set<std::string> keysInUse_;
  bool started_ = false;
};

}  // namespace dartline::service
