// Head office's database on a PostgreSQL server (libpq), shared by any
// number of collectors. A lost connection is made again on the next use, at
// most once a second; until then every call fails as unreachable.
#pragma once

#include <memory>
#include <string>

#include "collect/store.hpp"

namespace dartline::collect {

// `uri`: postgresql://[user@]host[:port]/database[?...]. Its password is
// best kept out of it (PGPASSFILE or ~/.pgpass); when there, no log or error
// shows it. Throws StoreError when the server cannot be reached.
std::unique_ptr<Store> OpenPostgresStore(const std::string& uri);

}  // namespace dartline::collect
