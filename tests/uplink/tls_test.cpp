// TLS with a CA made here and a password file on the broker: the right
// station comes in, a wrong password or a wrong CA is refused and says so,
// and no password shows in what the command prints.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "support/broker.hpp"
#include "support/mqtt_inbox.hpp"
#include "support/temp_dir.hpp"

namespace dartline::uplink::testing {
namespace {

using support::Process;
using support::ReadFile;
using support::RunDartline;
using support::TempDir;
using support::WaitFor;

// What one connection attempt came to. If neither callback arrives in time, both flags stay false
// and the reason stays empty.
struct Outcome {
  bool connected = false;
  bool refused = false;
  std::string reason;
};

Outcome TryConnect(BrokerSettings settings) {
  // The mutex and the outcome are declared before the client so that they outlive it, since its
  // callbacks hold references to both.
  std::mutex m;
  Outcome o;
  MqttClient client(std::move(settings), {.connected =
                                              [&] {
                                                std::lock_guard lock(m);
                                                o.connected = true;
                                              },
                                          .disconnected =
                                              [&](const std::string& reason, bool refused) {
                                                std::lock_guard lock(m);
                                                // A later disconnect overwrites the reason and the
                                                // refused flag, but connected is never reset, so it
                                                // means the client got in at least once.
                                                o.refused = refused;
                                                o.reason = reason;
                                              },
                                          .acknowledged = nullptr,
                                          .received = nullptr});
  client.Start();
  // Ends on the first connection or the first non-empty reason, so a failed attempt need not use
  // up the 20 seconds.
  WaitFor(
      [&] {
        std::lock_guard lock(m);
        return o.connected || !o.reason.empty();
      },
      std::chrono::seconds(20));
  client.Stop();
  std::lock_guard lock(m);
  return o;
}

class TlsBroker : public ::testing::Test {
 protected:
  TempDir dir;
  // Must follow dir: members are built in order and destroyed in reverse, so the directory exists
  // for as long as the broker does.
  TestBroker broker{dir.path(), {.tls = true, .users = {{"s1", "right-horse"}}, .acl = ""}};

  BrokerSettings Settings(std::string password) {
    BrokerSettings s = Local(broker.port(), "station-s1");
    s.host = "127.0.0.1";
    s.caFile = broker.caFile();
    s.username = "s1";
    s.password = std::move(password);
    return s;
  }
};

TEST_F(TlsBroker, LetsTheRightStationInAndRefusesTheRestWithAReason) {
  EXPECT_TRUE(TryConnect(Settings("right-horse")).connected);

  // The client certificate comes on top of the right password here, not in place of it.
  auto certificate = Settings("right-horse");
  certificate.certFile = broker.clientCert();
  certificate.keyFile = broker.clientKey();
  EXPECT_TRUE(TryConnect(certificate).connected);

  const auto wrong = TryConnect(Settings("wrong-horse"));
  EXPECT_FALSE(wrong.connected);
  // A refusal is the broker's own answer to the login, so TLS had already succeeded. With the
  // wrong CA below, the handshake fails before any login, and refused must stay false.
  EXPECT_TRUE(wrong.refused);
  EXPECT_NE(wrong.reason.find("Connection Refused"), std::string::npos) << wrong.reason;

  // A CA that did not sign the broker's certificate.
  RunTool({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
           "-subj", "/CN=another CA", "-keyout", dir / "other.key", "-out", dir / "other.crt"},
          dir.path());
  // The password stays right, so only the CA can be what fails.
  auto otherCa = Settings("right-horse");
  otherCa.caFile = dir / "other.crt";
  const auto untrusted = TryConnect(otherCa);
  EXPECT_FALSE(untrusted.connected);
  EXPECT_FALSE(untrusted.refused);
  EXPECT_NE(untrusted.reason.find("certificate verify failed"), std::string::npos)
      << untrusted.reason;

  auto plain = Settings("right-horse");
  plain.caFile.clear();
  EXPECT_FALSE(TryConnect(plain).connected);
}

TEST_F(TlsBroker, TheCollectorSaysTheBrokerRefusedItAndNeverPrintsThePassword) {
  std::ofstream(dir / "wrong") << "wrong-horse\n";
  std::ofstream(dir / "right") << "right-horse\n";
  const std::vector<std::string> common{"collect",   "--broker",      broker.address(),
                                        "--ca-file", broker.caFile(), "--username",
                                        "s1",        "--journal",     dir / "office.db"};
  // Both runs share these arguments and differ only in the password file.
  auto args = common;
  args.insert(args.end(), {"--password-file", dir / "wrong"});
  const auto refused = RunDartline(dir.path(), args, std::chrono::seconds(30));
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_NE(refused.err.find("the broker refused the connection"), std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.err.find("wrong-horse"), std::string::npos) << refused.err;

  args = common;
  // Process is given the program's path as the first argument, which the RunDartline call above
  // does without.
  args.insert(args.begin(), DARTLINE_CLI_PATH);
  args.insert(args.end(), {"--password-file", dir / "right"});
  Process collector(args, dir / "collect.out", dir / "collect.err");
  // The collector keeps running once it is connected, so its error output is polled until the word
  // appears. An assertion stops the test here, because the checks below mean nothing without a
  // connection.
  ASSERT_TRUE(
      WaitFor([&] { return ReadFile(dir / "collect.err").find("connected") != std::string::npos; },
              std::chrono::seconds(20)))
      << ReadFile(dir / "collect.err");
  // SIGTERM has to end the collector in an orderly way, with status 0 and not death by the signal.
  collector.Signal(SIGTERM);
  EXPECT_EQ(collector.Wait(std::chrono::seconds(20)), 0);
  // Read again after the exit, so that the password check also covers what was written while
  // shutting down.
  const std::string err = ReadFile(dir / "collect.err");
  EXPECT_EQ(err.find("right-horse"), std::string::npos) << err;
  EXPECT_NE(err.find("user s1"), std::string::npos) << err;
}

}  // namespace
}  // namespace dartline::uplink::testing
