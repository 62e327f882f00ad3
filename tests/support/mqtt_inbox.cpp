/*
 * Collects the messages an MQTT client receives so that tests can wait for them and inspect them.
 * The received callback appends under mutex_, and the readers take the same lock, handing out a
 * copy or a count; the waits poll size() or the client until a limit passes.
 */
#include "support/mqtt_inbox.hpp"

namespace dartline::uplink::testing {

using support::WaitFor;

BrokerSettings Local(int port, std::string id) {
  BrokerSettings s;
  s.port = port;
  s.clientId = std::move(id);
  s.reconnectMaxSeconds = 1;  // the tests restart brokers; come back quickly
  return s;
}

Inbox::Inbox(BrokerSettings settings, const std::vector<std::string>& patterns)
    : client(std::move(settings), {.connected = nullptr,
                                   .disconnected = nullptr,
                                   .acknowledged = nullptr,
                                   .received = [this](const Message& m) {
                                     std::lock_guard lock(mutex_);
                                     messages_.push_back(m);
                                   }}) {
  // The patterns are registered before Start, so they are known when the client begins to connect.
  for (const auto& p : patterns) client.AddSubscription(p);
  client.Start();
}

std::vector<Message> Inbox::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::size_t Inbox::size() const {
  std::lock_guard lock(mutex_);
  return messages_.size();
}

bool Inbox::WaitForSize(std::size_t n, std::chrono::milliseconds limit) const {
  // More than n messages also satisfy the wait.
  return WaitFor([&] { return size() >= n; }, limit);
}

bool Inbox::WaitConnected(std::chrono::milliseconds limit) const {
  return WaitFor([&] { return client.Subscribed(); }, limit);
}

}  // namespace dartline::uplink::testing
