// Writes one validated row: finds or inserts the person, resolves department and access level,
// sets the card; all in one transaction that is committed or rolled back as a whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/error.h"
#include "db/session.h"
#include "import/profile.h"
#include "import/row.h"
#include "import/run.h"

namespace lomaxit::db {

// What the last ImportRow did, for reports (dry run, summary figures). Describes the row's
// work as done; when ImportRow did not return OK, that work has been undone.
struct RowReport {
  bool inserted = false;  // false: an existing person was updated
  int32_t userId = 0;
  std::vector<std::string> departmentsCreated;
  bool cardAssigned = false;
  int32_t cardCode = 0;
  int32_t cardMovedFrom = 0;  // previous holder when the card belonged to someone else, else 0
};

// How a row's work is bracketed.
enum class RowScope {
  // Each row in a transaction of its own: a transaction left open is committed first, the
  // row's transaction is committed at its end or rolled back on failure.
  kTransaction,
  // The caller holds one open transaction (started here when none is open) and ends it
  // itself; each row starts with a SAVEPOINT (which releases the previous row's) and a failed
  // row is undone with ROLLBACK TO SAVEPOINT. Nothing is committed here.
  kSavepoint,
};

class Writer : public RowWriter {
 public:
  // Both must outlive the writer. The writer uses the session's transaction and query only.
  Writer(Session& session, const TImportProfile& profile);

  // Writes the row in its scope; never throws. OK, or the row's failure (the server's text)
  // after its work has been undone: kFailed when the connection is still usable;
  // kConnectionLost (kTimedOut for a call cancelled past its time limit) when it is gone or
  // the undo itself failed, so that nothing more may be written on it.
  Status ImportRow(const Row& row) override;
  const RowReport& LastReport() const { return report_; }
  // The server's error of the last failed row, with its codes; empty after a written row.
  const std::optional<Error>& LastError() const { return lastError_; }

  void SetRowScope(RowScope scope) { scope_ = scope; }

  // The steps of a row, each on the session's one query inside the row's transaction.
  int32_t InsertUser(const Row& row);
  void UpdateUser(const Row& row, int32_t userId);
  void StoreCard(int32_t userId, int32_t code);
  void ReleaseCards(int32_t userId);
  void AssignCard(int32_t userId, int32_t code);
  // The department's identifier, creating it when missing; 0 for an empty name or when a
  // step fails (so that DEPT_ID becomes NULL). A failure after the department was found gives
  // that department. A failed insert of a new department gives 0, never the identifier that
  // was computed for it: that one may belong to a department another client created meanwhile.
  // A lost connection is thrown, not turned into 0.
  int32_t FindDepartment(const std::string& name);
  // The access level's identifier; 0 for an empty name, an unknown name or a failure before
  // the level was read (a lost connection is thrown). Never creates anything.
  int32_t FindAccessLevel(const std::string& name);

 private:
  // Binds the 18 columns shared by insert and update from parameter `first` on; returns the
  // index of the next parameter.
  unsigned BindUserColumns(Query& q, const Row& row, unsigned first, int32_t dept, int32_t acl);
  Status Undo(const Error& failure);
  void BeginRow();
  void EndRow();
  void UndoRow();
  void Exec(const char* sql);
  // One more than this is the next free identifier: MAX of the key, read afresh every time,
  // starting from the `known` highest value of an earlier call (0: none yet).
  int32_t Highest(const char* wholeTable, const char* fromKnown, int32_t& known);

  Session& session_;
  const TImportProfile& profile_;
  RowReport report_;
  std::optional<Error> lastError_;
  RowScope scope_ = RowScope::kTransaction;
  bool savepointSet_ = false;
  int32_t knownMaxUserId_ = 0;
  int32_t knownMaxDeptId_ = 0;
};

}  // namespace lomaxit::db
