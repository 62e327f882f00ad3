/*
 * Ties the lifetimes of journal, station, POS server and optional uplink together. The constructor
 * opens the journal first because the uplink and the station are both built on it; Start then
 * brings up station, server and uplink in turn. Two flags record what is running, and Stop relies
 * on them to do its work once and to skip an uplink that was never started. Members are destroyed
 * in reverse order of declaration, so the journal outlives everything that refers to it.
 */
#include "serve/station_process.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <string>
#include <system_error>

#include "uplink/station_uplink.hpp"

namespace dartline::tools {

StationProcess::StationProcess(service::StationConfig config, StationProcessOptions options,
                               service::Log& log)
    : log_(log), options_(std::move(options)) {
  const std::filesystem::path& path = options_.journal;
  std::error_code ec;
  // Looked at before the journal is opened, since opening creates the file and would hide the
  // difference. The error_code overloads do not throw: a failed exists gives false, and a failed
  // file_size gives the largest value, not 0, so the file does not pass for empty.
  const bool existed = std::filesystem::exists(path, ec);
  const bool empty = existed && std::filesystem::file_size(path, ec) == 0;
  journal_.emplace(path);
  if (existed && !empty)
    log_.Info("journal open", {{"path", path.string()}});
  else
    log_.Warn(existed ? "the journal was empty: a new one is started"
                      : "no journal there: a new one is started",
              {{"path", path.string()}});
  if (options_.uplink) link_ = uplink::OpenStationUplink(*options_.uplink, *journal_, path, log_);
  service::StationOptions stationOptions;
  stationOptions.virtualTime = options_.virtualTime;
  station_.emplace(std::move(config), *journal_, log_, stationOptions);
}

StationProcess::~StationProcess() {
  Stop();
}

void StationProcess::Start() {
  station_->Start();
  // Set before the server is tried, because Stop returns at once without it and the catch below
  // could not shut the station down.
  stationRunning_ = true;
  http_.emplace(*station_, options_.http);
  try {
    http_->Start();
  } catch (const std::runtime_error&) {
    // Dropped first so that Stop, which calls http_->Stop() whenever there is a server, does not
    // stop one that never started.
    http_.reset();
    Stop();
    throw;
  }
  LogListening();
  if (link_) {
    link_->Start(*station_);
    linkRunning_ = true;
  }
}

void StationProcess::LogListening() const {
  const pos::ServerOptions& http = options_.http;
  const auto& access = http.access;
  // The port is asked of the running server, not taken from the options: with port 0 the options
  // do not tell which one was picked. This must therefore run after http_->Start().
  log_.Info(
      "http listening",
      {{"address", http.address},
       {"port", std::to_string(http_->Port())},
       {"token", access.token.empty() ? "none"
                 : access.tokenForAll ? "every call"
                                      : "changes"},
       {"hosts", access.hosts.empty() ? "none" : fmt::format("{}", fmt::join(access.hosts, ","))}});
  if (access.token.empty() && http.address != "127.0.0.1" && http.address != "::1") {
    log_.Warn(
        "http listens beyond this machine without a token: anyone who reaches it can authorize");
  }
}

void StationProcess::Stop() {
  // The flag is cleared before the work, so a later call, such as the destructor's, finds nothing
  // to do.
  if (!stationRunning_) return;
  stationRunning_ = false;
  if (http_) http_->Stop();
  // Comes before the drain below, so that what the station queues while shutting down still gets
  // its chance to go out.
  station_->Shutdown();
  // Also covers a process without an uplink, where link_ is null and must not be touched.
  if (!linkRunning_) return;
  linkRunning_ = false;
  // What the last sales queued goes out now if the broker is there; else at the next start.
  if (!link_->Drain(std::chrono::seconds(5)))
    log_.Warn("uplink: messages left for the next start",
              {{"queued", std::to_string(link_->Queued())}});
  else if (const auto awaiting = link_->Queued(); awaiting > 0)
    log_.Info(
        "uplink: messages the broker has that head office has not receipted yet go again"
        " at the next start",
        {{"queued", std::to_string(awaiting)}});
  link_->Stop();
}

}  // namespace dartline::tools
