// Builds without libpq keep head office in SQLite only.
#include "postgres_store.hpp"

namespace dartline::collect {

std::unique_ptr<Store> OpenPostgresStore(const std::string& uri) {
  throw StoreError("this dartline was built without PostgreSQL: cannot use " + Redact(uri), false,
                   false);
}

}  // namespace dartline::collect
