// The generators that number USERS.USER_ID when the installation inserts a person itself, and
// moving them past the identifiers an import gave: the import numbers new people MAX + 1, and a
// generator left behind makes the installation's own next insert a duplicate key.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/access.h"
#include "import/status.h"

namespace lomaxit::db {

// One generator that numbers USER_ID, and what moving it came to.
struct GeneratorAdvance {
  std::string name;       // as RDB$GENERATORS holds it
  bool identity = false;  // USER_ID's identity column; else a BEFORE INSERT trigger's
  int64_t before = 0;     // its value when it was read
  int64_t after = 0;      // its value afterwards; with `apply` off, what it would be
  bool Moves() const { return after > before; }
};

// The generators that give USER_ID a value on an insert that leaves it out: the identity of
// the column (Firebird 3 and later), and each generator that an active trigger of USERS firing
// BEFORE INSERT draws from when that trigger also reads or sets USER_ID (RDB$DEPENDENCIES).
// Read from the system tables in a transaction of their own. Throws Error.
std::vector<GeneratorAdvance> FindUserIdGenerators(Database& db);

// `name` as a delimited identifier: in double quotes, inner quotes doubled. Only names read
// from the system tables are made into SQL this way.
std::string QuotedIdentifier(const std::string& name);

// Each generator of FindUserIdGenerators moved on by what it lacks to reach `highest`, never
// back (GEN_ID is not undone by a rollback: it is run in a transaction of its own, after the
// rows' commits). With `apply` off they are only read: what a run would do. `done` gets every
// generator found, moved or not. OK, or why not (kFailed, kConnectionLost, kTimedOut).
Status AdvanceUserIdGenerators(Database& db, int64_t highest, bool apply,
                               std::vector<GeneratorAdvance>* done);

}  // namespace lomaxit::db
