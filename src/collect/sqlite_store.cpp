#include "sqlite_store.hpp"

#include <sqlite3.h>

#include <map>

#include "uplink/sqlite.hpp"

namespace dartline::collect {
namespace {

// $1, $2 ... as SQLite numbers them: ?1, ?2 ... (quoted text left alone).
std::string Numbered(const std::string& sql) {
  std::string out = sql;
  bool quoted = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\'') quoted = !quoted;
    if (!quoted && out[i] == '$' && i + 1 < out.size() && out[i + 1] >= '0' && out[i + 1] <= '9')
      out[i] = '?';
  }
  return out;
}

class SqliteStore final : public Store {
 public:
  explicit SqliteStore(const std::string& path) : path_(path), db_(path) {}

  void Exec(const std::string& sql) override {
    Guard([&] { db_.Exec(sql.c_str()); });
  }

  std::vector<Row> Query(const std::string& sql, Values values) override {
    std::vector<Row> rows;
    Guard([&] {
      auto& s = Bound(sql, values);
      while (s.Step()) {
        Row row;
        for (int c = 0; c < s.Columns(); ++c)
          row.cells.push_back(s.Null(c) ? std::nullopt : std::optional(s.Text(c)));
        rows.push_back(std::move(row));
      }
      s.Reset();
    });
    return rows;
  }

  std::int64_t Run(const std::string& sql, Values values) override {
    std::int64_t changed = 0;
    Guard([&] {
      auto& s = Bound(sql, values);
      while (s.Step()) {
      }
      changed = sqlite3_changes(db_.get());
      s.Reset();
    });
    return changed;
  }

  void Begin() override { Exec("BEGIN IMMEDIATE"); }
  void Commit() override { Exec("COMMIT"); }
  void Rollback() override { sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr); }
  void LockSchema() override {}  // BEGIN IMMEDIATE holds the file's write lock already
  bool postgres() const override { return false; }
  std::string Describe() const override { return "SQLite file " + path_; }

 private:
  uplink::Statement& Bound(const std::string& sql, Values values) {
    auto it = statements_.find(sql);
    if (it == statements_.end())
      it = statements_
               .emplace(sql, std::make_unique<uplink::Statement>(db_.get(), Numbered(sql).c_str()))
               .first;
    auto& s = *it->second;
    s.Reset();
    int i = 0;
    for (const auto& v : values) {
      ++i;
      if (const auto* n = std::get_if<std::int64_t>(&v))
        s.Bind(i, *n);
      else if (const auto* t = std::get_if<std::string_view>(&v))
        s.Bind(i, *t);
      else
        s.Bind(i, std::optional<std::int64_t>{});
    }
    return s;
  }

  template <typename F>
  void Guard(F&& f) {
    try {
      f();
    } catch (const StoreError&) {
      throw;
    } catch (const std::exception& e) {
      // A busy file (another writer past its timeout) may take the same work later.
      const int code = sqlite3_errcode(db_.get());
      throw StoreError(e.what(), code == SQLITE_BUSY || code == SQLITE_LOCKED, false);
    }
  }

  std::string path_;
  uplink::Database db_;
  std::map<std::string, std::unique_ptr<uplink::Statement>> statements_;
};

}  // namespace

std::unique_ptr<Store> OpenSqliteStore(const std::string& path) {
  return std::make_unique<SqliteStore>(path);
}

}  // namespace dartline::collect
