// Head office's database in one SQLite file (WAL, synchronous=FULL): the
// embedded default, for one collector.
#pragma once

#include <memory>
#include <string>

#include "collect/store.hpp"

namespace dartline::collect {

std::unique_ptr<Store> OpenSqliteStore(const std::string& path);

}  // namespace dartline::collect
