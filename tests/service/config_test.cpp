/*
 * Feeds station files to the configuration reader, as text through ParseConfig and from disk
 * through LoadConfig, and checks the values that come out or the ConfigError that is thrown. Most
 * cases start from one good station text and replace a single fragment of it, so a refusal can be
 * traced to that fragment. Checks on a file's permissions need a real file and go through
 * LoadConfig. The default journal path, the built-in station and the shipped example are checked
 * on their own.
 */
#include "service/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "support/mended_config.hpp"

namespace dartline::service {
namespace {

constexpr const char* kGood = R"(journal = "/tmp/j.db"

[[grade]]
name = "95"
price = 1.65

[[grade]]
name = "diesel"
price = 2

[[line]]
number = 1
device = "/dev/ttyUSB0"
baud = 19200
parity = "even"
retries = 3
gap_ms = 4
echo = true
rs485 = true

[[line]]
number = 2
simulated = true

[[pump]]
id = 1
line = 1
address = 1
nozzles = ["95", "diesel"]

[[pump]]
id = 7
line = 2
address = 1
nozzles = ["diesel"]
)";

// The refusal of `base` with `find` replaced, or none.
std::optional<ConfigError> Mended(const std::string& base, const std::string& find,
                                  const std::string& replace) {
  // The parsed station is dropped, as only a refusal matters here. Lines in the error count in the
  // text after the replacement.
  return testing::Mended(base, find, replace,
                         [](const std::string& text) { ParseConfig(text, "station.toml"); });
}

TEST(Config, ReadsAStation) {
  const StationConfig c = ParseConfig(kGood, "station.toml");
  EXPECT_EQ(c.journal, "/tmp/j.db");
  // Prices are kept as whole hundredths: 1.65 becomes 165, and the integer 2, written without
  // decimals, becomes 200.
  EXPECT_EQ(c.grades.at("95"), 165);
  EXPECT_EQ(c.grades.at("diesel"), 200);
  ASSERT_EQ(c.lines.size(), 2u);
  EXPECT_EQ(c.lines[0].device, "/dev/ttyUSB0");
  EXPECT_EQ(c.lines[0].format.baud, 19200u);
  EXPECT_EQ(c.lines[0].format.parity, line::Parity::Even);
  EXPECT_EQ(c.lines[0].retries, 3);
  EXPECT_EQ(c.lines[0].gap, std::chrono::milliseconds(4));
  EXPECT_TRUE(c.lines[0].echo);
  EXPECT_TRUE(c.lines[0].rs485);
  EXPECT_FALSE(c.lines[1].echo);
  EXPECT_TRUE(c.lines[1].device.empty());
  ASSERT_EQ(c.pumps.size(), 2u);
  EXPECT_EQ(c.pumps[1].id, 7);
  EXPECT_EQ(c.pumps[0].grades, (std::vector<std::string>{"95", "diesel"}));
  // The good file sets neither key, so these two are the defaults.
  EXPECT_EQ(c.authorizeTimeout, std::chrono::seconds(120));
  EXPECT_EQ(c.unpaidLimit, 2);
  // The key goes in front of the text because in TOML a key after a table header belongs to that
  // table; appended, it would land in the last pump.
  EXPECT_EQ(ParseConfig("authorize_timeout_s = 45\n" + std::string(kGood), "station.toml")
                .authorizeTimeout,
            std::chrono::seconds(45));
}

// Each case mends one line of the good file into a fault; the error must name
// the line the fault is on and say why.
TEST(Config, RefusesABadFileWithLineAndReason) {
  struct Case {
    std::string find, replace;
    int line;
    std::string reason;
  };
  const Case cases[] = {
      {"price = 1.65", "price = 1.655", 5, "at most two decimals"},
      {"price = 1.65", "price = 0", 5, "0.01..9999.99"},
      {"price = 1.65", "price = \"1.65\"", 5, "must be a number"},
      {"baud = 19200", "baud = 12345", 14, "'baud' must be one of"},
      {"parity = \"even\"", "parity = \"mark\"", 15, "'parity'"},
      {"retries = 3", "retries = 99", 16, "'retries' must be 0..10"},
      {"gap_ms = 4", "gapms = 4", 17, "unknown key 'gapms'"},
      {"simulated = true", "simulated = false", 21, "either 'device' or 'simulated"},
      {"address = 1\nnozzles = [\"95\"", "address = 40\nnozzles = [\"95\"", 28, "1..32"},
      {"nozzles = [\"diesel\"]", "nozzles = [\"super\"]", 35, "unknown grade 'super'"},
      {"nozzles = [\"diesel\"]", "nozzles = []", 35, "1..6 nozzles"},
      {"id = 7", "id = 1", 31, "pump id 1 is used twice"},
      {"line = 2\naddress", "line = 3\naddress", 31, "line 3, which is not declared"},
      {"number = 2", "number = 1", 21, "line 1 is declared twice"},
      {"[[line]]\nnumber = 2", "[line]\nnumber = 2", 21, ""},  // a TOML syntax fault
      {"name = \"diesel\"", "name = \"95\"", 7, "grade '95' is declared twice"},
      {"simulated = true", "simulated = true\nrs485 = true", 24, "'rs485' needs a serial device"},
      {"journal = \"/tmp/j.db\"", "authorize_timeout_s = 0", 1,
       "'authorize_timeout_s' must be 1..3600"},
      {"journal = \"/tmp/j.db\"", "unpaid_limit = 0", 1, "'unpaid_limit' must be 1..100"},
  };
  for (const auto& c : cases) {
    const auto e = Mended(kGood, c.find, c.replace);
    // Without an error there is nothing to dereference below; going on to the next case still
    // reports the others.
    if (!e) {
      ADD_FAILURE() << "accepted: " << c.replace;
      continue;
    }
    EXPECT_EQ(e->file(), "station.toml");
    EXPECT_EQ(e->line(), c.line) << c.replace << ": " << e->what();
    EXPECT_NE(e->reason().find(c.reason), std::string::npos) << c.replace << ": " << e->what();
    EXPECT_NE(std::string(e->what()).find("station.toml:" + std::to_string(c.line) + ": "),
              std::string::npos);
  }
}

TEST(Config, LeavesTheUplinksTableToTheUplink) {
  // [uplink] is read by the uplink; the service neither keeps nor judges it.
  const std::string text = std::string(kGood) + "\n[uplink]\nbroker = 5\nwhatever = true\n";
  EXPECT_EQ(ParseConfig(text, "station.toml").pumps.size(), 2u);
}

TEST(Config, AFileThatCannotBeReadIsNamed) {
  try {
    LoadConfig("/nonexistent/station.toml");
    FAIL();
  } catch (const ConfigError& e) {
    EXPECT_EQ(e.file(), "/nonexistent/station.toml");
  }
  const auto path = std::filesystem::temp_directory_path() /
                    ("dartline-config-" + std::to_string(::getpid()) + ".toml");
  // The temporary stream is closed at the end of this statement, so the text is on disk before
  // LoadConfig reads it.
  std::ofstream(path) << kGood;
  EXPECT_EQ(LoadConfig(path).pumps.size(), 2u);
  std::filesystem::remove(path);
}

TEST(Config, ReadsTheHttpTableAndRefusesABadOne) {
  const std::string http = std::string(kGood) +
                           "\n[http]\n"
                           "listen = \"0.0.0.0:8181\"\n"
                           "token = \"t0ken-for-the-pos\"\n"
                           "token_for_all = true\n"
                           "hosts = [\"POS.Station.lan\", \"fe80::1\", \"tills.lan.\"]\n";
  const auto h = ParseConfig(http, "station.toml").http;
  ASSERT_TRUE(h);
  EXPECT_EQ(h->listen, "0.0.0.0:8181");
  // Host names come back in lower case and without the trailing dot; an IPv6 address stays as
  // written, without brackets.
  EXPECT_EQ(h->hosts, (std::vector<std::string>{"pos.station.lan", "fe80::1", "tills.lan"}));
  EXPECT_EQ(h->token, "t0ken-for-the-pos");
  EXPECT_TRUE(h->tokenForAll);
  const struct {
    std::string find, replace, reason;
  } cases[] = {
      {"0.0.0.0:8181", "0.0.0.0", "ADDR:PORT"},
      {"0.0.0.0:8181", "0.0.0.0:99999", "ADDR:PORT"},
      {"t0ken-for-the-pos", "two words", "printable"},
      {"token = \"t0ken-for-the-pos\"\n", "", "needs a 'token'"},
      {"token_for_all", "token_for_everyone", "unknown key"},
      {"\"tills.lan.\"", "\"tills.lan:8080\"", "no port"},
      {"\"fe80::1\"", "\"[fe80::1]\"", "no brackets"},
      {"\"tills.lan.\"", "\"\"", "must not be empty"},
      {"\"tills.lan.\"", "\"*.lan\"", "not a host name"},
      {"\"tills.lan.\"", "8080", "must be a string"},
      {"[\"POS.Station.lan\", \"fe80::1\", \"tills.lan.\"]", "\"pos\"", "list of names"},
  };
  for (const auto& c : cases) {
    const auto e = Mended(http, c.find, c.replace);
    // Unlike the loop over the station's faults, an accepted case ends the test here, before the
    // permission checks.
    ASSERT_TRUE(e) << "accepted: " << c.replace;
    EXPECT_NE(e->reason().find(c.reason), std::string::npos) << c.replace << ": " << e->what();
  }

  // The token's file: the owner's alone (or its group's to read).
  namespace fs = std::filesystem;
  const auto path =
      fs::temp_directory_path() / ("dartline-config-token-" + std::to_string(::getpid()) + ".toml");
  std::ofstream(path) << http;
  // Modes 0600 and 0440 are accepted: a group may read the token but not write the file.
  for (const auto mode : {fs::perms::owner_read | fs::perms::owner_write,
                          fs::perms::owner_read | fs::perms::group_read}) {
    fs::permissions(path, mode);
    EXPECT_TRUE(LoadConfig(path).http);
  }
  // Modes 0704 and 0720: one lets others read, the other lets the group write, and either alone is
  // enough for a refusal.
  for (const auto mode : {fs::perms::owner_all | fs::perms::others_read,
                          fs::perms::owner_all | fs::perms::group_write}) {
    fs::permissions(path, mode);
    try {
      LoadConfig(path);
      // The mode is printed in decimal: 0704 shows as 452, 0720 as 464.
      ADD_FAILURE() << "accepted mode " << static_cast<int>(mode);
    } catch (const ConfigError& e) {
      EXPECT_NE(e.reason().find("chmod 600"), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("t0ken"), std::string::npos);  // never told
    }
  }
  // Without a token the mode is the owner's business.
  std::ofstream(path) << kGood;
  // Rewriting the file kept its last mode, 0720. This sets 0704, which was refused above while the
  // file held a token.
  fs::permissions(path, fs::perms::owner_all | fs::perms::others_read);
  EXPECT_NO_THROW(LoadConfig(path));
  fs::remove(path);
}

TEST(Config, JournalDefaultsToTheStateFolder) {
  const char* old = std::getenv("XDG_STATE_HOME");
  // Copied because the setenv calls below may invalidate the pointer from getenv; afterwards `old`
  // only tells whether the variable was set.
  const std::string saved = old ? old : "";
  ::setenv("XDG_STATE_HOME", "/var/tmp/state", 1);
  EXPECT_EQ(DefaultJournalPath(), "/var/tmp/state/dartline/journal.db");
  ::setenv("XDG_STATE_HOME", "relative", 1);  // not absolute: ignored
  ::setenv("HOME", "/home/op", 1);
  EXPECT_EQ(DefaultJournalPath(), "/home/op/.local/state/dartline/journal.db");
  if (old)
    ::setenv("XDG_STATE_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_STATE_HOME");
}

TEST(Config, TheEmbeddedStationIsTwoLinesOfFourPumps) {
  const StationConfig c = EmbeddedStation();
  ASSERT_EQ(c.lines.size(), 2u);
  ASSERT_EQ(c.pumps.size(), 8u);
  for (const auto& p : c.pumps) {
    EXPECT_GE(p.grades.size(), 2u);
    EXPECT_LE(p.grades.size(), 3u);
    // A pump may only sell grades the station has a price for, the rule that parsed files are held
    // to as well.
    for (const auto& g : p.grades) EXPECT_TRUE(c.grades.contains(g));
  }
}

}  // namespace
}  // namespace dartline::service

namespace dartline::service {
namespace {

// The example shipped beside the systemd unit is a valid station.
TEST(Config, TheShippedExampleIsValid) {
  // A refusal throws and fails the test. The counts are tied to the example, so a line or pump
  // added there must be changed here too.
  const auto c = LoadConfig(DARTLINE_EXAMPLE_STATION);
  EXPECT_EQ(c.lines.size(), 1u);
  EXPECT_EQ(c.pumps.size(), 2u);
}

}  // namespace
}  // namespace dartline::service
