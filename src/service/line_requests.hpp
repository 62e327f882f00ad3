// What other threads ask of a line, and what the journal's writer tells it:
// typed requests in one queue that the line's thread takes between pumps.
//
// Threads: Push from any thread; Take and Wait from the line's thread only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "service/forecourt.hpp"
#include "service/journal.hpp"

namespace dartline::sim {
class SimulatedLine;
}

namespace dartline::service {

// A sale for the pump (Authorize); answered once it is stored, or refused.
struct StartRequest {
  int address = 0;
  AuthorizeRequest request;
  std::shared_ptr<std::promise<AuthorizeResult>> answer;
};
// An unfinished sale of an earlier run to finish.
struct RecoverRequest {
  SaleView sale;
  SaleProgress progress;
};
struct StopRequest {
  int address = 0;
};
// Closes a pump to new sales or opens it; answered once the journal has it.
// An emergency stop's release opens only the pumps the stop closed.
struct CloseRequest {
  int address = 0;
  bool close = false;
  std::shared_ptr<std::promise<Result>> answer;
};
// Every pump of the line: its stop before anything else is sent on the line,
// then closed, then confirmed by the pump's own state.
struct EmergencyStopRequest {
  std::shared_ptr<std::promise<std::vector<PumpStopped>>> answer;
};
struct ReleaseRequest {
  std::shared_ptr<std::promise<void>> answer;
};
// Suspends or resumes the pump's filling; answered once the pump's own
// state confirms it, or says it did not take it.
struct HoldRequest {
  int address = 0;
  bool suspend = false;
  std::shared_ptr<std::promise<Result>> answer;
};
// Reserves the pump for a till for `duration` (0: gives the reservation
// up); answered once stored.
struct ReserveRequest {
  int address = 0;
  std::string till;
  std::chrono::seconds duration{0};
  std::shared_ptr<std::promise<Result>> answer;
};
// Reads the pump's totalizers, every nozzle's volume and amount.
struct TotalsRequest {
  int address = 0;
  std::shared_ptr<std::promise<TotalsResult>> answer;
};
// A sale of the pump closed by the POS: it no longer holds the pump completed.
struct PaidRequest {
  int address = 0;
  SaleId sale = 0;
};
// Runs on the line's thread, between two pumps.
struct CallRequest {
  const std::function<void(sim::SimulatedLine*)>* call = nullptr;
  std::promise<void>* done = nullptr;
};
// The journal's writer: a write handed over for the pump has ended.
struct WriteDone {
  int address = 0;
  bool stored = false;
  std::string what;                // when not stored: what could not be
  std::optional<SaleView> opened;  // a new sale stored (not for a repeated key)
  // A new sale's request: answered by the line once the pump shows the sale.
  std::shared_ptr<std::promise<AuthorizeResult>> answer;
  AuthorizeResult result;
};

using LineRequest = std::variant<StartRequest, RecoverRequest, StopRequest, CloseRequest,
                                 EmergencyStopRequest, ReleaseRequest, HoldRequest, ReserveRequest,
                                 TotalsRequest, PaidRequest, CallRequest, WriteDone>;

class RequestQueue {
 public:
  void Push(LineRequest request) {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
    }
    wake_.notify_one();
  }
  // Everything queued so far, oldest first.
  void Take(std::deque<LineRequest>& into) {
    std::lock_guard lock(mutex_);
    into.swap(requests_);
  }
  // Until a request comes or `within` has passed (real time).
  void Wait(std::chrono::microseconds within) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, within, [this] { return !requests_.empty(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<LineRequest> requests_;
};

}  // namespace dartline::service
