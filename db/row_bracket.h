// How one row's work is bracketed: its own transaction or a savepoint of the caller's, committed
// or undone as a whole, and handed to the journal before it stands. One bracket per row (or per
// call of rows): what it knows of the row (a savepoint set, a commit on its way) ends with it.
#pragma once

#include "db/error.h"
#include "db/row_report.h"
#include "db/session.h"
#include "import/status.h"

namespace lomaxit::db {

// Where a row runs and who records it: the writer's settings at the time the row is written,
// handed to each way of writing it.
struct RowFrame {
  RowScope scope = RowScope::kTransaction;
  RowJournal* journal = nullptr;  // null: the row is recorded nowhere
};

class RowBracket {
 public:
  RowBracket(Session& session, const RowFrame& frame) : session_(session), frame_(frame) {}
  RowBracket(const RowBracket&) = delete;
  RowBracket& operator=(const RowBracket&) = delete;

  // Starts the row: its own transaction (one left open is committed first), or a SAVEPOINT in
  // the caller's (started when none is open), which releases the previous row's.
  void Begin();
  // Starts a row that is one statement in savepoint scope: the server undoes all of a failed
  // statement, so no savepoint is set. In transaction scope, Begin.
  void BeginOneStatement();
  // Commits the row's own transaction and notes the commit in the journal. In savepoint scope
  // the row's savepoint stays: the next row's SAVEPOINT of the same name releases it, which
  // spares a round trip per row.
  void End(const RowReport& report);
  // Hands the row's changes to the journal: durably when the row commits on its own. OK
  // without a journal or when the row wrote no person.
  Status Record(const RowReport& report) const;
  // Records the row, then ends it; a journal that cannot take it undoes the row, and its
  // failure is the row's outcome. Ends a row that is written whole.
  Status Finish(RowReport& report);
  // Undoes the row after `failure` and says what became of it (see Writer::ImportRow); sets
  // the report's commitUnknown when the row's own commit lost its answer.
  Status Undo(const Error& failure, RowReport& report);

  const RowFrame& frame() const { return frame_; }

 private:
  void Exec(const char* sql);
  void Rollback();

  Session& session_;
  const RowFrame frame_;
  bool savepointSet_ = false;
  bool committing_ = false;  // the row's own commit is on its way (RowScope::kTransaction)
};

}  // namespace lomaxit::db
