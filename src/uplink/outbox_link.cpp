/*
 * Joins the stored outbox, the publishing thread and the broker connection. Rows go from the store
 * through the publisher to the client; connection changes, acknowledgements and receipts come back
 * from the client's handlers to the publisher. Other incoming messages pass to the caller's
 * handler. Both threads call into members of this object, so they have to be stopped before it is
 * destroyed.
 */
#include "outbox_link.hpp"

#include <thread>

#include "receipt.hpp"
#include "topics.hpp"

namespace dartline::uplink {

// The publisher's send function uses client_, which is constructed after it. It is called on the
// publisher's thread, which does not run before Start.
OutboxLink::OutboxLink(const std::string& journal, OutboxLinkSettings settings, Handlers handlers)
    : settings_(std::move(settings)),
      handlers_(std::move(handlers)),
      store_(journal),
      publisher_(store_,
                 [this](const OutboxRow& row) { return client_.Publish(row.topic, row.payload); },
                 {.receiptTimeout = settings_.receiptTimeout}),
      client_(settings_.broker, {.connected =
                                     [this] {
                                       if (handlers_.connected) handlers_.connected();
                                       publisher_.Connected();
                                     },
                                 .disconnected =
                                     [this](const std::string& reason, bool refused) {
                                       // Told first, so that no round begun while the caller's
                                       // handler runs tries to send.
                                       publisher_.Disconnected();
                                       if (handlers_.disconnected)
                                         handlers_.disconnected(reason, refused);
                                     },
                                 .acknowledged = [this](int mid) { publisher_.Acknowledged(mid); },
                                 .received = [this](const Message& m) { OnMessage(m); }}) {
  if (settings_.receiptTimeout) client_.AddSubscription(StationTopic(settings_.station, kReceipts));
}

OutboxLink::~OutboxLink() {
  Stop();
}

void OutboxLink::Subscribe(std::string pattern) {
  client_.AddSubscription(std::move(pattern));
}

void OutboxLink::Start() {
  publisher_.Start();
  client_.Start();
}

// The client's thread ends first, so no handler calls the publisher afterwards. Acknowledgements
// not yet worked through leave their rows in the outbox, to be sent again.
void OutboxLink::Stop() {
  client_.Stop();
  publisher_.Stop();
}

bool OutboxLink::Drain(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  publisher_.Wake();   // the last rows were committed before this
  client_.RetryNow();  // a broker just back is not left waiting for the next attempt
  for (;;) {
    // An empty outbox counts as drained even without a connection. The test comes before the
    // deadline, so a zero limit still checks once.
    if (publisher_.Settled() || store_.Count() == 0) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void OutboxLink::OnMessage(const Message& message) {
  const auto topic = SplitTopic(message.topic);
  if (!topic || topic->kind != kReceipts) {
    if (handlers_.received) handlers_.received(message);
    return;
  }
  auto check = ReadReceipt(message.topic, message.payload, settings_.station);
  if (!check.receipt) {
    if (handlers_.refusedReceipt) handlers_.refusedReceipt(message.topic, check.error);
    return;
  }
  publisher_.Receipted(std::move(check.receipt->seqs));
}

}  // namespace dartline::uplink
