// Writes validated rows: finds or inserts the person, resolves department and access level,
// sets the card; each row committed or rolled back as a whole. The facade of the ways a row is
// written, each with its own state: the statements from the client (db/statement_path.h), the
// server-side calls (db/server_calls.h) and the forms those calls take (db/call_forms.h), which
// share only the run's facts (db/run_facts.h). The writer chooses the way of each row.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "db/call_forms.h"
#include "db/row_report.h"
#include "db/run_facts.h"
#include "db/server.h"
#include "db/server_calls.h"
#include "db/session.h"
#include "db/statement_path.h"
#include "import/profile.h"
#include "import/row.h"
#include "import/run.h"

namespace lomaxit::db {

class Writer : public RowWriter {
 public:
  // Rows of one call in batches and in the per-line mode (ServerCalls).
  static constexpr size_t kRowsPerCall = ServerCalls::kRowsPerCall;
  static constexpr size_t kLinesPerCall = ServerCalls::kLinesPerCall;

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
  const ServerInfo& Server() const { return facts_.server; }
  // The way its rows go: the statements when its options or the user's rights ask for them.
  RowPath Path() const { return calls_.Path(); }
  // The most rows one call of batches (`perLine` false) or of the per-line mode carries here,
  // as the server's statement text limit allows: known once such a call was made.
  size_t RowsPerCall(bool perLine) const { return calls_.RowsPerCall(perLine); }
  // Called with each row as it starts down the statements from the client (one the procedure
  // does not serve, or one it hands back): for tests that check which way the rows went.
  void SetStatementRowHook(std::function<void(const Row&)> hook) {
    statements_.SetRowHook(std::move(hook));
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
  void SetOptions(const WriterOptions& options);

 private:
  RowFrame Frame() const { return {scope_, journal_}; }
  // The last outcome's report of a call of rows.
  std::vector<RowOutcome> Told(std::vector<RowOutcome> out);

  Session& session_;
  RowReport report_;
  RowScope scope_ = RowScope::kTransaction;
  RowJournal* journal_ = nullptr;
  RunFacts facts_;
  StatementPath statements_;
  CallForms forms_;
  ServerCalls calls_;
};

}  // namespace lomaxit::db
