/*
 * Implements Store over a single libpq connection. Query and Run go through Execute, which
 * prepares each statement text once per connection and binds the values as text; Exec sends plain
 * SQL. Both ways call Ensure first, which reconnects when libpq reports the connection as lost,
 * and Check afterwards, which turns a failed result into a StoreError marked transient,
 * unreachable or neither. There is no lock, so one object must not be used by two threads at once.
 */
#include "postgres_store.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>

namespace dartline::collect {
namespace {

using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

class PostgresStore final : public Store {
 public:
  // where_ is made from uri_, which works because uri_ is declared first. Error messages and
  // Describe use where_ instead of the full URI.
  explicit PostgresStore(std::string uri) : uri_(std::move(uri)), where_(Redact(uri_)) {
    Connect();
  }
  ~PostgresStore() override { PQfinish(conn_); }

  void Exec(const std::string& sql) override {
    Ensure();
    Check(Result(PQexec(conn_, sql.c_str()), &PQclear), "");
  }

  // A null cell becomes nullopt and so stays distinct from an empty text. The copy uses the length
  // libpq reports.
  std::vector<Row> Query(const std::string& sql, Values values) override {
    const Result r = Execute(sql, values);
    std::vector<Row> rows;
    const int n = PQntuples(r.get()), columns = PQnfields(r.get());
    rows.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      Row row;
      for (int c = 0; c < columns; ++c)
        row.cells.push_back(
            PQgetisnull(r.get(), i, c)
                ? std::nullopt
                : std::optional<std::string>(std::in_place, PQgetvalue(r.get(), i, c),
                                             static_cast<std::size_t>(PQgetlength(r.get(), i, c))));
      rows.push_back(std::move(row));
    }
    return rows;
  }

  // PQcmdTuples gives the row count as text, and an empty text for commands that have none; those
  // count as 0.
  std::int64_t Run(const std::string& sql, Values values) override {
    const Result r = Execute(sql, values);
    const char* n = PQcmdTuples(r.get());
    return n && *n ? std::stoll(n) : 0;
  }

  // Its tables had every column from the first.
  void AddMissingColumns(std::span<const store::AddedColumn>) override {}
  void Begin() override { Exec("BEGIN"); }
  void Commit() override { Exec("COMMIT"); }
  // Neither reconnects nor throws, so it can be called while another error is being handled. On a
  // lost connection there is nothing to undo, as the server ends the transaction with its session.
  void Rollback() override {
    if (conn_ && PQstatus(conn_) == CONNECTION_OK) PQclear(PQexec(conn_, "ROLLBACK"));
  }
  // The server frees this lock when the transaction ends, so it protects the schema work only
  // between Begin and Commit or Rollback.
  void LockSchema() override { Exec("SELECT pg_advisory_xact_lock(4419210411)"); }
  bool postgres() const override { return true; }
  std::string Describe() const override { return "PostgreSQL " + where_; }

 private:
  std::string Clean(std::string message) const {
    // libpq ends its messages with a newline. A message of nothing but newlines and blanks is cut
    // to nothing.
    const auto end = message.find_last_not_of("\n ");
    message.resize(end == std::string::npos ? 0 : end + 1);
    // libpq may quote a part of a URI it cannot read.
    return RedactIn(std::move(message), uri_);
  }

  void Connect() {
    PQfinish(conn_);
    // Prepared statements belong to the server session and are gone with it. names_ is kept, so
    // each text gets its old name again.
    prepared_.clear();
    // Set before the attempt, so that a failed one also counts towards the one second pause in
    // Ensure.
    lastAttempt_ = std::chrono::steady_clock::now();
    conn_ = PQconnectdb(uri_.c_str());
    if (PQstatus(conn_) != CONNECTION_OK) {
      const std::string why = Clean(conn_ ? PQerrorMessage(conn_) : "out of memory");
      PQfinish(conn_);  // also when the constructor throws, which no destructor follows
      // Without this the next Connect or the destructor would free the same connection twice.
      conn_ = nullptr;
      throw StoreError("cannot reach PostgreSQL at " + where_ + ": " + why, false, true);
    }
    // Notices ("relation already exists, skipping") are not for stderr.
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
  }

  // PQstatus tells only what libpq has noticed so far. The first call after a silent loss
  // therefore fails in Check, and a later one reconnects. With the last attempt at 0 s, a call at
  // 0.4 s throws at once and one at 1.2 s tries again.
  void Ensure() {
    if (conn_ && PQstatus(conn_) == CONNECTION_OK) return;
    if (std::chrono::steady_clock::now() - lastAttempt_ < std::chrono::seconds(1))
      throw StoreError("cannot reach PostgreSQL at " + where_ + ": the connection is lost", false,
                       true);
    Connect();
  }

  Result Execute(const std::string& sql, Values values) {
    Ensure();
    auto it = names_.find(sql);
    // Names count up as q0, q1 and so on. They stay unique because entries are never removed.
    if (it == names_.end()) it = names_.emplace(sql, fmt::format("q{}", names_.size())).first;
    const std::string& name = it->second;
    if (!prepared_.contains(name)) {
      Check(Result(PQprepare(conn_, name.c_str(), sql.c_str(), 0, nullptr), &PQclear), sql);
      // Reached only when Check did not throw, so a statement that failed to prepare is prepared
      // again next time.
      prepared_.insert(name);
    }
    // Copies every value, because libpq needs text that ends in a zero byte and a string_view need
    // not. A null adds an empty placeholder to keep the positions in step.
    std::vector<std::string> texts;
    texts.reserve(values.size());
    std::vector<const char*> params;
    std::vector<int> lengths;
    for (const auto& v : values) {
      if (const auto* n = std::get_if<std::int64_t>(&v))
        texts.push_back(std::to_string(*n));
      else if (const auto* t = std::get_if<std::string_view>(&v))
        texts.emplace_back(*t);
      else
        texts.emplace_back();
    }
    // Pointers are taken in a second pass, when `texts` no longer changes. A null pointer is what
    // makes a parameter NULL.
    std::size_t i = 0;
    for (const auto& v : values) {
      const bool null = std::holds_alternative<std::nullptr_t>(v);
      params.push_back(null ? nullptr : texts[i].c_str());
      lengths.push_back(static_cast<int>(texts[i].size()));
      ++i;
    }
    Result r(PQexecPrepared(conn_, name.c_str(), static_cast<int>(params.size()), params.data(),
                            lengths.data(), nullptr, 0),
             &PQclear);
    Check(r, sql);
    return r;
  }

  void Check(const Result& r, const std::string& sql) {
    // A null result means that libpq could not even make one, for example when memory ran out or
    // the command could not be sent.
    const auto status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return;
    const char* state = r ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr;
    const std::string code = state ? state : "";
    // Two writers crossed (serialization failure, deadlock): the work may be done again.
    const bool transient = code == "40001" || code == "40P01";
    // Connection exceptions (08...), the server shutting down (57P...), or no connection left.
    const bool unreachable =
        code.starts_with("08") || code.starts_with("57P") || PQstatus(conn_) != CONNECTION_OK;
    std::string message = Clean(r ? PQresultErrorMessage(r.get()) : PQerrorMessage(conn_));
    // Falls back to the connection's own message when the result carries none.
    if (message.empty()) message = Clean(PQerrorMessage(conn_));
    std::string what = "PostgreSQL at ";
    what.append(where_).append(": ").append(message);
    // Quotes at most the first 60 characters of the statement.
    if (!sql.empty()) what.append(" (in: ").append(sql, 0, 60).append(")");
    throw StoreError(what, transient, unreachable);
  }

  std::string uri_, where_;
  PGconn* conn_ = nullptr;
  std::chrono::steady_clock::time_point lastAttempt_{};
  std::map<std::string, std::string> names_;  // statement text -> its name on every connection
  std::set<std::string> prepared_;            // prepared on this connection
};

}  // namespace

std::unique_ptr<Store> OpenPostgresStore(const std::string& uri) {
  return std::make_unique<PostgresStore>(uri);
}

}  // namespace dartline::collect
