/*
 * Parses station files held in strings and checks what the uplink reads from them. A file without
 * an uplink table gives an empty result, a sound table gives its settings with defaults filled in,
 * and a bad one throws config::ConfigError. Most refusals are made by changing one piece of a file
 * that parses, so the reason found in the error can be laid to that change.
 */
#include "uplink/uplink_config.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/mended_config.hpp"

namespace dartline::uplink {
namespace {

// The rest of a station file, which the uplink lets be.
constexpr const char* kStation = R"(journal = "/tmp/j.db"

[[line]]
number = 1
simulated = true

[[pump]]
id = 1
line = 1
address = 1
nozzles = ["95"]
)";

// The refusal of `base` with `find` replaced, or none.
std::optional<config::ConfigError> Mended(const std::string& base, const std::string& find,
                                          const std::string& replace) {
  // The parsed result is dropped, since only a ConfigError thrown on the way counts here.
  return testing::Mended(base, find, replace,
                         [](const std::string& text) { ParseUplinkConfig(text, "station.toml"); });
}

TEST(UplinkConfig, ReadsItsTableAndRefusesABadOne) {
  EXPECT_FALSE(ParseUplinkConfig(kStation, "station.toml"));
  // The table comes last in the text, so a line appended to it, such as receipts = false below,
  // becomes a key of [uplink] and not of the pump.
  const std::string uplink = std::string(kStation) +
                             "\n[uplink]\n"
                             "broker = \"hq.example:1884\"\n"
                             "station = \"north-7\"\n"
                             "username = \"north-7\"\n"
                             "password_file = \"/etc/hostname\"\n";
  const auto u = ParseUplinkConfig(uplink, "station.toml");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "hq.example");
  EXPECT_EQ(u->port, 1884);
  EXPECT_EQ(u->clientId, "dartline-north-7");
  EXPECT_EQ(u->passwordFile, "/etc/hostname");
  // The text sets none of the next three, so these are the defaults.
  EXPECT_EQ(u->pumpStates, std::chrono::milliseconds(1000));
  EXPECT_TRUE(u->receipts);
  EXPECT_EQ(u->receiptTimeout, std::chrono::milliseconds(30'000));
  const auto without = ParseUplinkConfig(uplink + "receipts = false\n", "station.toml");
  EXPECT_FALSE(without->receipts);
  EXPECT_EQ(
      ParseUplinkConfig(uplink + "receipt_timeout_ms = 500\n", "station.toml")->receiptTimeout,
      std::chrono::milliseconds(500));
  // Replacing this line by itself and one more adds a key inside the table.
  const std::string user = "username = \"north-7\"\n";
  const struct {
    std::string find, replace, reason;
  } cases[] = {
      {"station = \"north-7\"", "station = \"north/7\"", "'station' must be"},
      {"station = \"north-7\"", "station = \"chain\"", "'station' must be"},
      {"hq.example:1884", "hq.example:http", "HOST or HOST:PORT"},
      {"hq.example:1884", ":1884", "HOST or HOST:PORT"},
      {"/etc/hostname", "/nonexistent/password", "no file /nonexistent/password"},
      {"username = \"north-7\"\n", "", "a password needs 'username'"},
      {"username", "user", "unknown key 'user'"},
      {user, user + "receipts = 1\n", "'receipts' must be true or false"},
      {user, user + "receipt_timeout_ms = 99\n", "'receipt_timeout_ms' must be 100..3600000"},
      {user, user + "receipt_timeout_ms = \"30s\"\n",
       "'receipt_timeout_ms' must be a whole number"},
      {user, user + "receipts = false\nreceipt_timeout_ms = 500\n",
       "'receipt_timeout_ms' needs 'receipts = true'"},
  };
  for (const auto& c : cases) {
    const auto e = Mended(uplink, c.find, c.replace);
    ASSERT_TRUE(e) << "accepted: " << c.replace;
    EXPECT_NE(e->reason().find(c.reason), std::string::npos) << c.replace << ": " << e->what();
  }
}

TEST(UplinkConfig, RefusesAnUplinkThatIsNoTable) {
  try {
    ParseUplinkConfig("uplink = 3\n" + std::string(kStation), "station.toml");
    FAIL() << "accepted";
  } catch (const config::ConfigError& e) {
    EXPECT_EQ(e.line(), 1);
    EXPECT_NE(e.reason().find("'uplink' must be a table"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace dartline::uplink
