// A whole undo on the database, for a front end: connects, makes sure the database reached is
// the one the run wrote to, takes the run back (job/undo.h) and disconnects.
#pragma once

#include <string>
#include <vector>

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

// An undo of a journaled run from start to end, for a front end that reads no journal itself
// (the window): the run read from its folder, who may have touched it, its own journal (not
// for the plan), then UndoOnDatabase.
struct JournaledUndoRequest {
  std::string folder;  // the journal's folder (JournalFolder)
  std::string runId;   // the run to take back
  // The login; an empty Database: the one the run wrote to.
  ConnectionSettings connection;
  bool dryRun = false;  // the plan only: everything rolled back, no journal of its own
};

struct UndoJobResult {
  // Where it ended when nothing was taken back.
  enum class Step { kJournal, kConnect, kDatabase, kUndo, kDone };
  Step step = Step::kDone;
  Status status;      // OK, or why nothing was taken back
  UndoResult undo;    // with Step::kUndo and kDone
  std::string ownId;  // the undo's own run in the journal (not for the dry run)
};

// The runs of the journal's folder, oldest first; a journal that cannot be read is left out.
std::vector<JournalRun> ListRuns(const std::string& folder);

UndoJobResult UndoJournaledRun(const JournaledUndoRequest& request);

}  // namespace lomaxit::job
