#include "job/undo_job.h"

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
  out.stage = UndoOutcome::Stage::kUndone;
  if (Status i = session.ReadIdentity(&reached); !i.ok()) {
    out.stage = UndoOutcome::Stage::kUnidentified;
    out.status = i;
  } else if (request.own != nullptr) {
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
  out.result = UndoRun(session, *request.run, request.dryRun, request.own);
  session.DisconnectDatabase();
  return out;
}

}  // namespace lomaxit::job
