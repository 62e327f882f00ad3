/*
 * Runs one MQTT connection on its own thread, over the mosquitto library. Patterns are added
 * first, then Start launches Run, which connects, drives the library's loop and waits before
 * trying again. The library's callbacks come back through static functions that find the object by
 * its user pointer and call the handlers. Publish and RetryNow may be called from other threads;
 * `mutex_` guards the error details and goes with the wake-up, and Stop ends the thread before the
 * client is destroyed.
 */
#include "mqtt_client.hpp"

#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <stdexcept>

namespace dartline::uplink {
namespace {

void InitLibraryOnce() {
  // A static local is initialized once even when threads race. The result is kept, so after a
  // failed start each later call throws as well.
  static const int rc = mosquitto_lib_init();
  if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error("MQTT library: cannot start");
}

void Check(int rc, const char* what) {
  if (rc != MOSQ_ERR_SUCCESS)
    throw std::runtime_error(std::string("MQTT ") + what + ": " + mosquitto_strerror(rc));
}

}  // namespace

std::string ReadPasswordFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string password;
  // An empty file throws too, since there is no line to get; a file with a blank first line gives
  // an empty password.
  if (!in || !std::getline(in, password)) throw std::runtime_error("cannot read " + path);
  // Binary mode keeps the carriage return of a CRLF line ending, which would otherwise become part
  // of the password.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return password;
}

// Names the user but leaves the password out, so the text can be shown.
std::string Describe(const BrokerSettings& s) {
  std::string text = s.host + ":" + std::to_string(s.port) + " as " + s.clientId;
  if (!s.caFile.empty()) text += ", TLS";
  if (!s.certFile.empty()) text += ", client certificate";
  if (!s.username.empty()) text += ", user " + s.username;
  return text;
}

MqttClient::MqttClient(BrokerSettings settings, Handlers handlers)
    : settings_(std::move(settings)), handlers_(std::move(handlers)) {
  if (settings_.clientId.empty())
    throw std::invalid_argument("MQTT: a persistent session needs a client id");
  InitLibraryOnce();
  // The broker keeps subscriptions and undelivered messages under this client id between
  // connections. `this` comes back as `self` in the callbacks.
  mosq_ = mosquitto_new(settings_.clientId.c_str(), /*clean_session=*/false, this);
  if (!mosq_) throw std::runtime_error("MQTT: cannot create a client");
  try {
    Configure();
  } catch (...) {
    // The destructor does not run when a constructor throws, so the client has to be freed here.
    mosquitto_destroy(mosq_);
    throw;
  }
}

void MqttClient::Configure() {
  // Tells the library that other threads call it while Run drives the loop, as Publish does.
  Check(mosquitto_threaded_set(mosq_, true), "threads");
  Check(mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311), "protocol");
  if (!settings_.username.empty())
    Check(mosquitto_username_pw_set(
              mosq_, settings_.username.c_str(),
              settings_.password.empty() ? nullptr : settings_.password.c_str()),
          "credentials");
  if (!settings_.caFile.empty()) {
    // Null for both means TLS without a client certificate: only the broker proves who it is.
    const char* cert = settings_.certFile.empty() ? nullptr : settings_.certFile.c_str();
    const char* key = settings_.keyFile.empty() ? nullptr : settings_.keyFile.c_str();
    const int rc = mosquitto_tls_set(mosq_, settings_.caFile.c_str(), nullptr, cert, key, nullptr);
    if (rc != MOSQ_ERR_SUCCESS)
      throw std::runtime_error("MQTT TLS files (" + settings_.caFile +
                               "): " + mosquitto_strerror(rc));
  } else if (!settings_.certFile.empty()) {
    throw std::invalid_argument("MQTT: a client certificate needs TLS, that is a CA file");
  }
  mosquitto_connect_callback_set(mosq_, &MqttClient::OnConnect);
  mosquitto_disconnect_callback_set(mosq_, &MqttClient::OnDisconnect);
  mosquitto_publish_callback_set(mosq_, &MqttClient::OnPublish);
  mosquitto_message_callback_set(mosq_, &MqttClient::OnMessage);
  mosquitto_subscribe_callback_set(mosq_, &MqttClient::OnSubscribe);
  mosquitto_log_callback_set(mosq_, &MqttClient::OnLog);
}

MqttClient::~MqttClient() {
  Stop();
  mosquitto_destroy(mosq_);
}

// Patterns go out at the next connect. OnConnect walks the list on the network thread without a
// lock, so add them before Start.
void MqttClient::AddSubscription(std::string pattern) {
  subscriptions_.push_back(std::move(pattern));
}

void MqttClient::Start() {
  // A second Start while the thread exists changes nothing.
  if (thread_.joinable()) return;
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
}

void MqttClient::Stop() {
  {
    // Without the lock the flag could change between the waiter's test and its sleep, and the
    // wake-up would be missed. The disconnected handler must not call Stop, because it runs on the
    // thread joined here.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::optional<int> MqttClient::Publish(const std::string& topic, const std::string& payload,
                                       int qos, bool retain) {
  if (!connected_) return std::nullopt;
  int mid = 0;
  const int rc = mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), qos, retain);
  if (rc != MOSQ_ERR_SUCCESS) return std::nullopt;
  // The same id reaches the acknowledged handler later, possibly before the caller has stored it.
  return mid;
}

void MqttClient::RetryNow() {
  {
    std::lock_guard lock(mutex_);
    // The flag stays set until the next wait uses it up, so a call made outside a wait skips the
    // following one.
    retryNow_ = true;
  }
  wake_.notify_all();
}

void MqttClient::WaitBeforeRetry(int seconds) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, std::chrono::seconds(seconds), [this] { return stop_ || retryNow_; });
  retryNow_ = false;
}

void MqttClient::Run() {
  int delay = 1;
  while (!stop_) {
    {
      std::lock_guard lock(mutex_);
      // Cleared for each attempt, so a reason from the last one is not reported again.
      lastError_.clear();
      refusal_ = 0;
    }
    // A successful return only means the connection is under way; the broker's verdict arrives in
    // OnConnect during the loop.
    int rc = mosquitto_connect(mosq_, settings_.host.c_str(), settings_.port,
                               settings_.keepAliveSeconds);
    while (rc == MOSQ_ERR_SUCCESS && !stop_) rc = mosquitto_loop(mosq_, 100, 1);
    const bool wasUp = connected_.exchange(false);
    if (stop_) {
      if (wasUp) {
        mosquitto_disconnect(mosq_);
        // One more turn of the loop lets the library send the goodbye.
        mosquitto_loop(mosq_, 100, 1);
      }
      break;
    }
    std::string reason;
    bool refused = false;
    {
      std::lock_guard lock(mutex_);
      refused = refusal_ != 0;
      // The broker's own refusal comes first, then the library's last logged error, then the
      // general text for `rc`.
      reason = refused               ? mosquitto_connack_string(refusal_)
               : !lastError_.empty() ? lastError_
                                     : mosquitto_strerror(rc);
    }
    // Called without the lock, so the handler may call RetryNow. It also hears of attempts that
    // never connected.
    if (handlers_.disconnected) handlers_.disconnected(reason, refused);
    if (wasUp) delay = 1;
    WaitBeforeRetry(delay);
    // With a maximum of 10 s, repeated failures wait 1, 2, 4, 8 and then 10 s. A maximum below 1
    // counts as 1, so the loop does not spin.
    delay = std::min(delay * 2, std::max(1, settings_.reconnectMaxSeconds));
  }
}

void MqttClient::OnConnect(mosquitto* m, void* self, int rc) {
  auto* c = static_cast<MqttClient*>(self);
  if (rc != 0) {
    std::lock_guard lock(c->mutex_);
    // Kept for Run, which reports it once the loop has ended.
    c->refusal_ = rc;
    return;
  }
  // The broker may have lost the session (no persistence): subscribe again.
  c->subscribed_ = 0;
  for (const auto& pattern : c->subscriptions_) mosquitto_subscribe(m, nullptr, pattern.c_str(), 1);
  // Set after the subscribe calls, so Publish is refused until they have been made.
  c->connected_ = true;
  if (c->handlers_.connected) c->handlers_.connected();
}

void MqttClient::OnDisconnect(mosquitto*, void* self, int) {
  static_cast<MqttClient*>(self)->connected_ = false;
}

// For QoS 1 the library calls this when the broker has confirmed the message, for QoS 0 once it is
// sent.
void MqttClient::OnPublish(mosquitto*, void* self, int mid) {
  auto* c = static_cast<MqttClient*>(self);
  if (c->handlers_.acknowledged) c->handlers_.acknowledged(mid);
}

void MqttClient::OnSubscribe(mosquitto*, void* self, int, int, const int*) {
  ++static_cast<MqttClient*>(self)->subscribed_;
}

void MqttClient::OnMessage(mosquitto*, void* self, const mosquitto_message* m) {
  auto* c = static_cast<MqttClient*>(self);
  if (!c->handlers_.received || !m->topic) return;
  // Topic and payload are copied because the library frees its message after the callback.
  Message message{m->topic, {}};
  if (m->payload && m->payloadlen > 0)
    message.payload.assign(static_cast<const char*>(m->payload),
                           static_cast<std::size_t>(m->payloadlen));
  c->handlers_.received(message);
}

void MqttClient::OnLog(mosquitto*, void* self, int level, const char* text) {
  // Only error texts are kept, and a later one replaces an earlier one.
  if (level != MOSQ_LOG_ERR || !text) return;
  auto* c = static_cast<MqttClient*>(self);
  std::lock_guard lock(c->mutex_);
  c->lastError_ = text;
}

}  // namespace dartline::uplink
