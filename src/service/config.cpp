/*
 * Builds the station's configuration from TOML text, or a ready-made one for the embedded station.
 * ParseConfig parses the text and hands the root table to Read, which goes through grades, lines
 * and pumps in that order, because a pump names both a grade and a line that must be known by
 * then. The helpers check the values of one table, while Read checks what spans tables, such as
 * duplicates and lines without pumps. The first problem ends the reading through the Reader's
 * Fail, with the place in the file. LoadConfig adds a check of the file's permissions when it
 * holds a token.
 */
#include "config.hpp"

#include "config/reader.hpp"
#include "dartline/sale/sale_record.hpp"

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

using config::Reader;

// A price of at most two decimals, above zero and within the wire's six digits.
std::int64_t Price(const Reader& r, const toml::table& t) {
  const toml::node* n = t.get("price");
  // The code here and in the other helpers relies on Fail not returning: the next step uses n
  // without another test.
  if (!n) r.Fail(t, "'price' is missing");
  double value = 0;
  // TOML keeps integers and floats apart, so both are tried: 2 and 2.0 are the same price, while a
  // quoted "2.0" is refused.
  if (auto i = n->value_exact<std::int64_t>()) {
    value = static_cast<double>(*i);
  } else if (auto d = n->value_exact<double>()) {
    value = *d;
  } else {
    r.Fail(*n, "'price' must be a number");
  }
  const double hundredths = value * 100.0;
  const double rounded = std::round(hundredths);
  // Most decimal fractions have no exact binary form: 1.10 * 100 comes out slightly above 110,
  // hence the tolerance. 1.655 gives 165.5, half a unit from the nearest whole, and is refused.
  // The finite test must stay, because NaN makes every one of these comparisons false and would
  // reach the cast.
  if (!std::isfinite(value) || std::fabs(hundredths - rounded) > 1e-6)
    r.Fail(*n, "'price' must have at most two decimals");
  if (rounded < 1 || rounded > static_cast<double>(sale::kMaxPrice))
    r.Fail(*n, "'price' must be 0.01..9999.99");
  return static_cast<std::int64_t>(rounded);
}

// A missing or empty parity means odd. Any text that gets as far as Fail is therefore not empty,
// so the key exists and can be dereferenced.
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
  // Refuses both and neither: with a device and simulated = true the two sides are true, with no
  // device and simulated = false they are false. The simulated flag itself is not stored, so an
  // empty device is what marks the line afterwards.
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
  // Presence is tested, not the value, so even rs485 = false is refused on a simulated line.
  if (simulated && t.get("rs485")) r.Fail(*t.get("rs485"), "'rs485' needs a serial device");
  c.customers = r.Bool(t, "customers", true);
  // The value cannot be tested here: customers is true by default, also on a serial line that
  // never mentions it.
  if (!simulated && t.get("customers"))
    r.Fail(*t.get("customers"), "'customers' needs a simulated line");
  return c;
}

// Checks the pump on its own; whether its line is declared and its id and address are free is for
// Read to decide. The grades keep the order of the list, one entry per nozzle, and the same grade
// may appear more than once.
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
  if (a->empty() || a->size() > sale::kMaxNozzles)
    r.Fail(*n, fmt::format("a pump has 1..{} nozzles", sale::kMaxNozzles));
  for (const auto& g : *a) {
    const auto name = g.value_exact<std::string>();
    if (!name) r.Fail(g, "a nozzle's grade must be a string");
    if (!grades.contains(*name)) r.Fail(g, fmt::format("unknown grade '{}'", *name));
    p.grades.push_back(*name);
  }
  return p;
}

HttpConfig ReadHttp(const Reader& r, const toml::table& t) {
  r.OnlyKeys(t, {"listen", "token", "token_for_all", "hosts"}, "[http]");
  HttpConfig h;
  h.sourceLine = static_cast<int>(t.source().begin.line);
  h.listen = r.String(t, "listen", false);
  if (!h.listen.empty()) {
    // The last colon splits off the port, so an IPv6 address such as [::1]:8080 keeps its own
    // colons. Without a colon the port stays empty and is refused, as is an empty address before
    // it. Port 0 is accepted.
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
        // Lowercased by hand for ASCII only, so the result does not depend on the locale.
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
      // A fully qualified "pos.station.lan." is stored without its final dot. The checks above
      // must come first: they guarantee that back() has a character to read and that a lone "."
      // cannot end up as an empty name.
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
  // Grades may be left out here, but then the map stays empty and the first pump fails with an
  // unknown grade.
  if (const auto* grades = r.Tables(root, "grade")) {
    for (const auto& node : *grades) {
      const auto& t = *node.as_table();
      r.OnlyKeys(t, {"name", "price"}, "[[grade]]");
      const std::string name = r.String(t, "name", true);
      if (name.empty()) r.Fail(t, "a grade's name is empty");
      if (c.grades.contains(name)) r.Fail(t, fmt::format("grade '{}' is declared twice", name));
      c.grades[name] = Price(r, t);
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
  // [uplink] is the uplink's to read (uplink/uplink_config.hpp).
  if (const toml::table* t = r.Table(root, "http")) c.http = ReadHttp(r, *t);
  return c;
}

}  // namespace

StationConfig ParseConfig(std::string_view text, const std::string& fileName) {
  return Read(Reader(fileName), config::ParseTable(text, fileName));
}

StationConfig LoadConfig(const std::filesystem::path& file) {
  StationConfig c = ParseConfig(config::ReadText(file), file.string());
  if (c.http && !c.http->token.empty()) {
    // A secret in a file others can read is no secret (group read is fine:
    // the service's own group).
    std::error_code ec;
    using std::filesystem::perms;
    const perms mode = std::filesystem::status(file, ec).permissions();
    // Mode 640 leaves none of these bits set and passes; 644 fails on reading by others and 660 on
    // writing by the group. If the status cannot be read, the file is refused as well.
    const perms open = mode & (perms::others_read | perms::others_write | perms::group_write);
    if (ec || open != perms::none)
      throw ConfigError(
          file.string(), c.http->sourceLine,
          "holds the HTTP token but others may read or change it: chmod 600 (or 640)");
  }
  return c;
}

// This bypasses Read, so a change here must keep its rules by hand: grades that exist, unique ids
// and addresses, and a pump on each line. Prices are in hundredths, so 165 is 1.65. The lines set
// no device.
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

// A relative XDG_STATE_HOME is ignored, as the XDG rules ask, and HOME is tried next. With neither
// usable, the path depends on the directory the process runs in. The directories are only named
// here, not created.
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
