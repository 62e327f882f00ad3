// Head office's database, SQLite or PostgreSQL, behind one small interface:
// statements with bound values (never written into the SQL text), rows read
// back as text, and transactions. Every statement is written once for both
// engines, with $1, $2 ... for its values and SQL both read.
// Thread: one caller at a time.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "store/schema.hpp"

namespace dartline::collect {

// A value bound to a statement: NULL, a whole number or text.
using Value = std::variant<std::nullptr_t, std::int64_t, std::string_view>;
using Values = std::initializer_list<Value>;

// A row of a query's result; cells are NULL or their text.
struct Row {
  std::vector<std::optional<std::string>> cells;
  std::int64_t Int(std::size_t column) const;  // NULL reads 0
  std::optional<std::int64_t> MaybeInt(std::size_t column) const;
  std::string Text(std::size_t column) const;  // NULL reads ""
};

// A statement that failed. `transient`: the same work may succeed when done
// again (two writers crossed). `unreachable`: the database cannot be reached
// now; the store connects again on its next use.
class StoreError : public std::runtime_error {
 public:
  StoreError(const std::string& what, bool transient, bool unreachable)
      : std::runtime_error(what), transient_(transient), unreachable_(unreachable) {}
  bool transient() const { return transient_; }
  bool unreachable() const { return unreachable_; }

 private:
  bool transient_, unreachable_;
};

class Store {
 public:
  virtual ~Store() = default;
  // Statements without values, such as a schema.
  virtual void Exec(const std::string& sql) = 0;
  virtual std::vector<Row> Query(const std::string& sql, Values values = {}) = 0;
  // The rows it changed.
  virtual std::int64_t Run(const std::string& sql, Values values = {}) = 0;
  // Columns added since the first version, where an SQLite file lacks them.
  virtual void AddMissingColumns(std::span<const store::AddedColumn> columns) = 0;
  virtual void Begin() = 0;
  virtual void Commit() = 0;
  virtual void Rollback() = 0;  // never throws
  // Held to the end of the transaction: one migrating writer at a time.
  virtual void LockSchema() = 0;
  virtual bool postgres() const = 0;
  // Where it is, fit for a log: a password left out.
  virtual std::string Describe() const = 0;
};

// A postgresql:// or postgres:// URI, else an SQLite file's path.
bool IsPostgresUri(std::string_view where);
// The URI with any password in it (user:password@ or password=) replaced by
// "***", for logs and errors.
std::string Redact(std::string_view where);
// `message` with every password of `uri` in it replaced by "***".
std::string RedactIn(std::string message, std::string_view uri);
std::unique_ptr<Store> OpenStore(const std::string& where);

// Begin ... Commit, rolled back when left by an exception.
class StoreTransaction {
 public:
  explicit StoreTransaction(Store& store) : store_(store) { store_.Begin(); }
  ~StoreTransaction() {
    if (!done_) store_.Rollback();
  }
  StoreTransaction(const StoreTransaction&) = delete;
  StoreTransaction& operator=(const StoreTransaction&) = delete;
  void Commit() {
    store_.Commit();
    done_ = true;
  }

 private:
  Store& store_;
  bool done_ = false;
};

}  // namespace dartline::collect
