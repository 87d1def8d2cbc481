#include "job/undo_job.h"

#include <cctype>
#include <filesystem>
#include <memory>

namespace lomaxit::job {

namespace {

// A run's id names a file: digits, letters and dashes only.
bool PlainId(const std::string& id) {
  if (id.empty()) return false;
  for (const char ch : id)
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-') return false;
  return true;
}

}  // namespace

std::vector<JournalRun> ListRuns(const std::string& folder) {
  std::vector<JournalRun> runs;
  for (const std::string& path : ListRunFiles(folder)) {
    JournalRun run;
    if (ReadJournal(path, &run).ok()) runs.push_back(std::move(run));
  }
  return runs;
}

UndoJobResult UndoJournaledRun(const UndoRequest& request) {
  UndoJobResult result;
  auto end = [&result](UndoJobResult::Step step, Status status) {
    result.step = step;
    result.status = std::move(status);
    return result;
  };
  if (!PlainId(request.runId))
    return end(UndoJobResult::Step::kJournal,
               Status::Rejected("no run " + request.runId + " in the journal"));
  const std::string path =
      (std::filesystem::path(request.folder) / (request.runId + ".journal")).string();
  JournalRun run;
  if (Status read = ReadJournal(path, &run); !read.ok())
    return end(UndoJobResult::Step::kJournal, read);
  // What the journal says is what the undo writes: others must not have had a hand in it.
  std::string exposed;
  if (Status access = CheckJournalAccess(path, &exposed); !access.ok())
    return end(UndoJobResult::Step::kJournal, access);
  if (!run.database)
    return end(UndoJobResult::Step::kJournal,
               Status::Rejected("the journal of run " + request.runId +
                                " does not say which database it wrote to"));

  db::ConnectionSettings connection = request.connection;
  if (connection.Database.empty()) connection.Database = run.info.database;

  // The undo is a run of its own in the journal, started before anything is changed.
  std::unique_ptr<Journal> own;
  if (!request.dryRun) {
    RunInfo info;
    info.kind = "undo";
    info.mode = "undo";
    info.database = connection.Database;
    info.user = connection.UserName;
    info.undoOf = request.runId;
    if (Status started = Journal::Start(request.folder, info, &own); !started.ok())
      return end(UndoJobResult::Step::kJournal, started);
    result.ownId = own->id();
  }
  db::Session session;
  Status connected = session.ConnectDatabase(connection);
  // A read-only database would refuse every change: nothing is tried.
  if (connected.ok() && session.ReadOnly()) {
    session.DisconnectDatabase();
    connected = Status::Failed("the database " + connection.Database + " is read-only");
  }
  if (!connected.ok()) {
    if (own) (void)own->Finish({0, 0, 0, 0, connected.message()});
    return end(UndoJobResult::Step::kConnect, connected);
  }
  // The database reached must be the one the run wrote to, whatever it is called now.
  db::DatabaseIdentity reached;
  Status refused = session.ReadIdentity(&reached);
  if (refused.ok() && own) refused = own->DatabaseIdentified(reached);
  if (refused.ok()) refused = CheckSameDatabase(*run.database, reached);
  if (!refused.ok()) {
    session.DisconnectDatabase();
    if (own) (void)own->Finish({0, 0, 0, 0, refused.message()});
    return end(UndoJobResult::Step::kDatabase, refused);
  }
  result.undo = UndoRun(session, run, request.dryRun, own.get());
  session.DisconnectDatabase();
  if (own) {
    const RunSummary summary{0, 0, static_cast<int64_t>(result.undo.done.size()),
                             static_cast<int64_t>(result.undo.conflicts.size()),
                             result.undo.status.ok() ? "ok" : result.undo.status.message()};
    if (Status finished = own->Finish(summary); !finished.ok() && result.undo.status.ok())
      return end(UndoJobResult::Step::kDone, finished);
  }
  if (!result.undo.status.ok()) return end(UndoJobResult::Step::kUndo, result.undo.status);
  return end(UndoJobResult::Step::kDone, Status::OK());
}

}  // namespace lomaxit::job
