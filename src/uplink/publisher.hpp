// Publishes an outbox in order, at most `window` messages in flight (handed
// to the connection, no PUBACK yet). After a reconnection it starts again
// from the first row the broker did not acknowledge, so a message may reach
// the broker twice but never not at all; receivers drop repeats by station
// and sequence number (or sale id).
// With receipts, a row the broker acknowledged stays in the outbox until
// head office's receipt covers it, and goes again while none comes (see
// AwaitingReceipts); after a restart every row still in the outbox goes
// again. Without, a row leaves on the broker's acknowledgement.
// Thread-safe: the connection's handlers call Connected/Disconnected/
// Acknowledged/Receipted from its thread, the journal calls Wake after a
// commit; the publisher's own thread does the database work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "uplink/awaiting_receipts.hpp"
#include "uplink/outbox.hpp"
#include "uplink/receipt.hpp"

namespace dartline::uplink {

struct PublisherOptions {
  std::size_t window = 100;
  // Rows wait for head office's receipt and go again after this while none
  // comes; unset, a row leaves the outbox on the broker's acknowledgement.
  std::optional<std::chrono::milliseconds> receiptTimeout;
  std::chrono::milliseconds maxReceiptWait = std::chrono::minutes(15);
};

class Publisher {
 public:
  // `send` hands a row to the connection and gives its message id, or
  // nullopt when there is no connection.
  using Send = std::function<std::optional<int>(const OutboxRow&)>;
  Publisher(OutboxStore& store, Send send, PublisherOptions options = {});
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  void Start();
  void Stop();

  void Connected();
  void Disconnected();
  void Acknowledged(int mid);
  void Receipted(std::vector<SeqRange> ranges);  // from a receipt already checked
  void Wake();                                   // rows were added

  // Connected, and every row queued before the last Wake was handed to the
  // broker and acknowledged by it (receipts aside).
  bool Settled() const;

  struct Stats {
    std::uint64_t published = 0;     // handed to the connection, repeats included
    std::uint64_t acknowledged = 0;  // by the broker
    std::uint64_t resent = 0;        // of those, again for want of a receipt
    std::uint64_t removed = 0;       // rows that left the outbox
    // How long a row waits for its receipt before it goes again: it grows
    // while whole rounds go unanswered (0 without receipts).
    std::chrono::milliseconds receiptWait{0};
  };
  Stats stats() const;

 private:
  void Run();
  void Settle(const std::vector<int>& mids);
  void Remove();
  void Resend();
  void Fill();
  bool Hand(const OutboxRow& row);  // to the connection; false when there is none

  OutboxStore& store_;
  Send send_;
  PublisherOptions options_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool dirty_ = true;
  bool connected_ = false;
  bool restart_ = false;
  bool settled_ = false;
  std::vector<int> acks_;
  std::vector<SeqRange> receipts_;
  Stats stats_;

  // Only the publisher's thread touches these.
  std::map<int, std::int64_t> inflight_;  // message id -> seq
  std::vector<std::int64_t> removable_;   // to leave the outbox
  std::vector<SeqRange> receipted_;       // receipts not yet applied to the outbox
  std::optional<AwaitingReceipts> awaiting_;
  std::int64_t cursor_ = 0;       // rows up to here were looked at on this connection
  std::int64_t highestSent_ = 0;  // no receipt can cover a row above it
  bool scannedAll_ = false;
  std::thread thread_;
};

}  // namespace dartline::uplink
