// One line of the station and the thread that runs it (see station.hpp).
#pragma once

#include <deque>
#include <limits>
#include <memory>
#include <optional>

#include "dartline/line/forced_settings.hpp"
#include "dartline/line/serial_transport.hpp"
#include "paced_line.hpp"
#include "station.hpp"

namespace dartline::service {

class Station::LineRunner final : public sale::SaleObserver {
 public:
  LineRunner(Station& station, const LineConfig& config);
  ~LineRunner() override;

  // On the constructing thread, before Start: the line's transport is bound
  // to the line service and the driver's channel set up.
  void Setup();
  void Start();
  // Asks the thread to end (it first ends the sales under way); Stop waits.
  void SignalStop();
  void Stop();

  // Any thread.
  void Post(Job job);
  bool Call(const std::function<void(sim::SimulatedLine*)>& f);
  LineView View() const;
  void RequestStop(int address);
  int Number() const noexcept { return config_.number; }

  bool OnStep(const sale::SaleRecord& record) override;
  bool OnSending(const sale::SaleRecord& record) override { return OnStep(record); }

 private:
  struct Slot {
    const PumpConfig* config = nullptr;
    std::uint8_t address = 0;
    std::uint8_t nozzles = 0;
    std::unique_ptr<sale::SaleEngine> engine;
    std::optional<SaleView> sale;  // the sale the engine runs
    SaleProgress progress;
    std::deque<Job> pending;  // sales to start or finish, in order
    PumpView view;
    std::vector<std::int64_t> taken;           // the prices the pump took last, by nozzle
    std::vector<std::string> takenReferences;  // ... and the changes they came from
    std::uint64_t pricesVersion = 0;           // the station's price version the pump has
    line::Micros pricesRetryAt{0};
    std::string pricesProblem;
    int silent = 0;
    line::Micros flowShownAt{std::numeric_limits<std::int64_t>::min() / 2};
    bool flowUnshown = false;    // figures moved since the last flow event
    bool recovering = false;     // the engine runs a recovery
    bool retryRecovery = false;  // ... which could not reach the pump
  };

  void Run();
  void Cycle();
  void TakeJobs();
  void Serve(Slot& slot, line::Micros now);
  // The running sale's steps in this turn of its pump.
  void StepSale(Slot& slot);
  void Poll(Slot& slot, line::Micros now);
  bool ApplyPrices(Slot& slot, line::Micros now);
  void StartSale(Slot& slot, Job& job, line::Micros now);
  void RecoverSale(Slot& slot, Job& job, line::Micros now);
  // Stores the engine's record as the sale's latest step; false when the
  // journal could not.
  bool Store(Slot& slot, const sale::SaleRecord& record);
  void Finish(Slot& slot);
  // Stops the sales under way and steps them to their end, within a bound.
  void EndSales();
  // One pump's turn; a fault of ours is logged, never ends the line.
  void ServeRound(Slot& slot);
  // What a poll showed of the pump (`good`: it answered), published when it changed.
  void Observe(Slot& slot, bool good, std::uint8_t code, line::Micros now);
  Slot* SlotOf(int address);
  line::Micros Now() const { return transport_->Now(); }

  Station& st_;
  LineConfig config_;
  std::uint8_t channel_;
  std::unique_ptr<sim::SimulatedLine> ownSim_;
  sim::SimulatedLine* sim_ = nullptr;
  std::vector<std::unique_ptr<sim::Customer>> customers_;
  std::unique_ptr<PacedLine> paced_;
  std::unique_ptr<line::SerialTransport> serial_;
  std::unique_ptr<line::ForcedSettings> transport_;
  std::vector<Slot> slots_;

  std::mutex jobsMutex_;
  std::deque<Job> jobs_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> up_{false};
  line::Micros lastHealth_{0};
  bool wasUp_ = false;
};

}  // namespace dartline::service
