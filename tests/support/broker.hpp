// A real mosquitto broker for the tests, on a free loopback port, with its
// files (configuration, persistence, log, and on request a CA, server and
// client certificates, a password file and an ACL) in a folder of the test.
// Stopped and started again on the same port, keeping its persisted state.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace dartline::uplink::testing {

struct BrokerUser {
  std::string name, password;
};

struct BrokerOptions {
  bool tls = false;               // TLS only, with a CA made here
  std::vector<BrokerUser> users;  // a password file; no anonymous clients then
  std::string acl;                // text of an ACL file, when not empty
  int maxQueued = 0;              // messages kept for a client away; 0: no limit
};

class TestBroker {
 public:
  TestBroker(const std::string& dir, BrokerOptions options = {});
  ~TestBroker();

  void Start();
  void Stop();  // SIGTERM: the broker saves its sessions and queued messages
  void Kill();  // SIGKILL
  void Signal(int signal);
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Log() const;

  // Made when tls: the CA that signed the broker's certificate, and a client
  // certificate and key signed by it.
  std::string caFile() const { return dir_ + "/ca.crt"; }
  std::string clientCert() const { return dir_ + "/client.crt"; }
  std::string clientKey() const { return dir_ + "/client.key"; }

 private:
  void WriteConfig();
  void MakeCertificates();

  std::string dir_;
  BrokerOptions options_;
  int port_ = 0;
  std::unique_ptr<support::Process> process_;
};

// Runs a program to its end (absolute path); fails the test when it fails.
void RunTool(std::vector<std::string> argv, const std::string& dir);

// A port free on 127.0.0.1 just now.
int FreePort();

}  // namespace dartline::uplink::testing
