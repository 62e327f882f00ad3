// Head office's tables, the same on SQLite and PostgreSQL, brought up to
// date by numbered migrations: `schema_version` lists those applied, each
// once, in order, under a lock that lets one collector migrate at a time.
// A migration is never changed once released; a new one is added.
#pragma once

#include "collect/store.hpp"

namespace dartline::collect {

// The newest schema version this build knows.
int SchemaVersion();
// Applies what `store` lacks; throws when it holds a newer schema than this
// build knows (a newer collector migrated it: this one could misread it).
void Migrate(Store& store);

}  // namespace dartline::collect
