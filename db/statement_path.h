// The statement path: each statement of a row sent from the client, one after another, in the
// row's bracket (db/row_bracket.h). The reference reading of how a row is written (the procedure,
// db/row/row_procedure.sql, is the other; tests/differential compares the two), and the way of
// the dry run, of comparing and skipping, and of the rows the calls do not serve.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "db/row_bracket.h"
#include "db/row_report.h"
#include "db/run_facts.h"
#include "db/session.h"
#include "db/user_values.h"
#include "import/profile.h"
#include "import/row.h"

namespace lomaxit::db {

class StatementPath {
 public:
  // All must outlive the path. The path uses the session's write transaction and query only.
  StatementPath(Session& session, const TImportProfile& profile, RunFacts& facts)
      : session_(session), profile_(profile), facts_(facts) {}
  StatementPath(const StatementPath&) = delete;
  StatementPath& operator=(const StatementPath&) = delete;

  // What of the writer's options the statements look at: comparing, skipping, the document
  // place's limit (WriterOptions).
  void SetOptions(const WriterOptions& options);
  // Called with each row as it starts down the statements.
  void SetRowHook(std::function<void(const Row&)> hook) { rowHook_ = std::move(hook); }

  // Writes the row in `frame`; never throws. The outcome as Writer::ImportRow tells it; `report`
  // is the row's, started afresh.
  Status WriteRow(const Row& row, const RowFrame& frame, RowReport& report);

  // Writer::ReadGroup and Writer::ReleaseCardsOf: in the session's write transaction.
  Status ReadGroup(std::vector<GroupPerson>* people);
  Status ReleaseCardsOf(const std::vector<int32_t>& userIds, RowJournal* journal,
                        RowReport& report);

  // The steps of a row, each on the session's one query inside the row's transaction, telling
  // the row's `report` what they did. They throw db::Error on a failure.
  int32_t InsertUser(const Row& row, RowReport& report);
  void UpdateUser(const Row& row, int32_t userId, RowReport& report);
  // Releases the person's cards and gives the row's (none for 0, nothing at all for -1).
  void StoreCard(int32_t userId, int32_t code, RowReport& report);
  // Deletes the person's cards of STATUS 1 one by one, each read whole (every stored column)
  // first under a lock.
  std::vector<CardRow> ReleaseCards(int32_t userId);
  void AssignCard(int32_t userId, int32_t code, RowReport& report);
  // The department's identifier, creating it when missing under the highest DEPT_ID plus one;
  // an identifier another transaction holds (a unique key or lock conflict) is passed over for
  // the next, as many times as the procedure's DEPARTMENT_TRIES says. 0 for an empty name, and
  // where this user may not read DEPARTMENTS (or it or its NAME column is missing) or may not
  // insert a missing department: that is told in the report's lookupsLeftOut. Every other
  // failure (a name longer than the column, a constraint of the table, no identifier left) is
  // thrown.
  int32_t FindDepartment(const std::string& name, RowReport& report);
  // The access level's identifier; 0 for an empty name, an unknown name or one longer than the
  // column (the report's unknownAccessLevel), and where this user may not read ACC_LEVELS (or
  // it or its ACL_NAME column is missing: lookupsLeftOut). Other failures are thrown. Never
  // creates anything.
  int32_t FindAccessLevel(const std::string& name, RowReport& report);

 private:
  UserValues Values(const Row& row, int32_t dept, int32_t acl, RowReport& report) const;
  // The columns whose stored value differs from `values`.
  std::vector<ColumnChange> Differences(int32_t userId, const UserValues& values);
  // True when the person's current cards are exactly what StoreCard would leave.
  bool CardsUnchanged(int32_t userId, int32_t code);
  // The UPDATE of the person with `values`.
  void WriteUserUpdate(const UserValues& values, int32_t userId, RowReport& report);
  // UpdateUser, or nothing when skipping is on and nothing would change; true when skipped.
  bool UpdateUserIfChanged(const Row& row, int32_t userId, RowReport& report);
  // One more than this is the next free identifier: MAX of the key, read afresh every time,
  // starting from the `known` highest value of an earlier row (0: none yet).
  int32_t Highest(const char* wholeTable, const char* fromKnown, int32_t& known);

  Session& session_;
  const TImportProfile& profile_;
  RunFacts& facts_;
  bool compare_ = false;
  bool skipUnchanged_ = false;
  int32_t documentPlaceLimit_ = 0;
  std::function<void(const Row&)> rowHook_;
};

}  // namespace lomaxit::db
