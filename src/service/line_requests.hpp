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

#include "forecourt.hpp"
#include "journal.hpp"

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

using LineRequest = std::variant<StartRequest, RecoverRequest, StopRequest, CallRequest, WriteDone>;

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
