// Head office's journal on a real PostgreSQL server started by the test:
// writers that store the same messages at once keep each once, and no log
// or error shows a password.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "collect/merged_journal.hpp"
#include "collect/report.hpp"
#include "collect/schema.hpp"
#include "support/broker.hpp"
#include "support/postgres.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace dartline::uplink::testing {
namespace {

using collect::MergedJournal;
using support::RunDartline;
using support::TempDir;

SaleMessage Version(const std::string& station, std::int64_t seq) {
  SaleMessage s;
  s.station = station;
  s.seq = seq;
  s.sale = (seq + 1) / 2;  // each sale twice: its figures changed after its outcome
  s.pump = 1 + static_cast<int>(s.sale % 2);
  s.nozzle = 1;
  s.grade = "95";
  s.price = 200;
  s.volume = 1000 + s.sale + (seq % 2 ? 0 : 10);
  s.amount = s.volume * 2;
  s.totalBefore = 5000 * s.sale;
  s.totalAfter = *s.totalBefore + s.volume;
  s.outcome = seq % 2 ? "stopped" : "completed";
  s.requestedAt = *ParseTime("2026-12-18T10:00:00Z") + std::chrono::minutes(s.sale);
  s.finishedAt = s.requestedAt + std::chrono::seconds(40);
  return s;
}

// Two collectors on one database, each storing every message, one from the
// first and one from the last: whichever commits a number first keeps it,
// the other reads it back as a repeat; a sale ends in its latest version; a
// message of another sale under a held id is kept aside once.
TEST(PostgresJournal, WritersStoringTheSameMessagesAtOnceKeepEachOnce) {
  TempDir dir;
  TestPostgres pg(dir.path());
  pg.Exec("CREATE DATABASE office");
  std::vector<SaleMessage> messages;
  for (const char* station : {"s1", "s2", "s3"})
    for (std::int64_t seq = 1; seq <= 80; ++seq) messages.push_back(Version(station, seq));

  std::vector<std::unique_ptr<MergedJournal>> writers(2);
  std::vector<std::vector<MergedJournal::Stored>> results(2);
  std::vector<std::string> errors(2);
  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < 2; ++w)
    threads.emplace_back([&, w] {
      try {
        // Both migrate the empty database at once, too.
        writers[w] = std::make_unique<MergedJournal>(pg.uri("office"));
        for (std::size_t i = 0; i < messages.size(); ++i) {
          const auto& m = messages[w == 0 ? i : messages.size() - 1 - i];
          results[w].push_back(writers[w]->Store(m, Encode(m)));
        }
        if (w == 1) std::reverse(results[w].begin(), results[w].end());
      } catch (const std::exception& e) {
        errors[w] = e.what();
      }
    });
  for (auto& t : threads) t.join();
  ASSERT_EQ(errors, std::vector<std::string>(2)) << pg.Log();

  using Stored = MergedJournal::Stored;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto a = results[0][i], b = results[1][i];
    EXPECT_TRUE(a == Stored::Repeat || b == Stored::Repeat) << "message " << i;
  }
  EXPECT_EQ(std::count(results[0].begin(), results[0].end(), Stored::Conflict) +
                std::count(results[1].begin(), results[1].end(), Stored::Conflict),
            0);
  SaleMessage other = Version("s2", 81);
  other.sale = 3;
  other.pump = 4;  // another pump: another sale under id 3
  EXPECT_EQ(writers[0]->Store(other, Encode(other)), Stored::Conflict);
  EXPECT_EQ(writers[1]->Store(other, Encode(other)), Stored::Repeat);

  std::vector<SaleMessage> latest;
  for (const auto& m : messages)
    if (m.seq % 2 == 0 && m.seq <= 80) latest.push_back(m);
  auto held = writers[0]->Sales();
  const auto order = [](const SaleMessage& x, const SaleMessage& y) {
    return std::tie(x.station, x.sale) < std::tie(y.station, y.sale);
  };
  std::sort(latest.begin(), latest.end(), order);
  std::sort(held.begin(), held.end(), order);
  EXPECT_EQ(held, latest);
  auto& db = writers[1]->store();
  EXPECT_EQ(db.Query("SELECT count(*) FROM received").at(0).Int(0),
            static_cast<std::int64_t>(messages.size()) + 1);  // and the other sale
  EXPECT_EQ(db.Query("SELECT count(*), max(version) FROM schema_version").at(0).cells,
            (std::vector<std::optional<std::string>>{std::to_string(collect::SchemaVersion()),
                                                     std::to_string(collect::SchemaVersion())}));
  // An outcome this build does not know, and a field it does not read, from
  // a newer station: kept as they came, the field's bytes in the digest.
  auto newer = nlohmann::json::parse(Encode(Version("s3", 99)));
  newer["outcome"] = "not_started";
  newer["refund"] = 120;
  const auto decoded = DecodeStationMessage(newer.dump());
  ASSERT_TRUE(decoded.message) << decoded.error;
  EXPECT_EQ(writers[0]->Store(*decoded.message, newer.dump()), Stored::Added);
  EXPECT_EQ(db.Query("SELECT outcome FROM sales WHERE station = 's3' AND sale = 50").at(0).Text(0),
            "not_started");

  const auto report = collect::Report(*writers[1]);
  EXPECT_NE(report.find("s2 number 81: sale id held already"), std::string::npos) << report;
  EXPECT_NE(report.find("s1               95              40"), std::string::npos) << report;
}

TEST(PostgresJournal, NoPasswordInLogsOrErrors) {
  struct Case {
    std::string uri, redacted;
  };
  for (const auto& c : std::vector<Case>{
           {"postgresql://office:pw-s3cret@db.example/chain",
            "postgresql://office:***@db.example/chain"},
           {"postgres://office:p%40ss@127.0.0.1:5433/chain?sslmode=require",
            "postgres://office:***@127.0.0.1:5433/chain?sslmode=require"},
           {"postgresql://office@127.0.0.1/chain?sslmode=require&password=pw-s3cret&x=1",
            "postgresql://office@127.0.0.1/chain?sslmode=require&password=***&x=1"},
           {"postgresql://127.0.0.1/chain", "postgresql://127.0.0.1/chain"},
           {"/var/lib/dartline/office.db", "/var/lib/dartline/office.db"},
       })
    EXPECT_EQ(collect::Redact(c.uri), c.redacted) << c.uri;

  // Nothing listens there: the error names the server, not the password.
  TempDir dir;
  const std::string port = std::to_string(FreePort());
  for (const auto& uri : {"postgresql://office:pw-s3cret@127.0.0.1:" + port + "/chain",
                          "postgresql://office@127.0.0.1:" + port + "/chain?password=pw-s3cret",
                          // One libpq cannot read: its message may quote the URI.
                          "postgresql://office:pw-s3cret@127.0.0.1:" + port + "/chain?bogus=%zz"}) {
    const auto r = RunDartline(dir.path(), {"collect", "--report", "--db", uri});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("PostgreSQL"), std::string::npos) << r.err;
    EXPECT_EQ((r.out + r.err).find("s3cret"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace dartline::uplink::testing
