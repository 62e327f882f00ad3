// BEGIN IMMEDIATE ... COMMIT: the write lock taken at the start, so that two
// writers never find out at their first write that one must give way. Rolled
// back when left without Commit (by an exception).
#pragma once

#include "store/connection.hpp"

namespace dartline::store {

class Transaction {
 public:
  explicit Transaction(Connection& db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  // Returns once the transaction is on disk (as durable as the connection).
  void Commit();

 private:
  Connection& db_;
  bool done_ = false;
};

}  // namespace dartline::store
