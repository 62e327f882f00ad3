#include "config.hpp"

#include "uplink/broker_address.hpp"
#include "uplink/topics.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <set>
#include <string_view>

#include <fmt/format.h>
#include <toml++/toml.h>

namespace dartline::service {
namespace {

constexpr int kMaxNozzlesPerPump = 6;        // the driver keeps prices for nozzles 1..6
constexpr std::int64_t kMaxPrice = 999'999;  // six digits on the wire

class Reader {
 public:
  explicit Reader(std::string file) : file_(std::move(file)) {}

  [[noreturn]] void Fail(const toml::node& at, const std::string& reason) const {
    throw ConfigError(file_, static_cast<int>(at.source().begin.line), reason);
  }
  [[noreturn]] void Fail(int line, const std::string& reason) const {
    throw ConfigError(file_, line, reason);
  }

  void OnlyKeys(const toml::table& t, std::initializer_list<std::string_view> known,
                const std::string& where) const {
    for (const auto& [key, value] : t) {
      bool ok = false;
      for (auto k : known) ok = ok || key.str() == k;
      if (!ok) Fail(value, fmt::format("unknown key '{}' in {}", key.str(), where));
    }
  }

  std::int64_t Int(const toml::table& t, std::string_view key, std::int64_t fallback,
                   std::int64_t low, std::int64_t high, bool required = false) const {
    const toml::node* n = t.get(key);
    if (!n) {
      if (required) Fail(t, fmt::format("'{}' is missing", key));
      return fallback;
    }
    const auto v = n->value_exact<std::int64_t>();
    if (!v) Fail(*n, fmt::format("'{}' must be a whole number", key));
    if (*v < low || *v > high)
      Fail(*n, fmt::format("'{}' must be {}..{}, not {}", key, low, high, *v));
    return *v;
  }

  std::string String(const toml::table& t, std::string_view key, bool required) const {
    const toml::node* n = t.get(key);
    if (!n) {
      if (required) Fail(t, fmt::format("'{}' is missing", key));
      return {};
    }
    const auto v = n->value_exact<std::string>();
    if (!v) Fail(*n, fmt::format("'{}' must be a string", key));
    return *v;
  }

  bool Bool(const toml::table& t, std::string_view key, bool fallback) const {
    const toml::node* n = t.get(key);
    if (!n) return fallback;
    const auto v = n->value_exact<bool>();
    if (!v) Fail(*n, fmt::format("'{}' must be true or false", key));
    return *v;
  }

  // A price of at most two decimals, above zero and within the wire's six digits.
  std::int64_t Price(const toml::table& t) const {
    const toml::node* n = t.get("price");
    if (!n) Fail(t, "'price' is missing");
    double value = 0;
    if (auto i = n->value_exact<std::int64_t>()) {
      value = static_cast<double>(*i);
    } else if (auto d = n->value_exact<double>()) {
      value = *d;
    } else {
      Fail(*n, "'price' must be a number");
    }
    const double hundredths = value * 100.0;
    const double rounded = std::round(hundredths);
    if (!std::isfinite(value) || std::fabs(hundredths - rounded) > 1e-6)
      Fail(*n, "'price' must have at most two decimals");
    if (rounded < 1 || rounded > static_cast<double>(kMaxPrice))
      Fail(*n, "'price' must be 0.01..9999.99");
    return static_cast<std::int64_t>(rounded);
  }

  const toml::array* Tables(const toml::table& root, std::string_view key) const {
    const toml::node* n = root.get(key);
    if (!n) return nullptr;
    const toml::array* a = n->as_array();
    if (!a || !a->is_array_of_tables()) Fail(*n, fmt::format("'{0}' must be written [[{0}]]", key));
    return a;
  }

 private:
  std::string file_;
};

line::Parity ParityOf(const Reader& r, const toml::table& t) {
  const std::string p = r.String(t, "parity", false);
  if (p.empty() || p == "odd") return line::Parity::Odd;
  if (p == "even") return line::Parity::Even;
  if (p == "none") return line::Parity::None;
  r.Fail(*t.get("parity"), "'parity' must be \"odd\", \"even\" or \"none\"");
}

LineConfig ReadLine(const Reader& r, const toml::table& t) {
  r.OnlyKeys(t,
             {"number", "device", "simulated", "baud", "parity", "stop_bits", "retries",
              "response_ms", "gap_ms", "echo", "rs485", "customers"},
             "[[line]]");
  LineConfig c;
  c.sourceLine = static_cast<int>(t.source().begin.line);
  c.number = static_cast<int>(r.Int(t, "number", 0, 1, 32, true));
  c.device = r.String(t, "device", false);
  const bool simulated = r.Bool(t, "simulated", false);
  if (simulated == !c.device.empty())
    r.Fail(t, fmt::format("line {} needs either 'device' or 'simulated = true'", c.number));
  const auto baud = r.Int(t, "baud", 9600, 1, 1'000'000);
  static constexpr std::int64_t kBauds[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
  bool known = false;
  for (auto b : kBauds) known = known || b == baud;
  if (!known)
    r.Fail(*t.get("baud"), fmt::format("'baud' must be one of 1200 .. 115200, not {}", baud));
  c.format.baud = static_cast<std::uint32_t>(baud);
  c.format.parity = ParityOf(r, t);
  c.format.stopBits = static_cast<std::uint8_t>(r.Int(t, "stop_bits", 1, 1, 2));
  c.retries = static_cast<std::uint8_t>(r.Int(t, "retries", 2, 0, 10));
  c.responseDeadline = std::chrono::milliseconds(r.Int(t, "response_ms", 25, 1, 1000));
  c.gap = std::chrono::milliseconds(r.Int(t, "gap_ms", 0, 0, 1000));
  c.echo = r.Bool(t, "echo", false);
  c.rs485 = r.Bool(t, "rs485", false);
  if (simulated && t.get("rs485")) r.Fail(*t.get("rs485"), "'rs485' needs a serial device");
  c.customers = r.Bool(t, "customers", true);
  if (!simulated && t.get("customers"))
    r.Fail(*t.get("customers"), "'customers' needs a simulated line");
  return c;
}

PumpConfig ReadPump(const Reader& r, const toml::table& t,
                    const std::map<std::string, std::int64_t>& grades) {
  r.OnlyKeys(t, {"id", "line", "address", "nozzles"}, "[[pump]]");
  PumpConfig p;
  p.sourceLine = static_cast<int>(t.source().begin.line);
  p.id = static_cast<int>(r.Int(t, "id", 0, 1, 1024, true));
  p.line = static_cast<int>(r.Int(t, "line", 0, 1, 32, true));
  p.address = static_cast<int>(r.Int(t, "address", 0, 1, 32, true));
  const toml::node* n = t.get("nozzles");
  if (!n) r.Fail(t, "'nozzles' is missing");
  const toml::array* a = n->as_array();
  if (!a) r.Fail(*n, "'nozzles' must list the grade of each nozzle, e.g. [\"95\", \"diesel\"]");
  if (a->empty() || a->size() > kMaxNozzlesPerPump)
    r.Fail(*n, fmt::format("a pump has 1..{} nozzles", kMaxNozzlesPerPump));
  for (const auto& g : *a) {
    const auto name = g.value_exact<std::string>();
    if (!name) r.Fail(g, "a nozzle's grade must be a string");
    if (!grades.contains(*name)) r.Fail(g, fmt::format("unknown grade '{}'", *name));
    p.grades.push_back(*name);
  }
  return p;
}

UplinkConfig ReadUplink(const Reader& r, const toml::table& t) {
  r.OnlyKeys(t,
             {"broker", "station", "client_id", "username", "password_file", "ca_file", "cert_file",
              "key_file", "pump_state_ms", "receipts", "receipt_timeout_ms"},
             "[uplink]");
  UplinkConfig u;
  u.sourceLine = static_cast<int>(t.source().begin.line);
  u.station = r.String(t, "station", true);
  if (!uplink::ValidStationId(u.station))
    r.Fail(*t.get("station"), "'station' must be 1..32 of A-Z a-z 0-9 _ - (and not \"chain\")");
  u.clientId = r.String(t, "client_id", false);
  if (u.clientId.empty()) u.clientId = "dartline-" + u.station;
  const std::string broker = r.String(t, "broker", true);
  u.username = r.String(t, "username", false);
  for (auto [key, path] : {std::pair{"password_file", &u.passwordFile},
                           {"ca_file", &u.caFile},
                           {"cert_file", &u.certFile},
                           {"key_file", &u.keyFile}}) {
    *path = r.String(t, key, false);
    if (!path->empty() && !std::filesystem::is_regular_file(*path))
      r.Fail(*t.get(key), fmt::format("'{}': no file {}", key, path->string()));
  }
  if (!u.passwordFile.empty() && u.username.empty())
    r.Fail(*t.get("password_file"), "a password needs 'username'");
  if (u.certFile.empty() != u.keyFile.empty()) r.Fail(t, "'cert_file' and 'key_file' go together");
  if (!u.certFile.empty() && u.caFile.empty())
    r.Fail(t, "a client certificate needs TLS: give 'ca_file'");
  const auto address = uplink::ParseBrokerAddress(broker, u.caFile.empty() ? 1883 : 8883);
  if (!address) r.Fail(*t.get("broker"), "'broker' must be HOST or HOST:PORT (port 1..65535)");
  u.host = address->host;
  u.port = address->port;
  u.pumpStates = std::chrono::milliseconds(r.Int(t, "pump_state_ms", 1000, 0, 3'600'000));
  u.receipts = r.Bool(t, "receipts", true);
  u.receiptTimeout =
      std::chrono::milliseconds(r.Int(t, "receipt_timeout_ms", 30'000, 100, 3'600'000));
  if (!u.receipts && t.get("receipt_timeout_ms"))
    r.Fail(*t.get("receipt_timeout_ms"), "'receipt_timeout_ms' needs 'receipts = true'");
  return u;
}

HttpConfig ReadHttp(const Reader& r, const toml::table& t) {
  r.OnlyKeys(t, {"listen", "token", "token_for_all", "hosts"}, "[http]");
  HttpConfig h;
  h.sourceLine = static_cast<int>(t.source().begin.line);
  h.listen = r.String(t, "listen", false);
  if (!h.listen.empty()) {
    const auto colon = h.listen.rfind(':');
    const std::string port = colon == std::string::npos ? "" : h.listen.substr(colon + 1);
    char* end = nullptr;
    const long p = std::strtol(port.c_str(), &end, 10);
    if (colon == 0 || port.empty() || *end || p < 0 || p > 65535)
      r.Fail(*t.get("listen"), "'listen' must be ADDR:PORT, e.g. \"127.0.0.1:8080\"");
  }
  h.token = r.String(t, "token", false);
  for (const char ch : h.token) {
    if (ch <= ' ' || ch == 0x7f)
      r.Fail(*t.get("token"), "'token' must be printable, without spaces");
  }
  h.tokenForAll = r.Bool(t, "token_for_all", false);
  if (h.tokenForAll && h.token.empty()) r.Fail(t, "'token_for_all' needs a 'token'");
  if (const toml::node* n = t.get("hosts")) {
    const toml::array* a = n->as_array();
    if (!a) r.Fail(*n, "'hosts' must be a list of names, e.g. [\"pos.station.lan\"]");
    for (const auto& item : *a) {
      const auto name = item.value_exact<std::string>();
      if (!name) r.Fail(item, "each of 'hosts' must be a string");
      std::string lower;
      for (const char ch : *name) {
        const char c = ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 0x20) : ch;
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':'))
          r.Fail(item, fmt::format("'hosts': \"{}\" is not a host name or address (no port, "
                                   "no brackets)",
                                   *name));
        lower += c;
      }
      if (lower.empty() || lower.front() == '.')
        r.Fail(item, "'hosts': a name must not be empty or start with a dot");
      if (std::count(lower.begin(), lower.end(), ':') == 1)  // IPv6 has two at least
        r.Fail(item, fmt::format("'hosts': \"{}\" must be a name, no port", *name));
      if (lower.back() == '.') lower.pop_back();
      h.hosts.push_back(std::move(lower));
    }
  }
  return h;
}

StationConfig Read(const Reader& r, const toml::table& root) {
  r.OnlyKeys(root,
             {"journal", "authorize_on_lift", "authorize_timeout_s", "unpaid_limit", "grade",
              "line", "pump", "uplink", "http"},
             "the file");
  StationConfig c;
  c.journal = r.String(root, "journal", false);
  c.authorizeOnLift = r.Bool(root, "authorize_on_lift", false);
  c.authorizeTimeout = std::chrono::seconds(r.Int(root, "authorize_timeout_s", 120, 1, 3600));
  c.unpaidLimit = static_cast<int>(r.Int(root, "unpaid_limit", 2, 1, 100));
  if (const auto* grades = r.Tables(root, "grade")) {
    for (const auto& node : *grades) {
      const auto& t = *node.as_table();
      r.OnlyKeys(t, {"name", "price"}, "[[grade]]");
      const std::string name = r.String(t, "name", true);
      if (name.empty()) r.Fail(t, "a grade's name is empty");
      if (c.grades.contains(name)) r.Fail(t, fmt::format("grade '{}' is declared twice", name));
      c.grades[name] = r.Price(t);
    }
  }
  const auto* lines = r.Tables(root, "line");
  if (!lines) r.Fail(1, "no [[line]]: a station needs at least one line");
  std::set<int> numbers;
  for (const auto& node : *lines) {
    c.lines.push_back(ReadLine(r, *node.as_table()));
    if (!numbers.insert(c.lines.back().number).second)
      r.Fail(c.lines.back().sourceLine,
             fmt::format("line {} is declared twice", c.lines.back().number));
  }
  const auto* pumps = r.Tables(root, "pump");
  if (!pumps) r.Fail(1, "no [[pump]]: a station needs at least one pump");
  std::set<int> ids;
  std::set<std::pair<int, int>> addresses;
  for (const auto& node : *pumps) {
    const PumpConfig p = ReadPump(r, *node.as_table(), c.grades);
    if (!numbers.contains(p.line))
      r.Fail(p.sourceLine,
             fmt::format("pump {} is on line {}, which is not declared", p.id, p.line));
    if (!ids.insert(p.id).second)
      r.Fail(p.sourceLine, fmt::format("pump id {} is used twice", p.id));
    if (!addresses.insert({p.line, p.address}).second)
      r.Fail(p.sourceLine, fmt::format("address {} is used twice on line {}", p.address, p.line));
    c.pumps.push_back(p);
  }
  for (const auto& l : c.lines) {
    bool any = false;
    for (const auto& p : c.pumps) any = any || p.line == l.number;
    if (!any) r.Fail(l.sourceLine, fmt::format("line {} has no pumps", l.number));
  }
  if (const toml::node* n = root.get("uplink")) {
    if (!n->as_table()) r.Fail(*n, "'uplink' must be a table: [uplink]");
    c.uplink = ReadUplink(r, *n->as_table());
  }
  if (const toml::node* n = root.get("http")) {
    if (!n->as_table()) r.Fail(*n, "'http' must be a table: [http]");
    c.http = ReadHttp(r, *n->as_table());
  }
  return c;
}

}  // namespace

ConfigError::ConfigError(std::string file, int line, std::string reason)
    : std::runtime_error(fmt::format("{}:{}: {}", file, line, reason)),
      file_(std::move(file)),
      line_(line),
      reason_(std::move(reason)) {}

StationConfig ParseConfig(std::string_view text, const std::string& fileName) {
  toml::table root;
  try {
    root = toml::parse(text, fileName);
  } catch (const toml::parse_error& e) {
    throw ConfigError(fileName, static_cast<int>(e.source().begin.line),
                      std::string(e.description()));
  }
  return Read(Reader(fileName), root);
}

StationConfig LoadConfig(const std::filesystem::path& file) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) throw ConfigError(file.string(), 0, "cannot be read");
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
  std::fclose(f);
  StationConfig c = ParseConfig(text, file.string());
  if (c.http && !c.http->token.empty()) {
    // A secret in a file others can read is no secret (group read is fine:
    // the service's own group).
    std::error_code ec;
    using std::filesystem::perms;
    const perms mode = std::filesystem::status(file, ec).permissions();
    const perms open = mode & (perms::others_read | perms::others_write | perms::group_write);
    if (ec || open != perms::none)
      throw ConfigError(
          file.string(), c.http->sourceLine,
          "holds the HTTP token but others may read or change it: chmod 600 (or 640)");
  }
  return c;
}

StationConfig EmbeddedStation() {
  StationConfig c;
  c.authorizeOnLift = true;
  c.grades = {{"95", 165}, {"98", 179}, {"diesel", 155}};
  int id = 1;
  for (int l = 1; l <= 2; ++l) {
    LineConfig line;
    line.number = l;
    c.lines.push_back(line);
    for (int a = 1; a <= 4; ++a) {
      PumpConfig p;
      p.id = id++;
      p.line = l;
      p.address = a;
      p.grades = a % 2 ? std::vector<std::string>{"95", "98", "diesel"}
                       : std::vector<std::string>{"95", "diesel"};
      c.pumps.push_back(p);
    }
  }
  return c;
}

std::filesystem::path DefaultJournalPath() {
  std::filesystem::path base;
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/')
    base = state;
  else if (const char* home = std::getenv("HOME"); home && *home)
    base = std::filesystem::path(home) / ".local" / "state";
  else
    base = std::filesystem::current_path();
  return base / "dartline" / "journal.db";
}

}  // namespace dartline::service
