// Publishes an outbox in order and removes each row only when the broker
// acknowledged it (PUBACK, QoS 1). At most `window` messages are in flight.
// After a reconnection it starts again from the first row not acknowledged,
// so a message may reach the broker twice but never not at all; receivers
// drop repeats by station and sequence number (or sale id).
// Thread-safe: the connection's handlers call Connected/Disconnected/
// Acknowledged from its thread, the journal calls Wake after a commit; the
// publisher's own thread does the database work.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "outbox.hpp"

namespace dartline::uplink {

class Publisher {
 public:
  // `send` hands a row to the connection and gives its message id, or
  // nullopt when there is no connection.
  using Send = std::function<std::optional<int>(const OutboxRow&)>;
  Publisher(OutboxStore& store, Send send, std::size_t window = 100);
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  void Start();
  void Stop();

  void Connected();
  void Disconnected();
  void Acknowledged(int mid);
  void Wake();  // rows were added

  struct Stats {
    std::uint64_t published = 0;     // handed to the connection, repeats included
    std::uint64_t acknowledged = 0;  // rows removed
  };
  Stats stats() const;

 private:
  void Run();
  void Settle(std::vector<int>& mids);
  void Fill();

  OutboxStore& store_;
  Send send_;
  std::size_t window_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool dirty_ = true;
  bool connected_ = false;
  bool restart_ = false;
  std::vector<int> acks_;
  Stats stats_;

  // Only the publisher's thread touches these.
  std::map<int, std::int64_t> inflight_;    // message id -> seq
  std::vector<std::int64_t> acknowledged_;  // acknowledged, not yet removed
  std::int64_t lastQueued_ = 0;
  std::thread thread_;
};

}  // namespace dartline::uplink
