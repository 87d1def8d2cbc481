// What the rows of one writer learn once and share, whichever way each is written: the highest
// identifiers known so far, what the server is, and the stored columns of CARDS. One object,
// owned by the Writer and handed to each way of writing a row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/server.h"
#include "db/stored_row.h"

namespace lomaxit::db {

class Session;

// The stored columns of CARDS as this database has them, with what is made of them: the read
// of a person's cards of STATUS 1, every column as text, locked; and the procedure's text of a
// released card.
struct CardColumns {
  std::vector<StoredColumn> columns;
  std::string select, packed;
};

class RunFacts {
 public:
  // The highest USER_ID and DEPT_ID the last row found (0: none yet): the next look-up of MAX
  // starts there instead of reading the whole table. Read and written by both ways of writing.
  int32_t knownMaxUserId = 0;
  int32_t knownMaxDeptId = 0;
  // What the server is, read with the first call of the procedure (CallForms::Choose).
  ServerInfo server;

  // Read once per writer (a connection's run), in the write transaction the first row that
  // needs them has open (started when none is).
  const CardColumns& Cards(Session& session);

 private:
  std::optional<CardColumns> cards_;
};

}  // namespace lomaxit::db
