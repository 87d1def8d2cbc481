// Writes one validated row: finds or inserts the person, resolves department and access level,
// sets the card; all in one transaction that is committed or rolled back as a whole.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "db/error.h"
#include "db/server.h"
#include "db/session.h"
#include "db/stored_row.h"
#include "import/profile.h"
#include "import/row.h"
#include "import/run.h"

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

class Writer : public RowWriter {
 public:
  // Rows of one call in batches. Firebird 3.0.11 here prepares and runs calls of up to 1000
  // rows: its limits (10 MB of statement text, 64 KB for one value) do not bind. 32 rows make a
  // round trip cost 1/32 of a line while the call's text (prepared once per connection) and the
  // inputs built for every call stay small, and a row that fails makes the rows after it wait
  // for one more call only.
  static constexpr size_t kRowsPerCall = 32;
  // Rows of one call in the per-line mode, each committed on its own. A call costs three round
  // trips (start, the call, commit); 64 rows make that 0.05 a line, and the call's text is
  // prepared once per connection.
  static constexpr size_t kLinesPerCall = 64;

  // Both must outlive the writer. The writer uses the session's transaction and query only.
  Writer(Session& session, const TImportProfile& profile);
  ~Writer() override;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Writes the row in its scope; never throws. OK, or the row's failure (the server's text)
  // after its work has been undone: kFailed when the connection is still usable;
  // kConnectionLost (kTimedOut for a call cancelled past its time limit) when it is gone or
  // the undo itself failed, so that nothing more may be written on it. A failure carries the
  // server's codes and SQLSTATE of the row's own failure (not of a failed undo).
  Status ImportRow(const Row& row) override;
  // Rows in order, in the savepoint scope, as many per call to the server as one call holds
  // (kRowsPerCall). Returns the outcomes of a prefix of `rows`, at least one row: the rows
  // written, then the first that failed, written again on its own so that its failure is the
  // server's own for it, after which the call stops. A call that fails as a whole (a value of
  // some row the server cannot take) is made again with half its rows, down to one row.
  // Rows the procedure does not serve are written one at a time. LastReport() is then the
  // last outcome's.
  std::vector<RowOutcome> ImportRows(std::span<const Row* const> rows);
  // Rows in order, each in a transaction of its own (the transaction scope), as many per call
  // as one call holds (kLinesPerCall): each row commits on the server before the next starts,
  // a failed row is rolled back alone and the rows after it go on, until `stopAfter` rows have
  // failed (0: no limit). Returns the outcomes of a prefix of `rows`, at least one row. A
  // failed row is tried again alone in a transaction that is always rolled back, so that its
  // failure is the server's own text for it; when that try does not fail (what the row met
  // has changed meanwhile), it is the error code and SQLSTATE the call gave. When the
  // connection is lost during a call, every row of the call is kConnectionLost with
  // RowReport::commitUnknown (each may be stored or not); once the call has answered, each row
  // is known, whatever becomes of the commit of the call's own transaction, which holds
  // nothing (the next call meets a lost connection). Rows the procedure does not serve are written
  // one at a time. LastReport() is then the last outcome's.
  std::vector<RowOutcome> ImportLines(std::span<const Row* const> rows, int32_t stopAfter = 0);
  const RowReport& LastReport() const { return report_; }
  // What the server is, read with the first call of the procedure (empty before).
  const ServerInfo& Server() const { return server_; }
  // The way its rows go: the statements when its options or the user's rights ask for them.
  RowPath Path() const;
  // The most rows one call of batches (`perLine` false) or of the per-line mode carries here,
  // as the server's statement text limit allows: known once such a call was made.
  size_t RowsPerCall(bool perLine) const;
  // Called with each row as it starts down the statements from the client (one the procedure
  // does not serve, or one it hands back): for tests that check which way the rows went.
  void SetStatementRowHook(std::function<void(const Row&)> hook) {
    statementRowHook_ = std::move(hook);
  }

  // Every person whose "GROUP" is the profile's GroupId, in the order of USER_ID, with their
  // cards of STATUS 1. Runs in the session's write transaction, started when none is open and
  // left open for the caller to end. Never throws: OK, kFailed, kConnectionLost or kTimedOut.
  Status ReadGroup(std::vector<GroupPerson>* people);
  // Deletes the cards of STATUS 1 of each person with the statement of a row's card release,
  // in the session's write transaction (started when none is open, left open). Never throws;
  // stops at the first failure, whose work the caller undoes by rolling back.
  Status ReleaseCardsOf(const std::vector<int32_t>& userIds);

  void SetRowScope(RowScope scope) { scope_ = scope; }
  // Rows written from now on are recorded there (null: nowhere). Must outlive the writer.
  void SetJournal(RowJournal* journal) { journal_ = journal; }
  // The user columns FAMILY .. ACC_LVL without quotes, the order of RowChanges' values.
  static const std::vector<std::string>& UserColumnNames();
  void SetOptions(const WriterOptions& options) { options_ = options; }

  // The steps of a row, each on the session's one query inside the row's transaction.
  int32_t InsertUser(const Row& row);
  void UpdateUser(const Row& row, int32_t userId);
  void StoreCard(int32_t userId, int32_t code);
  // Deletes the person's cards of STATUS 1 one by one, each read whole (every stored column)
  // first under a lock.
  std::vector<CardRow> ReleaseCards(int32_t userId);
  void AssignCard(int32_t userId, int32_t code);
  // The department's identifier, creating it when missing under the highest DEPT_ID plus one;
  // an identifier another transaction holds (a unique key or lock conflict) is passed over for
  // the next, as many times as the procedure's DEPARTMENT_TRIES says. 0 for an empty name, and
  // where this user may not read DEPARTMENTS (or it or its NAME column is missing) or may not
  // insert a missing department: that is told in the report's lookupsLeftOut. Every other failure
  // (a name longer than the column, a constraint of the table, no identifier left) is thrown.
  int32_t FindDepartment(const std::string& name);
  // The access level's identifier; 0 for an empty name, an unknown name or one longer than the
  // column (the report's unknownAccessLevel), and where this user may not read ACC_LEVELS (or
  // it or its ACL_NAME column is missing: lookupsLeftOut). Other failures are thrown. Never
  // creates anything.
  int32_t FindAccessLevel(const std::string& name);

 private:
  struct ColumnValue {
    enum Kind { kText, kInteger, kDate, kId } kind = kText;
    std::string text;    // kText and kDate (the field's text, which the server converts)
    int32_t number = 0;  // kInteger and kId (an identifier of 0 is written as NULL)
  };
  static constexpr size_t kUserColumns = 18;
  using UserValues = std::array<ColumnValue, kUserColumns>;
  // The values of the 18 columns shared by insert and update, in their order.
  UserValues UserColumns(const Row& row, int32_t dept, int32_t acl);
  // Binds them from parameter `first` on; returns the index of the next parameter.
  static unsigned BindUserColumns(Query& q, const UserValues& values, unsigned first,
                                  size_t count = kUserColumns);
  // The columns whose stored value differs from `values`.
  std::vector<ColumnChange> Differences(int32_t userId, const UserValues& values);
  // True when the person's current cards are exactly what StoreCard would leave.
  bool CardsUnchanged(int32_t userId, int32_t code);
  // The UPDATE of the person with `values`.
  void WriteUserUpdate(const UserValues& values, int32_t userId);
  // UpdateUser, or nothing when skipping is on and nothing would change; true when skipped.
  bool UpdateUserIfChanged(const Row& row, int32_t userId);
  Status Undo(const Error& failure);
  // True when the row goes through the server-side procedure.
  bool UsesBlock(const Row& row) const;
  // How many of the first `rows`, at most `limit`, one call of the procedure takes in `scope`
  // (none in another scope).
  size_t BlockRows(std::span<const Row* const> rows, RowScope scope, size_t limit) const;
  Status ImportRowInBlock(const Row& row);
  // The stored columns of CARDS as this database has them, read once per writer (a connection's
  // run), with what is made of them: the read of a person's cards of STATUS 1, every column as
  // text, locked; and the procedure's text of a released card.
  struct CardColumns {
    std::vector<StoredColumn> columns;
    std::string select, packed;
  };
  const CardColumns& Cards();
  // The procedure's text of a released card for this profile: none without a card column.
  std::string_view PackedCard();
  // A released card from its values in the order of Cards().columns.
  CardRow CardFrom(std::vector<std::optional<std::string>> values);
  // After the server refused a call of the procedure whole (a name or a right it checks before
  // running any of it): finds the forms of the look-ups this user may run, by blocks that only
  // declare the procedure, once per writer. True when the calls change (other forms, or none:
  // every row then takes the statements), so that the refused rows are written again.
  bool SettleBlockForms();
  // Reads what the server is, once, and chooses the call forms and sizes it takes.
  void ChooseForm();
  // The rows the next try of a call of `n` rows carries, after the server failed it without a
  // row of it staying (the connection still there): as many as `fits` allows once the
  // look-ups take the forms this user may run, when the call was refused before it ran, else
  // half as many (a value some row cannot take, a text too long for its column). Closes `q`,
  // then rolls back `own`, the call's own transaction if it had one. Throws when the
  // connection is lost meanwhile.
  size_t RowsToRetry(const Error& refusal, bool preparing, size_t n, Query& q, Transaction* own,
                     const std::function<size_t()>& fits);
  // Binds the row's inputs of the procedure from parameter `first` on.
  void BindBlockRow(Query& q, const Row& row, const UserValues& values, unsigned first);
  // Whether the procedure's text inputs of a row starting at `first` hold `values` (as the
  // server described them: `widths`).
  static bool BlockHolds(const UserValues& values, const std::vector<unsigned>& widths,
                         unsigned first);
  // The status of a row that failed inside a call of ImportLines (its GDSCODE and SQLSTATE):
  // the row tried again alone, in a transaction always rolled back, for the server's text.
  Status FailedLine(const Row& row, int32_t gdscode, const std::string& sqlstate);
  // The row's statements one by one from the client: the reference reading of a row.
  Status ImportRowByStatements(const Row& row);
  // Fills report_ from the procedure's outputs for `row`, those of the row starting at the
  // result's column `first`.
  void BlockReport(const Row& row, const Query& q, unsigned first);
  // Hands the row's changes to the journal (see RowJournal); OK without one.
  Status Record();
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
  RowScope scope_ = RowScope::kTransaction;
  WriterOptions options_;
  bool savepointSet_ = false;
  bool committing_ = false;  // a row's own commit is on its way (RowScope::kTransaction)
  int32_t knownMaxUserId_ = 0;
  int32_t knownMaxDeptId_ = 0;
  struct Block;        // the procedure's forms for this user and the call texts made from them
  ServerInfo server_;  // read with the first call (ChooseForm)
  std::unique_ptr<Block> block_;
  std::optional<CardColumns> cards_;
  std::function<void(const Row&)> statementRowHook_;
  RowJournal* journal_ = nullptr;
};

}  // namespace lomaxit::db
