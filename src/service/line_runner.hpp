// One line of the station and the thread that runs it: the only code that
// changes the state of the line's pumps (their live view, their sale, the
// prices they took). Others read the view each pump publishes and ask for
// changes through the line's request queue.
//
// The loop: take the requests, give each pump its turn (a poll, or one step
// of its sale), and when no pump can be spoken to (each is waiting for its
// journal write or keeping a pause) wait for the earliest of them. A step of
// a sale is handed to the journal's writer; that pump is left alone until
// the step is stored, while the line goes on polling the others (on a
// virtual clock, where an exchange takes no real time, the line waits for the
// write instead: the disk takes no time there).
//
// Threads: Post, Ask, Call, View, Views and ViewOf from any thread; the rest
// from the owner's (Setup before Start; Stop after).
#pragma once

#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <thread>

#include "dartline/indexed.hpp"
#include "dartline/line/forced_settings.hpp"
#include "dartline/line/line_service.hpp"
#include "dartline/line/serial_transport.hpp"
#include "dartline/rod30.hpp"
#include "dartline/sale/pump_reports.hpp"
#include "dartline/sale/sale_engine.hpp"
#include "service/device_retry.hpp"
#include "service/event_ring.hpp"
#include "service/journal_writer.hpp"
#include "service/line_counters.hpp"
#include "service/line_requests.hpp"
#include "service/log.hpp"
#include "service/paced_line.hpp"
#include "service/price_book.hpp"
#include "service/published.hpp"
#include "service/station_options.hpp"

namespace dartline::service {

// What a line works with; all of it outlives the line.
struct LineContext {
  const StationConfig& config;
  const StationOptions& options;
  ROD30& driver;
  sale::PumpReports& reports;
  line::LineService& service;
  Journal& journal;
  JournalWriter& writer;
  PriceBook& prices;
  EventRing& events;
  LineCounters& counters;
  Log& log;
};

// On cache lines of its own, as is each of its pumps: the line's thread
// writes them on every exchange, and another line's next to them would make
// both threads wait for each other's cores.
class alignas(kCacheLine) LineRunner final : public sale::SaleObserver {
 public:
  LineRunner(const LineContext& context, const LineConfig& config);
  ~LineRunner() override;
  LineRunner(const LineRunner&) = delete;
  LineRunner& operator=(const LineRunner&) = delete;

  // The line's transport bound to the line service, the driver's channel set up.
  void Setup();
  void Start();
  // Asks the thread to end (it first ends the sales under way); Stop waits.
  void SignalStop();
  void Stop();
  // After Stop, once the journal's writer has ended too: answers what the
  // writer told the line since (a request stored as the service stopped).
  void Drain();

  void Post(LineRequest request);
  // A sale for the pump at `address`; the answer comes once it is stored or refused.
  std::future<AuthorizeResult> Ask(int address, const AuthorizeRequest& request);
  // Closes or opens the pump at `address`; answered once stored.
  std::future<Result> Close(int address, bool close);
  // Answered once each pump of the line is confirmed stopped, or found not to be.
  std::future<std::vector<PumpStopped>> EmergencyStop();
  std::future<void> ReleaseEmergencyStop();
  // Suspends or resumes the filling of the pump at `address`.
  std::future<Result> Hold(int address, bool suspend);
  std::future<TotalsResult> Totals(int address);
  // Reserves the pump at `address` for a till, or gives it up (duration 0).
  std::future<Result> Reserve(int address, const std::string& till, std::chrono::seconds duration);
  bool Call(const std::function<void(sim::SimulatedLine*)>& f);
  LineView View() const;
  void Views(std::vector<PumpView>& out) const;
  std::optional<PumpView> ViewOf(int pumpId) const;
  int Number() const noexcept { return config_.number; }

  bool OnStep(const sale::SaleRecord& record) override;
  bool OnSending(const sale::SaleRecord& record) override { return OnStep(record); }
  bool StoresLater() const override { return true; }

 private:
  // A sale stored and waiting for its pump's turn, or an unfinished one.
  struct Pending {
    bool recover = false;
    SaleView sale;
    SaleProgress progress;
    sale::SaleRequest request;
    std::shared_ptr<const PriceTable> prices;  // the table the sale's price was fixed from
    line::Micros notBefore{0};                 // on the line's clock
  };
  struct alignas(kCacheLine) Slot {
    const PumpConfig* config = nullptr;
    std::uint8_t address = 0;
    std::uint8_t nozzles = 0;
    std::unique_ptr<sale::SaleEngine> engine;
    std::optional<SaleView> sale;  // the sale the engine runs
    SaleProgress progress;
    std::deque<Pending> pending;
    // A new sale on its way to the journal: the prices fixed for it, and
    // whether a stop came meanwhile.
    std::optional<Pending> opening;
    bool stopOpening = false;
    // Requests for the next sale that came while the last one's end was
    // being stored: taken once it is.
    std::deque<StartRequest> afterEnd;
    // When the pump reported the sale's authorization (line's clock), and
    // whether it is being withdrawn for nobody taking it up.
    std::optional<line::Micros> authorizedAt;
    bool expiring = false;
    bool salePaid = false;
    // Asked of the pump during its pause after an authorization: done after it.
    std::deque<std::function<void()>> afterPause;  // the POS
                                                   // closed the sale before the line ended it
    int writing = 0;  // writes handed over and not yet done: the pump waits
    // Its writes are done and its sale goes on at once: it takes a turn out
    // of the round's order, rather than waiting for the rest of the round.
    bool due = false;
    PumpView view;
    Published<PumpView> shown;
    std::vector<std::int64_t> taken;           // the prices the pump took last, by nozzle
    std::vector<std::string> takenReferences;  // ... and the changes they came from
    std::uint64_t pricesVersion = 0;           // the price table's version the pump has
    line::Micros pricesRetryAt{0};
    std::string pricesProblem;
    int silent = 0;
    // The pump's whole status is to be asked for at its next poll; when it
    // was last, and when it is next asked for anyway.
    bool askStatus = true;
    line::Micros statusAskedAt{0};
    line::Micros statusDueAt{0};
    line::Micros flowShownAt{std::numeric_limits<std::int64_t>::min() / 2};
    bool flowUnshown = false;    // figures moved since the last flow event
    bool recovering = false;     // the engine runs a recovery
    bool retryRecovery = false;  // ... which could not reach the pump
    bool Busy() const { return sale || opening || !pending.empty(); }
  };

  // Queues the request `make` builds around its answer; a line that does
  // not run answers `down` at once.
  template <typename Answer, typename Make>
  std::future<Answer> Queue(Make make, Answer down) {
    auto answer = std::make_shared<std::promise<Answer>>();
    auto future = answer->get_future();
    std::lock_guard lock(runMutex_);
    if (!running_)
      answer->set_value(std::move(down));
    else
      requests_.Push(make(std::move(answer)));
    return future;
  }
  Result NotRunning() const;
  void Run();
  void Cycle();
  void TakeRequests();
  void Take(StartRequest& r);
  void Take(RecoverRequest& r);
  void Take(StopRequest& r);
  void Take(CloseRequest& r);
  void Take(EmergencyStopRequest& r);
  void Take(ReleaseRequest& r);
  void Take(PaidRequest& r);
  void Take(HoldRequest& r);
  void Take(ReserveRequest& r);
  void Take(TotalsRequest& r);
  TotalsResult ReadTotals(Slot& slot);
  // The reservation in its view at once and in the journal by its writer;
  // `answer` (may be null) once stored. An empty till gives it up.
  void SetReservation(Slot& slot, std::string till, std::optional<Clock::time_point> until,
                      std::shared_ptr<std::promise<Result>> answer);
  // A reservation whose time is over is given up.
  void ExpireReservation(Slot& slot);
  Result Hold(Slot& slot, bool suspend);
  // What was asked of the pump during its pause, once it is over; true
  // when `ask` is to wait for it.
  void AfterPause(Slot& slot, line::Micros now);
  bool InPause(Slot& slot, std::function<void()> ask);
  void Take(CallRequest& r);
  void Take(WriteDone& r);
  // One pump's turn; false when it could not be spoken to (waiting).
  bool Serve(Slot& slot, line::Micros now);
  bool ServeRound(Slot& slot);
  // The turns of pumps that are due, but `current`'s (its turn comes next).
  bool ServeDue(const Slot& current);
  // The running sale's steps in this turn of its pump.
  void StepSale(Slot& slot);
  void Poll(Slot& slot, line::Micros now);
  // Whether this poll of the pump asks for its status first.
  bool StatusWanted(Slot& slot, line::Micros now);
  bool ApplyPrices(Slot& slot, const PriceTable& table, line::Micros now);
  void OpenSale(Slot& slot, const AuthorizeRequest& request,
                std::shared_ptr<std::promise<AuthorizeResult>> answer);
  void StartSale(Slot& slot, Pending& job, line::Micros now);
  void RecoverSale(Slot& slot, Pending& job, line::Micros now);
  // Hands the sale's latest step to the journal's writer; the pump waits for it.
  void Store(Slot& slot, const sale::SaleRecord& record);
  // A sale that ends before its engine began: stored, told, and the pump freed.
  void EndUnbegun(Slot& slot, SaleView sale, const SaleProgress& progress);
  // Ends the pump's sales not begun and has its engine stop the one under
  // way; false when no sale of the engine's runs.
  bool StopSales(Slot& slot);
  // The pump closed or opened, in its view at once and in the journal by its
  // writer; `answer` (may be null) once stored.
  void SetClosed(Slot& slot, bool closed, bool byEmergency,
                 std::shared_ptr<std::promise<Result>> answer);
  // The pump's own state, asked afresh: stopped, still live, or silent.
  PumpStopped ConfirmStopped(const Slot& slot);
  // Withdraws an authorization nobody took up in time: the engine stops
  // the pump, confirms it and reads it out; the sale ends `expired`.
  void ExpireUnused(Slot& slot, line::Micros now);
  // Every sale of the pump not begun ends so; one being stored, once it is.
  // Recoveries wait on.
  void EndAllUnbegun(Slot& slot);
  void Finish(Slot& slot);
  // The line is ending: requests still waiting for a sale's end are refused,
  // those waiting for a pump's pause are done.
  void RefuseWaiting();
  void EndSales();
  // On a virtual clock the disk takes no time: the line waits for its
  // writes, so that the simulated pumps do not run ahead of the journal.
  void AwaitWrites();
  bool Writing() const;  // some pump's write is not done yet
  // Nothing to say to any pump: waits for the earliest of them, at most `until`.
  void Idle(line::Micros until);
  void Observe(Slot& slot, bool good, std::uint8_t code, line::Micros now);
  void Show(Slot& slot, std::optional<EventKind> kind);
  Slot* SlotOf(int address);
  const Slot* SlotOfPump(int pumpId) const;
  // A device that could not be opened: sleeps until its retry is due (or a
  // request or the stop comes); true when the line is to try it now.
  bool AwaitDevice();
  // The device is closed after a failure: its pumps show offline at once,
  // and the next try is set.
  void DeviceDown(line::Micros now);
  // The device opened again after failures.
  void DeviceOpen();
  // A serial device that is closed: the round stops at it.
  bool DeviceClosed() const { return serial_ != nullptr && !serial_->IsOpen(); }
  // A device closed after failures, whose retry the line waits for.
  bool AwaitingRetry() const { return DeviceClosed() && retry_.Failing(); }
  // After a round: a device closed in it goes down (true); one failing
  // before that is open again is back.
  bool DeviceAfterRound();
  line::Micros Now() const { return transport_->Now(); }
  static std::string Id(std::int64_t n) { return std::to_string(n); }
  void Publish(EventKind kind, decltype(Event::body) body) {
    cx_.events.Publish(kind, std::move(body));
  }

  LineContext cx_;
  LineConfig config_;
  std::uint8_t channel_;
  std::unique_ptr<sim::SimulatedLine> ownSim_;
  sim::SimulatedLine* sim_ = nullptr;
  std::vector<std::unique_ptr<sim::Customer>> customers_;
  std::unique_ptr<PacedLine> paced_;
  std::unique_ptr<line::SerialTransport> serial_;
  std::unique_ptr<line::ForcedSettings> transport_;
  std::vector<std::unique_ptr<Slot>> slots_;

  RequestQueue requests_;
  std::deque<LineRequest> taken_;  // the line's thread only
  std::mutex runMutex_;            // running_ against Ask and Call
  bool running_ = false;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> up_{false};
  line::Micros lastHealth_{0};
  bool statusAskedThisRound_ = false;
  bool wasUp_ = false;
  DeviceRetry retry_;
  Published<std::string> problem_;  // why the device cannot be used, in the system's words
};

// Words for a host status code: "idle", "authorized", "filling", ...
std::string HostCodeText(std::uint8_t code);

}  // namespace dartline::service
