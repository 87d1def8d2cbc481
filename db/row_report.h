// What a row of the import did and how a writer is asked to write it: the reports, the journal's
// seam, the options and scopes that db::Writer and each of its ways of writing a row share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "import/profile.h"
#include "import/status.h"

namespace lomaxit::db {

// Texts stored cut to the column's length: the user columns that take only the start of
// their field.
struct CutColumn {
  const char* column;
  int32_t TImportProfile::*field;
  size_t length;  // bytes kept
};
inline constexpr CutColumn kCutColumns[] = {
    {"PASP_SERIES", &TImportProfile::DocSer, 8},
    {"PASP_NUMBER", &TImportProfile::DocNumber, 8},
    {"POSITION", &TImportProfile::Position, 128},
    {"TA_MARK", &TImportProfile::TAMark, 16},
};

// One user column whose value an update would change; values as the database reads them
// (texts in Windows-1251, dates as YYYY-MM-DD), nullopt for NULL.
struct ColumnChange {
  const char* column;
  std::optional<std::string> before;
  std::optional<std::string> after;
};

// One stored value of a row, as text (db/stored_row.h), with the column it belongs to.
struct StoredValue {
  std::string column, type;  // the column's name and type as the server described them
  std::optional<std::string> value;
};

// A card's row as the import found it, for putting it back.
struct CardRow {
  int32_t number = 0;
  std::optional<int32_t> type, segment;  // CARD_TYPE, DB_SEG
  // Every stored column of the row, the three above among them, in the table's order. Empty in
  // the journal of an earlier version, which knew the three alone.
  std::vector<StoredValue> columns;
};

// What a row changed, read by the very statements that changed it (inside the row's own
// transaction), for the journal of the run. Values as the database reads them (texts in
// Windows-1251, dates as YYYY-MM-DD), nullopt for NULL.
struct RowChanges {
  // The person's user columns (FAMILY .. ACC_LVL, as Writer::UserColumnNames) were written:
  // `after` holds them as the row left them, `before` as an update found them (empty after an
  // insert).
  bool userWritten = false;
  std::vector<std::optional<std::string>> before, after;
  // The person's cards of STATUS 1 the row deleted; `releasedIncomplete`: more than the call
  // could tell.
  std::vector<CardRow> released;
  bool releasedIncomplete = false;
  // The card of the row was an existing row, re-pointed: its USER_ID and STATUS before.
  std::optional<int32_t> previousHolder, previousStatus;
};

// What the last ImportRow did, for reports (dry run, summary figures). Describes the row's
// work as done; when ImportRow did not return OK, that work has been undone.
struct RowReport {
  bool inserted = false;  // false: an existing person was found
  // The person the look-up found or the insert created. Set as soon as it is known, so that a
  // row that fails afterwards still names whom it matched (0 when the insert itself failed).
  int32_t userId = 0;
  // `userId` names the person the row matched (0 is an identifier like any other).
  bool matched = false;
  std::vector<std::string> departmentsCreated;
  bool cardAssigned = false;
  int32_t cardCode = 0;
  // The previous holder when the card belonged to someone else (cardChange kMoved), else 0.
  int32_t cardMovedFrom = 0;
  // What happened to the card's row.
  enum class CardChange {
    kNone,         // no card given
    kNew,          // no row had the code: inserted
    kReplaced,     // the person's own row of STATUS 1: deleted and inserted anew (CARD_TYPE 0,
                   // DB_SEG 1, a new issue date); told apart from kNew only when comparing
    kReactivated,  // the person's own row of another STATUS: kept, STATUS 1
    kMoved,        // another person's row: kept, now the person's (cardMovedFrom)
    kTakenOver,    // a row without a holder: kept, now the person's
  };
  CardChange cardChange = CardChange::kNone;
  // With comparing on, for a found person: the columns the update changes (empty: none).
  bool compared = false;
  std::vector<ColumnChange> changes;
  // With skipping on: the person's columns and cards already held what the row would write,
  // and no statement was run for them.
  bool unchanged = false;
  // The access-level name that ACC_LEVELS does not hold, or one longer than its column
  // (ACC_LVL is then NULL); else empty.
  std::string unknownAccessLevel;
  // Look-ups this user may not make, which give "none" (DEPT_ID or ACC_LVL NULL): the table
  // cannot be read (no right, or the table or its name column is missing here), or a missing
  // department may not be added (no right to insert). Bits of LookupLeftOut; 0: none.
  enum LookupLeftOut : unsigned {
    kDepartmentUnreadable = 1,
    kDepartmentNotCreated = 2,
    kAccessLevelUnreadable = 4,
  };
  unsigned lookupsLeftOut = 0;
  // The changes themselves, for the journal.
  RowChanges journal;
  // The document place is longer than its column today (the widening of the schema adjustment
  // was not applied): the column's length, else 0.
  int32_t documentPlaceLimit = 0;
  // The row's own commit was sent and its answer went with the connection: the server may
  // have kept the row whole or not at all, and nobody here can tell which.
  bool commitUnknown = false;
};

// One person of the profile's group as stored (texts in Windows-1251, NULL as empty), with
// the numbers of their cards of STATUS 1 in ascending order.
struct GroupPerson {
  int32_t userId = 0;
  std::string family, name, middleName;
  std::vector<int32_t> cards;
};

// Where a writer records each row's changes before they stand. A row in a transaction of its
// own is recorded durably before its commit; a row of a shared transaction is recorded as it is
// written, and the owner of that transaction makes the records durable before committing it.
class RowJournal {
 public:
  virtual ~RowJournal() = default;
  // OK, or kIoError: the row is then undone and the run must stop.
  virtual Status RowWritten(const RowReport& report, bool durable) = 0;
  // The writer committed the row it recorded last.
  virtual void RowCommitted() = 0;
};

// How a writer reports and what it may leave out. All off by default: every found person is
// written, as the import has always done.
struct WriterOptions {
  // Reads a found person's columns before the update, for the report's `changes`.
  bool compare = false;
  // A found person whose columns and cards already hold what the row would write gets no
  // statement at all (triggers on USERS and CARDS do not fire for nothing). Implies compare.
  bool skipUnchanged = false;
  // The length of USERS.PASP_COMMENT when the schema adjustment was left out (the dry run):
  // a longer document place is cut to it and reported, as the widened column would take it.
  // 0: the column has been adjusted.
  int32_t documentPlaceLimit = 0;
  // Runs each statement of a row from the client instead of the server-side procedure
  // (db/row/row_procedure.sql, one call per row). Comparing and skipping always do.
  bool statementPath = false;
  // How the calls carry the procedure: chosen by the server (declared inside each call where
  // the server takes sub-procedures, its body written out for each row where it does not), or
  // one of the two forced (for tests, which run both against one server).
  enum class RowForm { kByServer, kDeclared, kInlined };
  RowForm rowForm = RowForm::kByServer;
};

// What one row of ImportRows or ImportLines came to.
struct RowOutcome {
  Status status;  // a failed row's carries the server's codes and SQLSTATE
  RowReport report;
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

// How a writer wrote its rows, for the run's report: each statement of a row from the client,
// or the server-side calls with the procedure declared in them or its body written out for
// each row.
enum class RowPath { kStatements, kCalls, kInlinedCalls };

}  // namespace lomaxit::db
