#include "transaction.hpp"

namespace dartline::store {

Transaction::Transaction(Connection& db) : db_(db) {
  db_.Exec("BEGIN IMMEDIATE", "beginning a transaction");
}

Transaction::~Transaction() {
  if (done_ || !db_.InTransaction()) return;
  try {
    db_.Exec("ROLLBACK", "rolling back");
  } catch (...) {
    // Nothing of it was committed; the connection rolls back when it closes.
  }
}

void Transaction::Commit() {
  db_.Exec("COMMIT", "committing");
  done_ = true;
}

}  // namespace dartline::store
