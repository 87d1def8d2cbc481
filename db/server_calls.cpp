#include "db/server_calls.h"

#include <ibase.h>

#include <algorithm>
#include <utility>

#include "db/access.h"
#include "db/row_block.h"

namespace lomaxit::db {

namespace {

static_assert(kBlockRowInputs == kUserValueCount - 2 + 5);

// A call of the procedure the server refused before running any of it: its text did not
// prepare (a table or column it names does not exist here), or the user may not use a table
// it names.
bool RefusedWhole(const Error& e, bool preparing) {
  return preparing || e.HasCode(isc_no_priv);
}

// The server's error without the lines that only say where in the block it happened, so that
// a row fails with the words the same statement gives when the client runs it.
Error WithoutBlockContext(const Error& e) {
  const std::string text = e.what();
  std::string message;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    std::string_view bare = line.substr(line.starts_with('-') ? 1 : 0);
    if (!bare.starts_with("At block line") && !bare.starts_with("At sub procedure")) {
      if (!message.empty()) message += '\n';
      message += line;
    }
    start = end + 1;
  }
  Error clean(message, e.codes(), e.sqlState());
  if (e.TimedOut()) clean.MarkTimedOut();
  if (e.IsConnectionLost()) clean.MarkConnectionLost();
  return clean;
}

// Whether the procedure's text inputs of a row starting at `first` hold `values` (as the
// server described them: `widths`, the columns' lengths in this database's schema).
bool Holds(const UserValues& values, const std::vector<unsigned>& widths, unsigned first) {
  // FAMILY to DEACTIVATE follow HAS_ID and ID.
  for (size_t k = 0; k + 2 < kUserValueCount; ++k) {
    const size_t at = first + 2 + k;
    if (at < widths.size() && widths[at] > 0 && values[k].text.size() > widths[at]) return false;
  }
  return true;
}

// The widths of the call `q` holds, prepared (with `*preparing` set meanwhile, so that a
// failure is known for the prepare's) only the first time.
const std::vector<unsigned>& Widths(Query& q, std::vector<unsigned>& kept, bool* preparing) {
  if (kept.empty()) {
    *preparing = true;
    kept = q.PrepareText();
    *preparing = false;
  }
  return kept;
}

}  // namespace

void ServerCalls::SetOptions(const WriterOptions& options) {
  statementsOnly_ = options.statementPath || options.compare || options.skipUnchanged ||
                    options.documentPlaceLimit != 0;
  rowForm_ = options.rowForm;
}

bool ServerCalls::Takes(const Row& row) const {
  if (statementsOnly_ || forms_.Refused()) return false;
  for (int32_t column : {profile_.BirthDay, profile_.Activate, profile_.Deactivate})
    if (row.FieldRef(column).size() > kBlockDateWidth) return false;
  return row.FieldRef(profile_.Department).size() <= kBlockNameWidth &&
         row.FieldRef(profile_.Acl).size() <= kBlockNameWidth;
}

RowPath ServerCalls::Path() const {
  if (statementsOnly_ || forms_.Refused()) return RowPath::kStatements;
  return forms_.Forms().inlined ? RowPath::kInlinedCalls : RowPath::kCalls;
}

void ServerCalls::Choose() {
  if (forms_.Choose(rowForm_)) ResetTexts();
}

bool ServerCalls::Settle() {
  if (!forms_.Settle(PackedCard())) return false;
  if (!forms_.Refused()) ResetTexts();
  return true;
}

void ServerCalls::ResetTexts() {
  for (CallText* text : {&row_, &chunk_, &line_}) {
    text->sql.clear();
    text->widths.clear();
  }
  chunk_.rows = kRowsPerCall;
  line_.rows = forms_.PerLineCalls() ? kLinesPerCall : 0;
}

std::string_view ServerCalls::PackedCard() {
  if (profile_.Card == -1) return {};  // the procedure releases no card
  return facts_.Cards(session_).packed;
}

ServerCalls::CallText& ServerCalls::Text(Kind kind) {
  const std::string_view cards = PackedCard();
  const LookupForms& forms = forms_.Forms();
  // The rows a text holds follow from its size (the server's limit), so they are counted as
  // it is made; until then they are the most a call may take.
  switch (kind) {
    case Kind::kRow:
      if (row_.sql.empty()) row_.sql = RowBlockSql(forms, cards);
      return row_;
    case Kind::kChunk:
      if (chunk_.sql.empty()) {
        chunk_.rows =
            std::max<size_t>(1, RowsWithin(forms, cards, false, kRowsPerCall, forms_.TextLimit()));
        chunk_.sql = ChunkBlockSql(chunk_.rows, forms, cards);
      }
      return chunk_;
    case Kind::kLine:
      if (line_.sql.empty()) {
        line_.rows = forms_.PerLineCalls()
                         ? RowsWithin(forms, cards, true, kLinesPerCall, forms_.TextLimit())
                         : 0;
        line_.sql = LineBlockSql(std::max<size_t>(1, line_.rows), forms, cards);
      }
      return line_;
  }
  return row_;
}

size_t ServerCalls::CallRows(std::span<const Row* const> rows, RowScope want, RowScope scope,
                             size_t limit) const {
  size_t n = 0;
  if (scope == want)
    while (n < rows.size() && n < limit && Takes(*rows[n])) ++n;
  return n;
}

size_t ServerCalls::Load(Query& q, Kind kind, std::span<const Row* const> rows, size_t n,
                         unsigned head, bool* preparing) {
  CallText& text = Text(kind);
  q.SetSQL(text.sql);
  n = std::min(n, text.rows);
  const std::vector<unsigned>& widths = Widths(q, text.widths, preparing);
  values_.clear();
  for (size_t r = 0; r < n; ++r) {
    values_.push_back(UserColumns(*rows[r], profile_, 0, 0, 0, nullptr));
    if (!Holds(values_.back(), widths, static_cast<unsigned>(head + r * kBlockRowInputs))) return r;
  }
  return n;
}

void ServerCalls::BindRow(Query& q, const Row& row, const UserValues& values,
                          unsigned first) const {
  unsigned i = first;
  q.ParamInteger(i++, row.HasId() ? 1 : 0);
  q.ParamInteger(i++, row.HasId() ? Add(row.Id(), profile_.UserIdOffset) : 0);
  // FAMILY to DEACTIVATE, cut as the statements cut them; the procedure finds the two ids.
  i = BindUserColumns(q, values, i, kUserValueCount - 2);
  q.ParamText(i++, row.FieldRef(profile_.Department));
  q.ParamText(i++, row.FieldRef(profile_.Acl));
  q.ParamInteger(i++, profile_.Card == -1 ? -1 : row.CardCode());
}

void ServerCalls::BindRows(Query& q, std::span<const Row* const> rows, size_t n,
                           unsigned head) const {
  for (size_t r = 0; r < n; ++r)
    BindRow(q, *rows[r], values_[r], static_cast<unsigned>(head + r * kBlockRowInputs));
}

void ServerCalls::Report(const Row& row, const Query& q, unsigned first, RowReport& report) {
  const int32_t flags = q.Fields(first + kOutFlags).AsInteger();
  const int32_t userId = q.Fields(first + kOutUserId).AsInteger();
  const int32_t holder = q.Fields(first + kOutHolder).AsInteger();
  RowChanges& j = report.journal;
  j.userWritten = true;
  if ((flags & kBlockInserted) == 0)
    j.before = UserValuesAt(q, first + static_cast<unsigned>(kOutBefore));
  j.after = UserValuesAt(q, first + static_cast<unsigned>(kOutAfter));
  j.releasedIncomplete = (flags & kBlockCardsUnrecorded) != 0;
  if (const std::string cards = q.Fields(first + kOutCards).AsString(); !cards.empty()) {
    const std::vector<StoredColumn>& columns = facts_.Cards(session_).columns;
    std::vector<std::vector<std::optional<std::string>>> rows;
    // A text that cannot be read leaves the undo knowing that it lacks cards.
    if (!UnpackRows(cards, columns.size(), &rows)) j.releasedIncomplete = true;
    for (auto& values : rows) j.released.push_back(CardFrom(columns, std::move(values)));
  }
  if ((flags & kBlockCardExisted) != 0) {
    if ((flags & kBlockCardUnheld) == 0) j.previousHolder = holder;
    j.previousStatus = OptionalInteger(q.Fields(first + kOutCardStatus));
  }
  report.inserted = (flags & kBlockInserted) != 0;
  report.userId = userId;
  report.matched = true;
  if ((flags & kBlockDepartmentCreated) != 0)
    report.departmentsCreated.push_back(row.FieldRef(profile_.Department));
  if ((flags & kBlockAccessLevelUnknown) != 0)
    report.unknownAccessLevel = row.FieldRef(profile_.Acl);
  if ((flags & kBlockDepartmentUnreadable) != 0)
    report.lookupsLeftOut |= RowReport::kDepartmentUnreadable;
  if ((flags & kBlockDepartmentNotCreated) != 0)
    report.lookupsLeftOut |= RowReport::kDepartmentNotCreated;
  if ((flags & kBlockAccessLevelUnreadable) != 0)
    report.lookupsLeftOut |= RowReport::kAccessLevelUnreadable;
  const int32_t code = row.CardCode();
  if (profile_.Card != -1 && code != 0 && code != -1) {
    const bool exists = (flags & kBlockCardExisted) != 0;
    const bool held = exists && (flags & kBlockCardUnheld) == 0;
    report.cardAssigned = true;
    report.cardCode = code;
    report.cardMovedFrom = held && holder != userId ? holder : 0;
    report.cardChange = CardChangeAfterRelease(exists, held, holder, userId);
  }
}

Status ServerCalls::Route(const Row& row, const RowFrame& frame, RowReport& report) {
  report = RowReport{};
  if (Takes(row)) return WriteRow(row, frame, report);
  return statements_.WriteRow(row, frame, report);
}

Status ServerCalls::WriteRow(const Row& row, const RowFrame& frame, RowReport& report) {
  Query& q = session_.qryWrite();
  bool preparing = false;
  RowBracket bracket(session_, frame);
  try {
    bracket.BeginOneStatement();
    Choose();
    CallText& text = Text(Kind::kRow);
    q.SetSQL(text.sql);
    const std::vector<unsigned>& widths = Widths(q, text.widths, &preparing);
    const UserValues values = UserColumns(row, profile_, 0, 0, 0, nullptr);
    // A text longer than its column would fail at the call's inputs, before the checks the
    // statements make first (a date, say): such a row takes the statements.
    if (!Holds(values, widths, 2)) return statements_.WriteRow(row, frame, report);
    q.ParamInteger(0, facts_.knownMaxUserId);
    q.ParamInteger(1, facts_.knownMaxDeptId);
    BindRow(q, row, values, 2);
    q.OpenFirstRow();
    facts_.knownMaxUserId = q.Fields(0).AsInteger();
    facts_.knownMaxDeptId = q.Fields(1).AsInteger();
    Report(row, q, 2, report);
    q.Close();
    return bracket.Finish(report);
  } catch (const Error& e) {
    report = RowReport{};
    const Error clean = WithoutBlockContext(e);
    Status s = bracket.Undo(clean, report);
    // The procedure's sign that a trigger replaced the new person's USER_ID: the statements
    // say so with both numbers.
    if (s.code() == Status::Code::kFailed && clean.HasCode(isc_ctx_namespace_invalid)) {
      return statements_.WriteRow(row, frame, report);
    }
    // A name longer than its column (a department's, whose width the call's inputs do not
    // know), or a date the call's inputs refused before the look-ups ran (which may fail the
    // row first): the statements fail the row in their order and with their own words.
    if (s.code() == Status::Code::kFailed &&
        (clean.HasCode(isc_string_truncation) || clean.HasCode(isc_convert_error)))
      return statements_.WriteRow(row, frame, report);
    if (s.code() != Status::Code::kFailed || !RefusedWhole(clean, preparing)) return s;
    try {
      // The row ran none of its work: it goes again in the forms this user may run.
      if (Settle()) return Route(row, frame, report);
    } catch (const Error& lost) {
      return Status::ConnectionLost(lost.what());
    }
    return s;
  } catch (const std::exception& e) {
    report = RowReport{};
    return bracket.Undo(Error(e.what()), report);
  }
}

template <typename Fits>
size_t ServerCalls::RowsToRetry(const Error& refusal, bool preparing, size_t n, Query& q,
                                Transaction* own, const Fits& fits) {
  try {
    q.Close();
  } catch (const std::exception&) {
  }
  if (own != nullptr && own->InTransaction()) own->Rollback();
  if (RefusedWhole(refusal, preparing) && Settle()) return std::min(n, fits());
  return n / 2;
}

std::vector<RowOutcome> ServerCalls::WriteRows(std::span<const Row* const> rows,
                                               const RowFrame& frame) {
  std::vector<RowOutcome> out;
  if (rows.empty()) return out;
  auto one = [&](const Row& row) {
    RowReport report;
    Status s = Route(row, frame, report);
    out.push_back({std::move(s), std::move(report)});
  };
  Choose();
  auto count = [&] { return CallRows(rows, RowScope::kSavepoint, frame.scope, chunk_.rows); };
  size_t n = count();

  Transaction& tran = session_.tranWrite();
  Query& q = session_.qryWrite();
  int32_t failed = 0;
  bool preparing = false;
  while (true) {
    if (n < 2) {
      one(*rows[0]);
      return out;
    }
    // One statement in the shared transaction: no savepoint of its own.
    RowBracket call(session_, frame);
    try {
      if (!tran.InTransaction()) tran.StartTransaction();
      n = Load(q, Kind::kChunk, rows, n, 3, &preparing);
      if (n < 2) continue;
      q.ParamInteger(0, static_cast<int32_t>(n));
      q.ParamInteger(1, facts_.knownMaxUserId);
      q.ParamInteger(2, facts_.knownMaxDeptId);
      BindRows(q, rows, n, 3);
      failed = 0;
      q.Open();
      size_t written = 0;  // the rows the call told of, each stored in `out`
      for (; !q.Eof(); q.Next()) {
        failed = q.Fields(0).AsInteger();
        facts_.knownMaxUserId = q.Fields(1).AsInteger();
        facts_.knownMaxDeptId = q.Fields(2).AsInteger();
        if (failed != 0) break;
        if (written == n) throw Error("the call gave more rows than it was sent");
        RowReport report;
        Report(*rows[written++], q, 3, report);
        Status recorded = call.Record(report);
        out.push_back({std::move(recorded), std::move(report)});
        // The shared transaction holds a row the journal lacks: the run stops, and its
        // owner does not commit it.
        if (!out.back().status.ok()) {
          q.Close();
          return out;
        }
      }
      q.Close();
      if (failed > 0 ? static_cast<size_t>(failed) != written + 1 : written != n)
        throw Error("the call told of " + std::to_string(written) + " of its " + std::to_string(n) +
                    " rows");
      break;
    } catch (const Error& e) {
      const Error clean = WithoutBlockContext(e);
      if (clean.IsConnectionLost() || clean.Cancelled()) {
        RowReport report;
        Status s = call.Undo(clean, report);
        out.push_back({std::move(s), std::move(report)});
        return out;
      }
      // The rows told of before the failure stand (a call's failure undoes only what it had
      // not told of yet): they are this call's prefix, and the next call starts after them.
      if (!out.empty()) {
        try {
          q.Close();
        } catch (const Error&) {
        }
        return out;
      }
      // Nothing of the call stays; the shared transaction goes on.
      try {
        n = RowsToRetry(clean, preparing, n, q, nullptr, count);
      } catch (const Error& lost) {
        RowReport report;
        Status s = call.Undo(lost, report);
        out.push_back({std::move(s), std::move(report)});
        return out;
      }
    }
  }
  // The failed row was undone alone by its handler: once more on its own, for its message.
  if (failed > 0) one(*rows[static_cast<size_t>(failed - 1)]);
  return out;
}

std::vector<RowOutcome> ServerCalls::WriteLines(std::span<const Row* const> rows, int32_t stopAfter,
                                                const RowFrame& frame) {
  std::vector<RowOutcome> out;
  if (rows.empty()) return out;
  Choose();
  auto count = [&] { return CallRows(rows, RowScope::kTransaction, frame.scope, line_.rows); };
  size_t n = count();

  Transaction& tran = session_.tranWrite();
  Query& q = session_.qryWrite();
  bool preparing = false;
  struct Ran {
    int32_t flags, gdscode;
    std::string sqlstate;
    RowReport report;  // of a row that ran through, read while its outputs are at hand
  };
  std::vector<Ran> ran;
  while (true) {
    if (n < 2) {
      RowReport report;
      Status s = Route(*rows[0], frame, report);
      // The lines were noted as one call (whoever keeps the journal did so before it); the row
      // went alone and its fate is known, stored or rolled back, unless the connection took
      // its answer: the marker closes the call, as a call's own does.
      if (frame.journal != nullptr && !report.commitUnknown && !s.IsConnectionLost())
        frame.journal->RowCommitted();
      out.push_back({std::move(s), std::move(report)});
      return out;
    }
    // The call's own transaction, which holds nothing: undoing the call rolls it back.
    RowBracket call(session_, frame);
    bool sent = false;
    try {
      if (tran.InTransaction()) tran.Commit();
      // The rows inherit its access mode: read-write. It holds nothing of its own and ends
      // with the call, so that no transaction stays open between calls.
      tran.StartTransaction();
      n = Load(q, Kind::kLine, rows, n, 4, &preparing);
      if (n < 2) {
        tran.Rollback();
        continue;
      }
      q.ParamInteger(0, static_cast<int32_t>(n));
      q.ParamInteger(1, std::max<int32_t>(0, stopAfter));
      q.ParamInteger(2, facts_.knownMaxUserId);
      q.ParamInteger(3, facts_.knownMaxDeptId);
      BindRows(q, rows, n, 4);
      sent = true;
      q.OpenFirstRow();
      facts_.knownMaxUserId = q.Fields(0).AsInteger();
      facts_.knownMaxDeptId = q.Fields(1).AsInteger();
      ran.clear();
      for (size_t r = 0; r < n; ++r) {
        const unsigned first = static_cast<unsigned>(2 + r * kLineRowOutputs);
        const auto at = [&](size_t k) { return q.Fields(first + static_cast<unsigned>(k)); };
        if (at(kOutFlags).IsNull()) break;  // after the failure that ended the call
        std::string state = at(kBlockRowOutputs + 1).AsString();
        while (!state.empty() && state.back() == ' ') state.pop_back();
        ran.push_back({at(kOutFlags).AsInteger(), at(kBlockRowOutputs).AsInteger(),
                       std::move(state), RowReport{}});
        if (ran.back().flags != kLineRowFailed) Report(*rows[r], q, first, ran.back().report);
      }
      q.Close();
    } catch (const Error& e) {
      const Error clean = WithoutBlockContext(e);
      if (clean.IsConnectionLost() || clean.Cancelled()) {
        // Lost, or ended on the server after a request to stop: the rows that ran before it
        // stay committed, the call's own transaction is rolled back, and which rows ran is not
        // known.
        RowReport report;
        Status s = call.Undo(clean, report);
        if (!sent) {
          out.push_back({std::move(s), std::move(report)});
          return out;
        }
        // The call carried the rows' commits: each of its rows may be stored or not.
        report.commitUnknown = true;
        for (size_t r = 0; r < n; ++r) out.push_back({s, report});
        return out;
      }
      // Nothing of the call ran: every row sits in a handler of its own. Its transaction,
      // which holds nothing, ends with it.
      try {
        n = RowsToRetry(clean, preparing, n, q, &tran, count);
      } catch (const Error& lost) {
        RowReport report;
        Status s = call.Undo(lost, report);
        out.push_back({std::move(s), std::move(report)});
        return out;
      }
      continue;
    } catch (const std::exception& e) {
      RowReport report;
      Status s = call.Undo(Error(e.what()), report);
      out.push_back({std::move(s), std::move(report)});
      return out;
    }
    // Every row that ran is committed or rolled back by now, each in its own transaction. The
    // call's own holds nothing: should its commit go with the connection, the next call meets
    // that.
    try {
      tran.Commit();
    } catch (const Error&) {
      try {
        if (tran.InTransaction()) tran.Rollback();
      } catch (const Error&) {
      }
    }
    // The rows that stand are recorded now, and the commit marker follows them. They reach the
    // disk with the next call's lines (or at the end, or before a wait for input): the call's
    // lines were recorded before it (by whoever keeps the journal), so until then a crash leaves
    // them named as lines the journal may lack, and one sync a call is enough.
    for (size_t r = 0; r < ran.size(); ++r) {
      if (ran[r].flags == kLineRowFailed && ran[r].gdscode == isc_cancelled) {
        // A request to stop ended this row on the server (its handler caught it): undone,
        // through no fault of its own; no second try.
        out.push_back({Status::Cancelled("the row was cancelled on the server")
                           .WithServerError({isc_cancelled}, ran[r].sqlstate),
                       RowReport{}});
      } else if (ran[r].flags == kLineRowFailed) {
        Status s = FailedLine(*rows[r], ran[r].gdscode, ran[r].sqlstate);
        out.push_back({std::move(s), RowReport{}});
      } else {
        RowReport& report = ran[r].report;
        // The row stands on the server whatever the journal does; a record that cannot be
        // written stops the run, and the line stays among those the journal calls uncertain.
        Status s = frame.journal != nullptr && report.journal.userWritten
                       ? frame.journal->RowWritten(report, false)
                       : Status::OK();
        out.push_back({std::move(s), std::move(report)});
      }
    }
    // Every row of the call is now recorded or rolled back: the marker closes the call.
    if (frame.journal != nullptr) frame.journal->RowCommitted();
    return out;
  }
}

Status ServerCalls::FailedLine(const Row& row, int32_t gdscode, const std::string& sqlstate) {
  // Again alone, in a savepoint of the write transaction that is then rolled back: the journal
  // must not hear of it.
  RowReport tried;
  Status again = Route(row, RowFrame{RowScope::kSavepoint, nullptr}, tried);
  try {
    Transaction& tran = session_.tranWrite();
    if (tran.InTransaction()) tran.Rollback();
  } catch (const Error&) {
    // A lost connection is met by the next call.
  }
  if (again.code() == Status::Code::kFailed) return again;
  std::string text = "the server refused the row: error code " + std::to_string(gdscode);
  std::string state(sqlstate);
  while (!state.empty() && state.back() == ' ') state.pop_back();
  if (!state.empty()) text += ", SQLSTATE " + state;
  return Status::Failed(text).WithServerError(
      gdscode != 0 ? std::vector<intptr_t>{gdscode} : std::vector<intptr_t>{}, state);
}

}  // namespace lomaxit::db
