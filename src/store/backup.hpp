// A whole copy of one open file into another, through SQLite's online
// backup: every page in one step, so in one read transaction of the source,
// the copy is the file as it stood at one commit while others go on writing
// to it (WAL lets them).
#pragma once

#include "store/connection.hpp"

namespace dartline::store {

// Waits, a bounded while, for a writer that holds the source. Throws Error
// naming the copy, `to` then holding nothing of worth.
void CopyInto(Connection& from, Connection& to);

}  // namespace dartline::store
