// A whole undo on the database, for a front end: connects, makes sure the database reached is
// the one the run wrote to, takes the run back (job/undo.h) and disconnects.
#pragma once

#include "import/status.h"
#include "job/journal.h"
#include "job/report.h"
#include "job/undo.h"

namespace lomaxit::job {

struct UndoRequest {
  ConnectionSettings connection;
  const JournalRun* run = nullptr;  // the run to take back
  bool dryRun = false;              // shows what would be done, changes nothing
  bool anyDatabase = false;         // takes it back even where it is not the run's database
  Journal* own = nullptr;           // the undo's own journal (null: not recorded)
};

struct UndoOutcome {
  // How far the undo got; each stage but kUndone has changed nothing in the database.
  enum class Stage {
    kNotConnected,   // `status`: why the connect failed, or that the database is read-only
    kUnidentified,   // `status`: why the database's identity could not be read
    kNotRecorded,    // `status`: why the identity could not be written to `own`
    kOtherDatabase,  // `status`: how the database differs from the one the run wrote to
    kUndone,         // `result` tells what was taken back
  };
  Stage stage = Stage::kNotConnected;
  Status status;
  UndoResult result;
};

// Never leaves the connection open.
UndoOutcome UndoOnDatabase(const UndoRequest& request);

}  // namespace lomaxit::job
