// An undo of a journaled run from start to end for a front end that opens no database itself:
// the run read from the journal, its own journal, the connect, the check that the database is
// the run's, the undo (or its dry run), and the disconnect.
#pragma once

#include <string>
#include <vector>

#include "db/session.h"
#include "import/status.h"
#include "job/journal.h"
#include "job/undo.h"

namespace lomaxit::job {

struct UndoRequest {
  std::string folder;  // the journal's folder (JournalFolder)
  std::string runId;   // the run to take back
  // The login; an empty Database: the one the run wrote to.
  db::ConnectionSettings connection;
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

UndoJobResult UndoJournaledRun(const UndoRequest& request);

}  // namespace lomaxit::job
