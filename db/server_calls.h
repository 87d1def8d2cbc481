// The server-side calls of the row's procedure (db/row/row_procedure.sql, db/row_block.h): one
// row a call, batches of rows in the caller's transaction, and calls of lines each committed on
// its own in an autonomous transaction. Rows a call does not serve, and rows the server hands
// back, go down the statement path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/call_forms.h"
#include "db/row_bracket.h"
#include "db/row_report.h"
#include "db/run_facts.h"
#include "db/session.h"
#include "db/statement_path.h"
#include "db/user_values.h"
#include "import/profile.h"
#include "import/row.h"

namespace lomaxit::db {

class ServerCalls {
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

  // All must outlive the calls. They use the session's write transaction and query only.
  ServerCalls(Session& session, const TImportProfile& profile, RunFacts& facts, CallForms& forms,
              StatementPath& statements)
      : session_(session),
        profile_(profile),
        facts_(facts),
        forms_(forms),
        statements_(statements) {}
  ServerCalls(const ServerCalls&) = delete;
  ServerCalls& operator=(const ServerCalls&) = delete;

  // What of the writer's options the calls look at: whether the rows must take the statements
  // (the statement path forced, comparing, skipping, a document place limit) and the form.
  void SetOptions(const WriterOptions& options);
  // Whether `row` goes through a call: the options and the user's rights allow calls, and its
  // names and dates fit the procedure's inputs (their widths are the generated header's).
  bool Takes(const Row& row) const;
  RowPath Path() const;
  size_t RowsPerCall(bool perLine) const { return perLine ? line_.rows : chunk_.rows; }

  // One row, one call (one the call does not take goes down the statements): the outcome as
  // Writer::ImportRow tells it.
  Status WriteRow(const Row& row, const RowFrame& frame, RowReport& report);
  // Writer::ImportRows and Writer::ImportLines, in `frame`.
  std::vector<RowOutcome> WriteRows(std::span<const Row* const> rows, const RowFrame& frame);
  std::vector<RowOutcome> WriteLines(std::span<const Row* const> rows, int32_t stopAfter,
                                     const RowFrame& frame);

 private:
  // One form of call: its text for the current forms (made when first needed), the bytes each
  // text input holds (read when the text was first prepared; later calls prepare nothing more,
  // the statement is kept by its text), and how many rows the text holds.
  struct CallText {
    std::string sql;
    std::vector<unsigned> widths;
    size_t rows = 0;
  };
  enum class Kind { kRow, kChunk, kLine };

  // A call's row or a row of the statements, as the forms now say (the forms may have changed).
  Status Route(const Row& row, const RowFrame& frame, RowReport& report);
  // Reads what the server is and chooses the forms, once; texts made before go.
  void Choose();
  // SettleBlockForms of the forms; the texts go when the forms changed.
  bool Settle();
  // The texts of the forms changed: the texts, their widths and how many rows they hold follow.
  void ResetTexts();
  // The procedure's text of a released card for this profile: none without a card column.
  std::string_view PackedCard();
  CallText& Text(Kind kind);
  // How many of the first `rows`, at most `limit`, one call takes in `scope` (none in another).
  size_t CallRows(std::span<const Row* const> rows, RowScope want, RowScope scope,
                  size_t limit) const;
  // Sets `q` to the call of `kind`, prepared (with `*preparing` set meanwhile) the first time,
  // and makes the values of the rows it will carry, at most `n` and as many as its text holds:
  // the call ends before the first row with a text longer than its column, which takes the
  // statements. Returns how many rows it carries; `head` is the call's first row input.
  size_t Load(Query& q, Kind kind, std::span<const Row* const> rows, size_t n, unsigned head,
              bool* preparing);
  // Binds the row's inputs of the procedure from parameter `first` on.
  void BindRow(Query& q, const Row& row, const UserValues& values, unsigned first) const;
  // Binds the loaded rows from parameter `head` on.
  void BindRows(Query& q, std::span<const Row* const> rows, size_t n, unsigned head) const;
  // Fills `report` from the procedure's outputs for `row`, those of the row starting at the
  // result's column `first`.
  void Report(const Row& row, const Query& q, unsigned first, RowReport& report);
  // The rows the next try of a call of `n` rows carries, after the server failed it without a
  // row of it staying (the connection still there): as many as `fits` allows once the
  // look-ups take the forms this user may run, when the call was refused before it ran, else
  // half as many (a value some row cannot take, a text too long for its column). Closes `q`,
  // then rolls back `own`, the call's own transaction if it had one. Throws when the
  // connection is lost meanwhile.
  template <typename Fits>
  size_t RowsToRetry(const Error& refusal, bool preparing, size_t n, Query& q, Transaction* own,
                     const Fits& fits);
  // The status of a row that failed inside a call of lines (its GDSCODE and SQLSTATE): the row
  // tried again alone, in a transaction always rolled back, for the server's text.
  Status FailedLine(const Row& row, int32_t gdscode, const std::string& sqlstate);

  Session& session_;
  const TImportProfile& profile_;
  RunFacts& facts_;
  CallForms& forms_;
  StatementPath& statements_;
  bool statementsOnly_ = false;
  WriterOptions::RowForm rowForm_ = WriterOptions::RowForm::kByServer;
  CallText row_, chunk_{{}, {}, kRowsPerCall}, line_{{}, {}, kLinesPerCall};
  std::vector<UserValues> values_;  // of the rows of the call being made
};

}  // namespace lomaxit::db
