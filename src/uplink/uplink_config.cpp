/*
 * Turns the [uplink] table of a station file into a checked UplinkConfig, or into nothing when the
 * table is absent. Loading from disk only reads the text and hands it to the parser, so both
 * entries apply the same rules. Values are read first and then checked against each other, with
 * failures pointing at the offending key where there is one.
 */
#include "uplink_config.hpp"

#include <utility>

#include <fmt/format.h>

#include "broker_address.hpp"
#include "config/reader.hpp"
#include "topics.hpp"

namespace dartline::uplink {
namespace {

UplinkConfig ReadUplink(const config::Reader& r, const toml::table& t) {
  r.OnlyKeys(t,
             {"broker", "station", "client_id", "username", "password_file", "ca_file", "cert_file",
              "key_file", "pump_state_ms", "receipts", "receipt_timeout_ms"},
             "[uplink]");
  UplinkConfig u;
  u.sourceLine = static_cast<int>(t.source().begin.line);
  u.station = r.String(t, "station", true);
  if (!ValidStationId(u.station))
    r.Fail(*t.get("station"), "'station' must be 1..32 of A-Z a-z 0-9 _ - (and not \"chain\")");
  u.clientId = r.String(t, "client_id", false);
  // An empty client_id counts as absent. Station "s12" then gets "dartline-s12".
  if (u.clientId.empty()) u.clientId = "dartline-" + u.station;
  const std::string broker = r.String(t, "broker", true);
  u.username = r.String(t, "username", false);
  for (auto [key, path] : {std::pair{"password_file", &u.passwordFile},
                           {"ca_file", &u.caFile},
                           {"cert_file", &u.certFile},
                           {"key_file", &u.keyFile}}) {
    *path = r.String(t, key, false);
    // A non-empty path proves the key is present, so t.get(key) can be dereferenced. Relative
    // paths resolve against the process's working directory.
    if (!path->empty() && !std::filesystem::is_regular_file(*path))
      r.Fail(*t.get(key), fmt::format("'{}': no file {}", key, path->string()));
  }
  if (!u.passwordFile.empty() && u.username.empty())
    r.Fail(*t.get("password_file"), "a password needs 'username'");
  if (u.certFile.empty() != u.keyFile.empty()) r.Fail(t, "'cert_file' and 'key_file' go together");
  // Certificate and key are known to be both set or both empty here, so testing one covers the
  // pair.
  if (!u.certFile.empty() && u.caFile.empty())
    r.Fail(t, "a client certificate needs TLS: give 'ca_file'");
  // The CA file must be read before this, as it picks the default port: 8883 with one, 1883
  // without.
  const auto address = ParseBrokerAddress(broker, u.caFile.empty() ? 1883 : 8883);
  if (!address) r.Fail(*t.get("broker"), "'broker' must be HOST or HOST:PORT (port 1..65535)");
  u.host = address->host;
  u.port = address->port;
  u.pumpStates = std::chrono::milliseconds(r.Int(t, "pump_state_ms", 1000, 0, 3'600'000));
  u.receipts = r.Bool(t, "receipts", true);
  u.receiptTimeout =
      std::chrono::milliseconds(r.Int(t, "receipt_timeout_ms", 30'000, 100, 3'600'000));
  // Tests for the key itself, because receiptTimeout holds 30000 ms even when the file gives none.
  if (!u.receipts && t.get("receipt_timeout_ms"))
    r.Fail(*t.get("receipt_timeout_ms"), "'receipt_timeout_ms' needs 'receipts = true'");
  return u;
}

}  // namespace

// The table pointer points into root, so root must stay alive until ReadUplink has copied the
// values out.
std::optional<UplinkConfig> ParseUplinkConfig(std::string_view text, const std::string& fileName) {
  const config::Reader r(fileName);
  const toml::table root = config::ParseTable(text, fileName);
  const toml::table* t = r.Table(root, "uplink");
  if (!t) return std::nullopt;
  return ReadUplink(r, *t);
}

std::optional<UplinkConfig> LoadUplinkConfig(const std::filesystem::path& file) {
  return ParseUplinkConfig(config::ReadText(file), file.string());
}

}  // namespace dartline::uplink
