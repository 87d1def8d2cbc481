/*
 * Checks everything that could forbid an undo before a row is touched, then hands the work to
 * UndoRun and turns the outcome into a step and a status. UndoJournaledRun reads and vets the
 * journal, fills an UndoRequest and starts the undo's own journal; UndoOnDatabase connects,
 * compares identities and runs it. The stage returned by the second decides which step the first
 * reports. Any early end after the own journal was started still closes it with the reason.
 */
#include "job/undo_job.h"

#include <memory>

#include "db/session.h"

namespace lomaxit::job {

UndoOutcome UndoOnDatabase(const UndoRequest& request) {
  UndoOutcome out;
  db::Session session;
  Status c = session.ConnectDatabase(request.connection);
  // A read-only database would refuse every change: nothing is tried.
  if (c.ok() && session.ReadOnly()) {
    session.DisconnectDatabase();
    c = Status::Failed("the database " + request.connection.Database + " is read-only");
  }
  if (!c.ok()) {
    out.stage = UndoOutcome::Stage::kNotConnected;
    out.status = c;
    return out;
  }
  // The database reached must be the one the run wrote to, whatever it is called now.
  db::DatabaseIdentity reached;
  // Set ahead as "nothing against it so far": each check below that fails overwrites it, and the
  // later ones run only while it still holds.
  out.stage = UndoOutcome::Stage::kUndone;
  if (Status i = session.ReadIdentity(&reached); !i.ok()) {
    out.stage = UndoOutcome::Stage::kUnidentified;
    out.status = i;
  } else if (request.own != nullptr) {
    // Recorded before the comparison below, so the undo's journal names the database reached even
    // when that one is then refused.
    if (Status w = request.own->DatabaseIdentified(reached); !w.ok()) {
      out.stage = UndoOutcome::Stage::kNotRecorded;
      out.status = w;
    }
  }
  if (out.stage == UndoOutcome::Stage::kUndone && request.run->database && !request.anyDatabase)
    if (Status same = CheckSameDatabase(*request.run->database, reached); !same.ok()) {
      out.stage = UndoOutcome::Stage::kOtherDatabase;
      out.status = same;
    }
  if (out.stage != UndoOutcome::Stage::kUndone) {
    session.DisconnectDatabase();
    return out;
  }
  // The stage stays kUndone even if UndoRun rolled everything back; only `result.status` tells, so
  // callers must look at both.
  out.result = UndoRun(session, *request.run, request.dryRun, request.own);
  session.DisconnectDatabase();
  return out;
}

std::vector<JournalRun> ListRuns(const std::string& folder) {
  std::vector<JournalRun> runs;
  for (const std::string& path : ListRunFiles(folder)) {
    JournalRun run;
    if (ReadJournal(path, &run).ok()) runs.push_back(std::move(run));
  }
  return runs;
}

UndoJobResult UndoJournaledRun(const JournaledUndoRequest& request) {
  UndoJobResult result;
  // Works on the one `result`, so what was filled in earlier, such as `ownId`, goes out with every
  // later end.
  auto end = [&result](UndoJobResult::Step step, Status status) {
    result.step = step;
    result.status = std::move(status);
    return result;
  };
  const std::string path = RunJournalPath(request.folder, request.runId);
  if (path.empty())
    return end(UndoJobResult::Step::kJournal,
               Status::Rejected("no run " + request.runId + " in the journal"));
  JournalRun run;
  if (Status read = ReadJournal(path, &run); !read.ok())
    return end(UndoJobResult::Step::kJournal, read);
  // What the journal says is what the undo writes: others must not have had a hand in it.
  std::string exposed;
  if (Status access = CheckJournalAccess(path, &exposed); !access.ok())
    return end(UndoJobResult::Step::kJournal, access);
  // UndoOnDatabase skips its comparison for a run without a recorded identity, so such a run has
  // to be stopped here.
  if (!run.database)
    return end(UndoJobResult::Step::kJournal,
               Status::Rejected("the journal of run " + request.runId +
                                " does not say which database it wrote to"));

  UndoRequest undo;
  undo.connection = request.connection;
  if (undo.connection.Database.empty()) undo.connection.Database = run.info.database;
  undo.run = &run;
  undo.dryRun = request.dryRun;

  // The undo is a run of its own in the journal, started before anything is changed.
  std::unique_ptr<Journal> own;
  if (!request.dryRun) {
    RunInfo info;
    info.kind = "undo";
    info.mode = "undo";
    info.database = undo.connection.Database;
    info.user = undo.connection.UserName;
    info.undoOf = request.runId;
    if (Status started = Journal::Start(request.folder, info, &own); !started.ok())
      return end(UndoJobResult::Step::kJournal, started);
    result.ownId = own->id();
    undo.own = own.get();
  }
  const UndoOutcome outcome = UndoOnDatabase(undo);
  if (outcome.stage != UndoOutcome::Stage::kUndone) {
    // The reason is already on its way to the caller, so a failure to write it here is dropped.
    if (own) (void)own->Finish({0, 0, 0, 0, outcome.status.message()});
    return end(outcome.stage == UndoOutcome::Stage::kNotConnected ? UndoJobResult::Step::kConnect
                                                                  : UndoJobResult::Step::kDatabase,
               outcome.status);
  }
  result.undo = outcome.result;
  if (own) {
    // Departments kept and things unknown are not counted, only changes done and conflicts.
    const RunSummary summary{0, 0, static_cast<int64_t>(result.undo.done.size()),
                             static_cast<int64_t>(result.undo.conflicts.size()),
                             result.undo.status.ok() ? "ok" : result.undo.status.message()};
    // Step kDone with a failed status: the undo itself went through, but the end of its journal
    // could not be written. Had the undo failed too, its own status goes first, below.
    if (Status finished = own->Finish(summary); !finished.ok() && result.undo.status.ok())
      return end(UndoJobResult::Step::kDone, finished);
  }
  if (!result.undo.status.ok()) return end(UndoJobResult::Step::kUndo, result.undo.status);
  return end(UndoJobResult::Step::kDone, Status::OK());
}

}  // namespace lomaxit::job
