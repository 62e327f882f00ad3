// A line whose serial device cannot be opened: it sleeps until the next try
// (see device_retry.hpp), its pumps show offline, and the line's view says
// why in the system's words.
#include "line_runner.hpp"

namespace dartline::service {

bool LineRunner::AwaitDevice() {
  const line::Micros wait = retry_.Due() - Now();
  if (wait.count() > 0) requests_.Wait(wait);  // a request or the stop wakes it
  TakeRequests();
  return !stop_ && Now() >= retry_.Due();
}

void LineRunner::DeviceDown(line::Micros now) {
  const line::Micros due = retry_.Failed(now);
  std::string problem = cx_.service.Problem(channel_);
  const bool changed = problem != *problem_.Load();
  if (changed) {
    cx_.log.Warn("line device cannot be used, trying again",
                 {{"line", Id(config_.number)}, {"device", config_.device}, {"error", problem}});
    problem_.Store(std::move(problem));
  }
  cx_.log.Debug("line device retry",
                {{"line", Id(config_.number)}, {"retry_ms", Id((due - now).count() / 1000)}});
  for (auto& slot : slots_) {
    // No device, no pump: offline now, not after the polls that would show it.
    slot->silent = std::max(slot->silent, cx_.options.offlineAfter - 1);
    Observe(*slot, false, kStatusUnknown, now);
  }
}

bool LineRunner::DeviceAfterRound() {
  if (DeviceClosed()) {
    DeviceDown(Now());
    return true;
  }
  if (serial_ != nullptr && retry_.Failing()) DeviceOpen();
  return false;
}

void LineRunner::DeviceOpen() {
  retry_.Opened();
  problem_.Store({});
  cx_.log.Info("line device open", {{"line", Id(config_.number)}, {"device", config_.device}});
}

}  // namespace dartline::service
