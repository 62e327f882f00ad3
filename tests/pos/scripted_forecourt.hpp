// A forecourt whose answers the test sets, for what the HTTP side does on
// its own: limits, tokens, malformed requests and the event streams. It holds
// no rule of the service; whatever depends on one is tested on the real one.
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "service/forecourt.hpp"

namespace dartline::pos::testing {

class ScriptedForecourt : public service::Forecourt {
 public:
  ScriptedForecourt();

  std::vector<service::PumpView> Pumps() const override;
  std::optional<service::PumpView> Pump(int id) const override;
  service::AuthorizeResult Authorize(int pump, const service::AuthorizeRequest& request) override;
  service::Result StopPump(int pump) override;
  service::Result ClosePump(int pump, bool close) override;
  std::vector<service::PumpStopped> EmergencyStop() override;
  service::Result ReleaseEmergencyStop() override;
  service::Result HoldFilling(int pump, bool suspend) override;
  service::Result Reserve(int pump, const std::string& till,
                          std::chrono::seconds duration) override;
  service::Result ReleaseReservation(int pump, const std::string& till) override;
  service::TotalsResult Totals(int pump) override;
  std::vector<service::SaleView> Sales(service::SaleId after, std::size_t limit) const override;
  std::optional<service::SaleView> Sale(service::SaleId id) const override;
  using service::Forecourt::CloseSale;
  service::Result CloseSale(service::SaleId id, const service::SaleClosing& by) override;
  service::Result LockSale(service::SaleId id, const std::string& till, bool lock) override;
  std::vector<service::SaleView> SalesChangedAfter(std::int64_t revision,
                                                   std::size_t limit) const override;
  std::vector<service::GradeView> Grades() const override;
  service::PriceChangeResult ChangePrices(const service::PriceChange& change) override;
  std::vector<service::LineView> Lines() const override;
  std::uint64_t Subscribe(Listener listener, std::uint64_t afterSeq) override;
  void Unsubscribe(std::uint64_t token) override;
  std::uint64_t LastSeq() const override;

  // Publishes an event to every listener, on the caller's thread, as a
  // line thread would.
  void Emit(
      service::EventKind kind,
      std::variant<service::PumpView, service::SaleView, service::GradeView, service::LineView>
          body);
  // The next call that can be refused is refused so.
  void RefuseNext(service::Refusal refusal) { refusal_ = refusal; }

  mutable std::mutex mutex;
  std::vector<service::PumpView> pumps;
  std::vector<service::SaleView> sales;
  std::vector<service::GradeView> grades;
  std::vector<service::LineView> lines;
  std::vector<service::AuthorizeRequest> authorizations;  // as received
  std::vector<int> stops;                                 // the pumps asked to stop
  std::vector<std::pair<std::string, std::int64_t>> prices;

 private:
  template <class R>
  bool Refused(R& result);

  service::Refusal refusal_ = service::Refusal::None;
  std::uint64_t seq_ = 0;
  std::uint64_t nextToken_ = 1;
  std::vector<service::Event> events_;
  std::map<std::uint64_t, Listener> listeners_;
};

}  // namespace dartline::pos::testing
