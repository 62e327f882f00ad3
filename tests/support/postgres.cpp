/*
 * Brings up a PostgreSQL cluster for one test and stops it with the object. The constructor finds
 * the server's programs, settles who owns the folder, picks a port, then runs initdb and Start.
 * These programs go through Run, which drops from root to nobody when needed. The port and the
 * data folder outlive Stop, so a later Start serves the same data at the same uri().
 */
#include "support/postgres.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "store.hpp"
#include "support/broker.hpp"
#include "support/process.hpp"

namespace dartline::uplink::testing {
namespace {

using support::Process;
using support::ReadFile;

// The newest server installed: /usr/lib/postgresql/<version>/bin.
std::string ServerBin() {
  std::string best;
  int newest = 0;
  std::error_code ec;
  // With the error code, a missing folder gives a loop of no turns instead of an exception, and
  // the result stays empty.
  for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    const int v = std::atoi(e.path().filename().c_str());
    // Versions compare as numbers, so 15 beats 9; a name that does not start with digits gives 0
    // and is passed over.
    if (v > newest && std::filesystem::exists(e.path() / "bin/pg_ctl")) {
      newest = v;
      best = (e.path() / "bin").string();
    }
  }
  return best;
}

// Whether every folder above `dir` lets others through (nobody must reach the cluster).
bool OthersPassAbove(const std::filesystem::path& dir) {
  for (auto p = dir.parent_path(); !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    // The root is its own parent, so without this the loop would not end.
    if (p == p.root_path()) break;
  }
  return true;
}

}  // namespace

TestPostgres::TestPostgres(const std::string& dir) : dir_(dir + "/pg"), bin_(ServerBin()) {
  if (bin_.empty()) {
    ADD_FAILURE() << "no PostgreSQL server under /usr/lib/postgresql (scripts/deps.sh installs it)";
    return;
  }
  if (::geteuid() == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    std::string parent = dir;
    if (!OthersPassAbove(dir)) {
      // A temporary folder under a private one (root's home, say): the
      // cluster gets a folder of its own in /tmp, removed with the server.
      std::string pattern = "/tmp/dartline-pg-XXXXXX";
      if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "cannot make a folder for PostgreSQL in /tmp";
        return;
      }
      own_ = parent = pattern;
      dir_ = parent + "/pg";
    }
    std::filesystem::create_directories(dir_);
    // The test's folder is passed through; the cluster's is nobody's alone.
    ::chmod(parent.c_str(), 0711);
    // initdb runs as nobody and must write here, so the folder changes hands before the first Run.
    if (!nobody || ::chown(dir_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
      ADD_FAILURE() << "cannot give " << dir_ << " to the user nobody";
      return;
    }
  }
  std::filesystem::create_directories(dir_);
  port_ = FreePort();
  Run({bin_ + "/initdb", "-D", dir_ + "/data", "-U", "dartline", "-A", "trust", "--locale=C",
       "--encoding=UTF8", "--no-sync"},
      120);
  Start();
}

TestPostgres::~TestPostgres() {
  // The server stops before its folder goes; immediate mode skips the shutdown checkpoint.
  if (running_) Run({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-m", "immediate", "-w", "stop"}, 60);
  std::error_code ec;
  if (!own_.empty()) std::filesystem::remove_all(own_, ec);
}

void TestPostgres::Run(const std::vector<std::string>& argv, int seconds) const {
  std::vector<std::string> full;
  if (::geteuid() == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    full = {"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
            "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups"};
  }
  full.insert(full.end(), argv.begin(), argv.end());
  // Its output in the parent folder: the cluster's own may not be ours to write.
  const std::string out = dir_ + "/../pg-tool.out", err = dir_ + "/../pg-tool.err";
  Process p(full, out, err);
  const auto status = p.Wait(std::chrono::seconds(seconds));
  // A timeout gives nullopt, which also differs from 0 and so fails here.
  ASSERT_EQ(status, 0) << argv[0] << ": " << ReadFile(out) << ReadFile(err) << Log();
}

void TestPostgres::Start() {
  // pg_ctl gives up after 60 s, within Run's 90 s, so it can report the failure itself before Run
  // would kill it.
  Run({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-l", dir_ + "/server.log", "-w", "-t", "60", "-o",
       "-c listen_addresses=127.0.0.1 -p " + std::to_string(port_) + " -k " + dir_, "start"},
      90);
  running_ = true;
}

void TestPostgres::Stop() {
  Run({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-m", "fast", "-w", "-t", "60", "stop"}, 90);
  // Keeps the destructor from stopping a server that is already down.
  running_ = false;
}

std::string TestPostgres::uri(const std::string& database) const {
  return "postgresql://dartline@127.0.0.1:" + std::to_string(port_) + "/" + database;
}

std::string TestPostgres::Log() const {
  return ReadFile(dir_ + "/server.log");
}

void TestPostgres::Exec(const std::string& sql) const {
  try {
    // An exception from opening the store is reported the same way as one from the statement.
    collect::OpenStore(uri())->Exec(sql);
  } catch (const std::exception& e) {
    ADD_FAILURE() << sql << ": " << e.what();
  }
}

}  // namespace dartline::uplink::testing
