// The fixture of the POS tests on the real service: the two-pump station of
// simulated pumps on the virtual clock, its journal in a real SQLite file in
// a folder of the test, and the POS interface on a free loopback port.
// A suite chooses the station's configuration and each pump's customer.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "dartline/sim/customer.hpp"
#include "dartline/sim/pump.hpp"
#include "pos/server.hpp"
#include "service/journal.hpp"
#include "service/log.hpp"
#include "service/station.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "support/two_pump_station.hpp"

namespace dartline::pos::testing {

using Key = std::map<std::string, std::string>;  // a request's headers

class StationOverHttp : public ::testing::Test {
 protected:
  explicit StationOverHttp(std::string what) : what_(std::move(what)) {}

  virtual service::StationConfig Config() { return support::TwoPumps(); }
  virtual std::unique_ptr<sim::Customer> CustomerOf(sim::SimulatedPump& pump,
                                                    const service::PumpConfig& config) = 0;

  void SetUp() override {
    dir_ = support::FreshTestDir(what_);
    Start();
  }
  void TearDown() override {
    Stop();
    journal_.reset();
    std::filesystem::remove_all(dir_);
  }
  // The station and its server on the journal in dir_, opened if it is not.
  void Start() {
    if (!journal_) journal_.emplace(dir_ / "journal.db");
    service::StationOptions options = options_;
    options.virtualTime = true;
    options.customer = [this](sim::SimulatedPump& pump, const service::PumpConfig& config) {
      return CustomerOf(pump, config);
    };
    station_ = std::make_unique<service::Station>(Config(), *journal_, log_, options);
    station_->Start();
    ServerOptions http;
    http.port = 0;
    // On the virtual clock the pumps flow far faster than a client on a busy
    // machine reads; these tests read every event, so none may close them.
    http.limits.maxQueuedMessages = 1'000'000;
    server_ = std::make_unique<Server>(*station_, http);
    server_->Start();
  }
  void Stop() {
    server_.reset();
    station_.reset();
  }
  // The service stopped and started again on its journal, opened afresh as
  // by a new process.
  void Restart() {
    Stop();
    journal_.reset();
    Start();
  }
  std::uint16_t Port() const { return server_->Port(); }

  // What a suite sets of the station's options before each start.
  service::StationOptions options_;

  // Reads the stream until `done` holds for a message; false when it ends
  // first or 20000 messages pass.
  static bool Until(EventClient& events, const std::function<bool(const nlohmann::json&)>& done) {
    for (int i = 0; i < 20000; ++i) {
      const auto message = events.Next();
      if (!message) return false;
      if (done(*message)) return true;
    }
    return false;
  }
  // Each pump a message shows: all of a snapshot's, or the one of a pump event.
  static void EachPump(const nlohmann::json& m,
                       const std::function<void(const nlohmann::json& pump)>& take) {
    if (m["type"] == "snapshot") {
      for (const auto& pump : m["data"]["pumps"]) take(pump);
    } else if (m["type"] == "pump") {
      take(m["data"]);
    }
  }
  // Reads the stream until pumps 11 and 12 have each been seen as `ready`
  // wants them, from the snapshot on.
  static void AwaitBoth(EventClient& events,
                        const std::function<bool(const nlohmann::json& pump)>& ready) {
    bool a = false, b = false;
    ASSERT_TRUE(Until(events, [&](const nlohmann::json& m) {
      EachPump(m, [&](const nlohmann::json& pump) {
        a = a || (pump["id"] == 11 && ready(pump));
        b = b || (pump["id"] == 12 && ready(pump));
      });
      return a && b;
    }));
  }
  // The sale has its outcome and its pump is free again: its figures are
  // final (an outcome comes before the readout's figures).
  static std::function<bool(const nlohmann::json&)> SaleEnded(std::int64_t id, int pump) {
    auto ended = std::make_shared<bool>(false);
    return [=](const nlohmann::json& m) {
      if (m["type"] == "sale" && m["data"]["id"] == id && m["data"]["outcome"] != "") *ended = true;
      return *ended && m["type"] == "pump" && m["data"]["id"] == pump &&
             m["data"]["sale"].is_null();
    };
  }

  std::filesystem::path dir_;
  std::optional<service::Journal> journal_;
  service::Log log_{service::LogLevel::Warning, stderr};
  std::unique_ptr<service::Station> station_;
  std::unique_ptr<Server> server_;

 private:
  std::string what_;
};

}  // namespace dartline::pos::testing
