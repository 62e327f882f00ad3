/*
 * Runs the Store interface's shared SQL against one SQLite file. Query and Run go through Bound,
 * which prepares a statement on first use, keeps it under its original SQL text and binds the
 * call's values. Guard turns what fails in that work into StoreError, with a busy file marked
 * transient; Rollback swallows the library's error instead. The calls share one connection and its
 * kept statements.
 */
#include "sqlite_store.hpp"

#include <map>

#include "store/schema.hpp"
#include "store/statement.hpp"

namespace dartline::collect {
namespace {

// $1, $2 ... as SQLite numbers them: ?1, ?2 ... (quoted text left alone).
std::string Numbered(const std::string& sql) {
  std::string out = sql;
  bool quoted = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // A doubled quote inside a literal, as in 'it''s', flips this twice, so the text after it
    // still counts as quoted.
    if (out[i] == '\'') quoted = !quoted;
    // Only the marker changes and the digits stay, so $12 becomes ?12 and a value used twice keeps
    // its number.
    if (!quoted && out[i] == '$' && i + 1 < out.size() && out[i + 1] >= '0' && out[i + 1] <= '9')
      out[i] = '?';
  }
  return out;
}

// A statement's first words, to say in its errors which one failed.
std::string Purpose(const std::string& sql) {
  constexpr std::size_t kWords = 48;
  return "head office's \"" + sql.substr(0, kWords) + (sql.size() > kWords ? "...\"" : "\"");
}

class SqliteStore final : public Store {
 public:
  explicit SqliteStore(const std::string& path) : path_(path), db_(Open(path)) {}

  void Exec(const std::string& sql) override {
    Guard([&] { db_.Exec(sql, "head office's journal"); });
  }

  std::vector<Row> Query(const std::string& sql, Values values) override {
    std::vector<Row> rows;
    Guard([&] {
      auto& s = Bound(sql, values);
      while (s.Row()) {
        Row row;
        // NULL stays apart from empty text, which MaybeInt relies on.
        for (int c = 0; c < s.Columns(); ++c)
          row.cells.push_back(s.IsNull(c) ? std::nullopt : std::optional(s.TextAt(c)));
        rows.push_back(std::move(row));
      }
    });
    return rows;
  }

  std::int64_t Run(const std::string& sql, Values values) override {
    std::int64_t changed = 0;
    Guard([&] {
      Bound(sql, values).Run();
      changed = db_.Changes();
    });
    return changed;
  }

  void AddMissingColumns(std::span<const store::AddedColumn> columns) override {
    Guard([&] { store::AddMissingColumns(db_, columns); });
  }

  // IMMEDIATE takes the write lock at once, so a competing writer is met here and not halfway
  // through the work.
  void Begin() override { Exec("BEGIN IMMEDIATE"); }
  void Commit() override { Exec("COMMIT"); }
  void Rollback() override {
    try {
      // SQLite can end a transaction by itself after some errors, and a ROLLBACK without one
      // fails.
      if (db_.InTransaction()) db_.Exec("ROLLBACK", "rolling back");
    } catch (const store::Error&) {
      // Nothing of it was committed.
    }
  }
  void LockSchema() override {}  // BEGIN IMMEDIATE holds the file's write lock already
  bool postgres() const override { return false; }
  std::string Describe() const override { return "SQLite file " + path_; }

 private:
  // Its writer waits on a second collector longer than the station's journal does.
  static store::Connection Open(const std::string& path) {
    store::OpenOptions options;
    options.busyWait = std::chrono::seconds(10);
    return store::Connection(path, options);
  }

  store::Statement& Bound(const std::string& sql, Values values) {
    // Keyed by the SQL as the caller wrote it, so each different text adds an entry that stays
    // until the store is destroyed.
    auto it = statements_.find(sql);
    if (it == statements_.end())
      it = statements_
               .emplace(sql, std::make_unique<store::Statement>(db_, Numbered(sql), Purpose(sql)))
               .first;
    auto& s = it->second->Use();
    for (const auto& v : values) {
      if (const auto* n = std::get_if<std::int64_t>(&v))
        s.Int(*n);
      else if (const auto* t = std::get_if<std::string_view>(&v))
        s.Text(*t);
      else
        s.Null();
    }
    return s;
  }

  template <typename F>
  void Guard(F&& f) {
    try {
      f();
    } catch (const StoreError&) {
      // Passed on as it is; the last handler would clear its transient and unreachable flags.
      throw;
    } catch (const store::Error& e) {
      // A busy file (another writer past its wait) may take the same work later.
      throw StoreError(e.what(), e.busy(), false);
    } catch (const std::exception& e) {
      throw StoreError(e.what(), false, false);
    }
  }

  std::string path_;
  store::Connection db_;
  // Declared after db_, so the statements are destroyed before the connection they were prepared
  // on.
  std::map<std::string, std::unique_ptr<store::Statement>> statements_;
};

}  // namespace

std::unique_ptr<Store> OpenSqliteStore(const std::string& path) {
  return std::make_unique<SqliteStore>(path);
}

}  // namespace dartline::collect
