#include "db/row_bracket.h"

#include <optional>
#include <string>
#include <utility>

#include "db/access.h"

namespace lomaxit::db {

namespace {
constexpr const char* kRowSavepoint = "SAVEPOINT LOMAXIT_ROW";
constexpr const char* kUndoRowSavepoint = "ROLLBACK TO SAVEPOINT LOMAXIT_ROW";
}  // namespace

void RowBracket::Exec(const char* sql) {
  Query& q = session_.qryWrite();
  q.SetSQL(sql);
  q.ExecSQL();
}

void RowBracket::Begin() {
  Transaction& tran = session_.tranWrite();
  savepointSet_ = false;
  if (frame_.scope == RowScope::kTransaction) {
    if (tran.InTransaction()) tran.Commit();
    tran.StartTransaction();
  } else {
    if (!tran.InTransaction()) tran.StartTransaction();
    Exec(kRowSavepoint);
    savepointSet_ = true;
  }
}

void RowBracket::BeginOneStatement() {
  if (frame_.scope == RowScope::kTransaction) {
    Begin();
    return;
  }
  savepointSet_ = false;
  if (!session_.tranWrite().InTransaction()) session_.tranWrite().StartTransaction();
}

void RowBracket::End(const RowReport& report) {
  Transaction& tran = session_.tranWrite();
  if (frame_.scope == RowScope::kTransaction && tran.InTransaction()) {
    committing_ = true;
    tran.Commit();
    committing_ = false;
    if (frame_.journal != nullptr && report.journal.userWritten) frame_.journal->RowCommitted();
  }
}

Status RowBracket::Finish(RowReport& report) {
  if (Status j = Record(report); !j.ok()) {
    (void)Undo(Error(j.message()), report);
    return j;
  }
  End(report);
  return Status::OK();
}

Status RowBracket::Record(const RowReport& report) const {
  if (frame_.journal == nullptr || !report.journal.userWritten) return Status::OK();
  return frame_.journal->RowWritten(report, frame_.scope == RowScope::kTransaction);
}

void RowBracket::Rollback() {
  Transaction& tran = session_.tranWrite();
  Query& q = session_.qryWrite();
  try {
    q.Close();
  } catch (const std::exception&) {
  }
  if (frame_.scope == RowScope::kTransaction) {
    if (tran.InTransaction()) tran.Rollback();
  } else if (savepointSet_ && tran.InTransaction()) {
    Exec(kUndoRowSavepoint);
    savepointSet_ = false;
  }
}

Status RowBracket::Undo(const Error& failure, RowReport& report) {
  report.commitUnknown =
      std::exchange(committing_, false) && (failure.IsConnectionLost() || failure.TimedOut());
  std::optional<Error> undoFailure;
  try {
    Rollback();
  } catch (const Error& e) {
    undoFailure = e;
  } catch (const std::exception& e) {
    undoFailure = Error(e.what());
  }
  std::string message = failure.what();
  if (undoFailure && message != undoFailure->what())
    message += " (then: " + std::string(undoFailure->what()) + ")";
  // A row that could not be undone leaves the transaction in an unknown state; even an undo
  // that went through (an embedded attachment shut down) leaves nothing writable. Ended on the
  // server after a request to stop (or by an administrator), the row is undone through no fault
  // of its own (kCancelled).
  Status::Code kind = KindOf(failure);
  if (undoFailure && undoFailure->TimedOut())
    kind = Status::Code::kTimedOut;
  else if (undoFailure && kind != Status::Code::kTimedOut)
    kind = Status::Code::kConnectionLost;
  return ToStatus(failure, kind, std::move(message));
}

}  // namespace lomaxit::db
