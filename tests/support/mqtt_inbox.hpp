// A test's own MQTT client: a subscriber that keeps what it receives.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "mqtt_client.hpp"
#include "support/process.hpp"

namespace dartline::uplink::testing {

class Inbox {
 public:
  Inbox(BrokerSettings settings, const std::vector<std::string>& patterns);
  ~Inbox() { client.Stop(); }
  std::vector<Message> messages() const;
  std::size_t size() const;
  bool WaitForSize(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  bool WaitConnected(std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  MqttClient client;

 private:
  mutable std::mutex mutex_;
  std::vector<Message> messages_;
};

// Settings for the broker on `port` under client id `id`.
BrokerSettings Local(int port, std::string id);

}  // namespace dartline::uplink::testing
