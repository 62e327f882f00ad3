/*
 * Runs a mosquitto process for a test. The constructor first writes what the configuration will
 * point to (certificates, password file, ACL) and then calls Start, which writes the configuration
 * and launches the broker, waiting until a loopback connection succeeds. The port is chosen at the
 * first start and kept in port_, so Stop or Kill followed by Start brings the broker back at the
 * same address with the same folder. Failures are reported through gtest, not as exceptions.
 */
#include "support/broker.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

namespace dartline::uplink::testing {
namespace {

using support::Process;
using support::ReadFile;
using support::WaitFor;

// The broker counts as up once a TCP connect succeeds; no MQTT packet is sent.
bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Binds to port 0, so the kernel picks a free port, and reads the choice back with getsockname.
// The socket is closed before returning, so nothing reserves the port afterwards.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// ASSERT_EQ leaves just this function when the tool fails: the caller goes on with its next step.
// The name is copied first because argv is moved into the process.
void RunTool(std::vector<std::string> argv, const std::string& dir) {
  const std::string name = argv[0];
  Process p(std::move(argv), dir + "/tool.out", dir + "/tool.err");
  const auto status = p.Wait(std::chrono::seconds(30));
  ASSERT_EQ(status, 0) << name << ": " << ReadFile(dir + "/tool.err");
}

TestBroker::TestBroker(const std::string& dir, BrokerOptions options)
    : dir_(dir), options_(std::move(options)) {
  if (options_.tls) MakeCertificates();
  if (!options_.users.empty()) {
    bool first = true;
    for (const auto& u : options_.users) {
      std::vector<std::string> argv{"/usr/bin/mosquitto_passwd", "-b"};
      // -c creates the file anew, so it goes with the first user alone; given on each call, two
      // users would leave a file holding just the second.
      if (first) argv.push_back("-c");
      argv.insert(argv.end(), {dir_ + "/passwd", u.name, u.password});
      RunTool(argv, dir_);
      first = false;
    }
  }
  if (!options_.acl.empty()) std::ofstream(dir_ + "/acl") << options_.acl;
  Start();
}

TestBroker::~TestBroker() {
  Signal(SIGCONT);
  Kill();
}

void TestBroker::MakeCertificates() {
  const auto openssl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/openssl");
    RunTool(args, dir_);
  };
  const auto d = [&](const char* f) { return dir_ + "/" + f; };
  // The CA comes first: both signings below read its key and certificate.
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
           "/CN=test chain CA", "-keyout", d("ca.key"), "-out", d("ca.crt")});
  std::ofstream(d("server.ext")) << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  for (const char* who : {"server", "client"}) {
    const std::string key = d(who) + std::string(".key"), csr = d(who) + std::string(".csr"),
                      crt = d(who) + std::string(".crt");
    openssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", std::string("/CN=") + who, "-keyout",
             key, "-out", csr});
    std::vector<std::string> sign{
        "x509",  "-req", "-in",  csr, "-CA", d("ca.crt"), "-CAkey", d("ca.key"), "-CAcreateserial",
        "-days", "2",    "-out", crt};
    if (std::string(who) == "server") sign.insert(sign.end(), {"-extfile", d("server.ext")});
    openssl(sign);
  }
}

void TestBroker::WriteConfig() {
  std::ofstream c(dir_ + "/mosquitto.conf");
  c << "listener " << port_ << " 127.0.0.1\n"
    << "persistence true\n"
    << "persistence_location " << dir_ << "/\n"
    << "max_queued_messages " << options_.maxQueued << "\n"
    << "log_dest file " << dir_ << "/broker.log\n"
    << "log_type error\nlog_type warning\nlog_type notice\n";
  // Run as root, the broker would drop to its own user and lose this folder.
  if (::geteuid() == 0) c << "user root\n";
  if (options_.users.empty()) {
    c << "allow_anonymous true\n";
  } else {
    c << "allow_anonymous false\npassword_file " << dir_ << "/passwd\n";
  }
  if (!options_.acl.empty()) c << "acl_file " << dir_ << "/acl\n";
  if (options_.tls) {
    c << "cafile " << caFile() << "\ncertfile " << dir_ << "/server.crt\nkeyfile " << dir_
      << "/server.key\n";
    // A client certificate is taken when given; the password file still rules.
    c << "require_certificate false\n";
  }
}

void TestBroker::Start() {
  // Stop and Kill leave process_ set, so it takes Running to tell whether a launch is needed.
  if (process_ && process_->Running()) return;
  // Another test may take a free port between our look and the broker's bind:
  // then choose another, but only at the first start: clients know the port.
  const bool first = port_ == 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (first) port_ = FreePort();
    WriteConfig();
    process_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/sbin/mosquitto", "-c", dir_ + "/mosquitto.conf"},
        dir_ + "/broker.out", dir_ + "/broker.err");
    // The wait also ends when the process exits, so a lost port is retried at once instead of
    // after ten seconds; the second Running check tells that exit from a real start.
    if (WaitFor([&] { return Accepts(port_) || !process_->Running(); }, std::chrono::seconds(10)) &&
        process_->Running())
      return;
  }
  FAIL() << "mosquitto did not start: " << ReadFile(dir_ + "/broker.err") << Log();
}

void TestBroker::Stop() {
  if (!process_) return;
  process_->Signal(SIGTERM);
  process_->Wait(std::chrono::seconds(10));
}

void TestBroker::Kill() {
  if (!process_) return;
  process_->Signal(SIGKILL);
  process_->Wait(std::chrono::seconds(10));
}

void TestBroker::Signal(int signal) {
  if (process_) process_->Signal(signal);
}

std::string TestBroker::Log() const {
  return ReadFile(dir_ + "/broker.log");
}

}  // namespace dartline::uplink::testing
