// A prepared statement, kept for the life of its connection and used again:
// Use() starts a use, the binds go to its parameters in order, Row() steps it.
// Values reach SQL only as bound parameters, never in its text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/connection.hpp"

struct sqlite3_stmt;

namespace dartline::store {

class Statement {
 public:
  // `purpose` says what the statement is for, in its errors. Throws Error.
  Statement(Connection& db, std::string_view sql, std::string purpose);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Starts a use: the last one's row and bindings are gone.
  Statement& Use();
  Statement& Int(std::int64_t value);
  Statement& Opt(const std::optional<std::int64_t>& value);  // nullopt: NULL
  Statement& Text(std::string_view value);
  Statement& TextOrNull(std::string_view value);  // "": NULL
  Statement& Null();

  // True while a row is there. At the end, or on an error (thrown), the
  // statement is reset, so it holds no read of the file.
  bool Row();
  // Runs it to the end, its rows unread.
  void Run();
  // Ends a use before its last row, so it holds no read of the file.
  void Reset();

  // The current row's columns, from 0.
  int Columns() const;
  bool IsNull(int column) const;
  std::int64_t IntAt(int column) const;  // NULL reads 0
  std::optional<std::int64_t> OptAt(int column) const;
  std::string TextAt(int column) const;  // NULL reads ""

 private:
  void Check(int rc);
  Connection& db_;
  sqlite3_stmt* s_ = nullptr;
  std::string purpose_;
  int next_ = 1;
};

}  // namespace dartline::store
