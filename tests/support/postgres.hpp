// A real PostgreSQL server for the tests: a cluster made by initdb in a
// folder of the test and run by pg_ctl (Debian's postgresql package), on a
// free loopback port and a socket in that folder, trusting local clients.
// PostgreSQL refuses to run as root: as root, the server runs as the
// unprivileged user nobody, its folder theirs (in /tmp when the test's
// folder lies under one that nobody cannot pass through).
#pragma once

#include <string>
#include <vector>

namespace dartline::uplink::testing {

class TestPostgres {
 public:
  explicit TestPostgres(const std::string& dir);  // initdb, then Start
  ~TestPostgres();

  void Start();
  void Stop();  // fast shutdown: sessions cut, what was committed kept
  // postgresql://dartline@127.0.0.1:<port>/<database>
  std::string uri(const std::string& database = "postgres") const;
  int port() const { return port_; }
  std::string Log() const;
  // Runs `sql` through `uri()` (a database to make, say); fails the test when it fails.
  void Exec(const std::string& sql) const;

 private:
  void Run(const std::vector<std::string>& argv, int seconds) const;

  std::string dir_;  // the cluster's: data/, server.log, the socket
  std::string bin_;  // where initdb and pg_ctl are
  std::string own_;  // a folder made for the cluster alone, if any
  int port_ = 0;
  bool running_ = false;
};

}  // namespace dartline::uplink::testing
