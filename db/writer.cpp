#include "db/writer.h"

#include <ibase.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <utility>

#include "db/access.h"
#include "db/row_block.h"
#include "db/server.h"
#include "import/text.h"

namespace lomaxit::db {

namespace {

// Every statement of a row; values are always parameters. The look-ups read one row at most,
// so they run as first-row look-ups: one call to the server each.
constexpr const char* kFindUserById = "SELECT USER_ID FROM USERS WHERE USER_ID = ?";
constexpr const char* kFindUserByName =
    "SELECT USER_ID FROM USERS WHERE FAMILY = ? AND NAME = ? AND FNAME = ?";
constexpr const char* kMaxUserId = "SELECT MAX(USER_ID) AS MAX_ID FROM USERS";
constexpr const char* kMaxUserIdFrom =
    "SELECT MAX(USER_ID) AS MAX_ID FROM USERS WHERE USER_ID >= ?";
// The person's cards of STATUS 1 are read whole (every stored column, Writer::Cards) and locked,
// then deleted by their numbers: the journal knows every row it takes away.
constexpr const char* kDeleteCard = "DELETE FROM CARDS WHERE CARD_NUM = ?";
constexpr const char* kFindCard = "SELECT * FROM CARDS WHERE CARD_NUM = ?";
constexpr const char* kInsertCard =
    "INSERT INTO CARDS (CARD_NUM, CARD_TYPE, DB_SEG, USER_ID, STATUS) VALUES (?, 0, 1, ?, 1)";
constexpr const char* kMoveCard =
    "UPDATE CARDS SET USER_ID = ?, STATUS = 1 WHERE CARD_NUM = ? RETURNING OLD.USER_ID, OLD.STATUS";
constexpr const char* kFindDepartment = "SELECT DEPT_ID FROM DEPARTMENTS WHERE NAME = ?";
constexpr const char* kMaxDepartmentId = "SELECT MAX(DEPT_ID) AS MAX_ID FROM DEPARTMENTS";
constexpr const char* kMaxDepartmentIdFrom =
    "SELECT MAX(DEPT_ID) AS MAX_ID FROM DEPARTMENTS WHERE DEPT_ID >= ?";
constexpr const char* kInsertDepartment =
    "INSERT INTO DEPARTMENTS (DEPT_ID, PARENT_ID, NAME) VALUES (?, NULL, ?)";
constexpr const char* kFindAccessLevel = "SELECT ACC_LVL FROM ACC_LEVELS WHERE ACL_NAME = ?";

constexpr const char* kConvertDates =
    "SELECT CAST(? AS DATE), CAST(? AS DATE), CAST(? AS DATE) FROM RDB$DATABASE";
constexpr const char* kCurrentCards = "SELECT CARD_NUM FROM CARDS WHERE USER_ID = ? AND STATUS = 1";
// The people a run manages, with their current cards: one row per card, or one with a NULL
// card for a person without any.
constexpr const char* kReadGroup =
    "SELECT u.USER_ID, u.FAMILY, u.NAME, u.FNAME, c.CARD_NUM FROM USERS u "
    "LEFT JOIN CARDS c ON c.USER_ID = u.USER_ID AND c.STATUS = 1 "
    "WHERE u.\"GROUP\" = ? ORDER BY u.USER_ID, c.CARD_NUM";
// The statements that name every user column, in the order of the procedure's insert (USER_ID
// first), built once from that list.
struct UserStatements {
  std::string insert, update, read;
  std::vector<std::string> names;  // FAMILY ... ACC_LVL, without quotes, for reports
};
const UserStatements& UserSql() {
  static const UserStatements sql = [] {
    UserStatements u;
    std::string columns, marks, sets, reads, olds, news;
    for (size_t i = 0; i < kUserColumnCount; ++i) {
      const std::string column = row_sql::kUserColumns[i];
      columns += (i == 0 ? "" : ", ") + column;
      marks += i == 0 ? "?" : ", ?";
      if (i == 0) continue;
      sets += (i == 1 ? "" : ", ") + column + " = ?";
      reads += (i == 1 ? "" : ", ") + column;
      olds += (i == 1 ? "" : ", ") + ("OLD." + column);
      news += (i == 1 ? "" : ", ") + ("NEW." + column);
      std::string bare = column;
      std::erase(bare, '"');
      u.names.push_back(bare);
    }
    // Both give the columns as they were and as the statement left them, for the journal.
    // The insert gives USER_ID last, as a trigger may have left it.
    u.insert = "INSERT INTO USERS (" + columns + ") VALUES (" + marks + ") RETURNING " + reads +
               ", USER_ID";
    u.update = "UPDATE USERS SET " + sets + " WHERE USER_ID = ? RETURNING " + olds + ", " + news;
    u.read = "SELECT " + reads + " FROM USERS WHERE USER_ID = ?";
    return u;
  }();
  return sql;
}

// What the schema adjustment widens PASP_COMMENT to (VCHAR255).
constexpr size_t kWidenedDocumentPlace = 255;

constexpr const char* kRowSavepoint = "SAVEPOINT LOMAXIT_ROW";
constexpr const char* kUndoRowSavepoint = "ROLLBACK TO SAVEPOINT LOMAXIT_ROW";

// Signed 32-bit addition that wraps, as the original integer arithmetic did.
int32_t Add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// The identifier after `highest`, the highest of `column` in `table`. Past the range of
// INTEGER there is none: the row fails, with the codes the server gives the procedure for
// the same addition.
int32_t NextId(int32_t highest, const char* table, const char* column, const char* what) {
  if (highest == std::numeric_limits<int32_t>::max())
    throw Error(std::string(table) + " already holds " + column + " " + std::to_string(highest) +
                    ", the highest an identifier can be: there is none for a new " + what,
                {isc_arith_except, isc_numeric_out_of_range});
  return highest + 1;
}

// A look-up this user may not make here: no right on the table, or the table or a column the
// statement names is missing. It gives "none", and the report says so.
bool NotAllowedHere(const Error& e) {
  return e.HasCode(isc_no_priv) || e.HasCode(isc_dsql_relation_err) ||
         e.HasCode(isc_dsql_field_err);
}

// The identifier is held by another transaction, committed or not (a duplicate key, or a
// conflict with an insert not yet committed).
bool IdentifierTaken(const Error& e) {
  return e.HasCode(isc_unique_key_violation) || e.HasCode(isc_lock_conflict) ||
         e.HasCode(isc_deadlock) || e.HasCode(isc_update_conflict);
}

std::string_view Cut(const std::string& text, size_t n) {
  return std::string_view(text).substr(0, n);
}

std::optional<std::string> Optional(const Field& f) {
  if (f.IsNull()) return std::nullopt;
  return f.AsString();
}

std::optional<int32_t> OptionalInteger(const Field& f) {
  if (f.IsNull()) return std::nullopt;
  return f.AsInteger();
}

// The user columns of a result from column `first` on.
std::vector<std::optional<std::string>> UserValuesAt(const Query& q, unsigned first) {
  std::vector<std::optional<std::string>> v;
  v.reserve(kUserColumnCount - 1);
  for (size_t k = 0; k + 1 < kUserColumnCount; ++k)
    v.push_back(Optional(q.Fields(first + static_cast<unsigned>(k))));
  return v;
}

// An integer column's text, as the server casts it; nullopt for NULL or another text.
std::optional<int32_t> IntegerText(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  int32_t v = 0;
  const char* end = text->data() + text->size();
  const auto [at, ec] = std::from_chars(text->data(), end, v);
  if (ec != std::errc() || at != end) return std::nullopt;
  return v;
}

// The columns of CARDS the import itself writes, for a database whose system tables tell none.
std::vector<StoredColumn> KnownCardColumns() {
  std::vector<StoredColumn> columns;
  for (const char* name : {"CARD_NUM", "CARD_TYPE", "DB_SEG", "USER_ID", "STATUS"})
    columns.push_back({name, "INTEGER", "CAST(" + QuotedName(name) + " AS VARCHAR(64))", 64});
  return columns;
}

void BindDate(Query& q, unsigned index, const std::string& text) {
  if (text.empty())
    q.ParamNull(index);
  else
    q.ParamText(index, text);  // the server converts it as it would a quoted literal
}

void BindId(Query& q, unsigned index, int32_t id) {
  if (id == 0)
    q.ParamNull(index);
  else
    q.ParamInteger(index, id);
}

// What assigning a card did, from what the look-up after the release found: the person's own
// row of STATUS 1 is gone by then, so it cannot be told from a new one here.
// `held`: the row had a holder (USER_ID not NULL; 0 is a person like any other).
RowReport::CardChange CardChangeAfterRelease(bool exists, bool held, int32_t holder,
                                             int32_t userId) {
  using Change = RowReport::CardChange;
  if (!exists) return Change::kNew;
  if (!held) return Change::kTakenOver;
  return holder == userId ? Change::kReactivated : Change::kMoved;
}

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

}  // namespace

struct Writer::Block {
  LookupForms forms;
  bool chosen = false;       // the form for this server was chosen (Writer::ChooseForm)
  bool settled = false;      // the forms were probed
  bool refused = false;      // no form is allowed: every row takes the statements
  bool perLineCalls = true;  // the server runs autonomous transactions
  size_t textLimit = ServerInfo{}.StatementTextLimit();       // most bytes of statement text
  size_t chunkRows = kRowsPerCall, lineRows = kLinesPerCall;  // rows a call's text holds
  std::string row, chunk, line;  // the call texts for `forms`, made when first needed
  // Bytes each text input of a call holds, read when its text was first prepared (empty: not
  // yet); later calls prepare nothing more (the statement is kept by its text).
  std::vector<unsigned> rowWidths, chunkWidths, lineWidths;

  // `cards`: what the procedure tells of a released card (the same for every call of a writer).
  const std::string& RowText(std::string_view cards) {
    if (row.empty()) row = RowBlockSql(forms, cards);
    return row;
  }
  // The rows a text holds follow from its size (the server's limit), so they are counted as
  // it is made; until then they are the most a call may take.
  const std::string& ChunkText(std::string_view cards) {
    if (chunk.empty()) {
      chunkRows = std::max<size_t>(1, RowsWithin(forms, cards, false, kRowsPerCall, textLimit));
      chunk = ChunkBlockSql(chunkRows, forms, cards);
    }
    return chunk;
  }
  const std::string& LineText(std::string_view cards) {
    if (line.empty()) {
      lineRows = perLineCalls ? RowsWithin(forms, cards, true, kLinesPerCall, textLimit) : 0;
      line = LineBlockSql(std::max<size_t>(1, lineRows), forms, cards);
    }
    return line;
  }
  // The forms changed: the texts, their widths and how many rows they hold follow.
  void Reset() {
    row.clear();
    chunk.clear();
    line.clear();
    rowWidths.clear();
    chunkWidths.clear();
    lineWidths.clear();
    chunkRows = kRowsPerCall;
    lineRows = perLineCalls ? kLinesPerCall : 0;
  }
  // The widths of the call `q` holds, prepared (with `*preparing` set meanwhile, so that a
  // failure is known for the prepare's) only the first time.
  static const std::vector<unsigned>& Widths(Query& q, std::vector<unsigned>& kept,
                                             bool* preparing) {
    if (kept.empty()) {
      *preparing = true;
      kept = q.PrepareText();
      *preparing = false;
    }
    return kept;
  }
};

Writer::Writer(Session& session, const TImportProfile& profile)
    : session_(session), profile_(profile), block_(std::make_unique<Block>()) {
  static_assert(kUserColumnCount == kUserColumns + 1);
  static_assert(kBlockRowInputs == kUserColumns - 2 + 5);
}

Writer::~Writer() = default;

const std::vector<std::string>& Writer::UserColumnNames() {
  return UserSql().names;
}

Status Writer::Record() {
  if (journal_ == nullptr || !report_.journal.userWritten) return Status::OK();
  return journal_->RowWritten(report_, scope_ == RowScope::kTransaction);
}

bool Writer::UsesBlock(const Row& row) const {
  if (options_.statementPath || options_.compare || options_.skipUnchanged ||
      options_.documentPlaceLimit != 0 || block_->refused)
    return false;
  for (int32_t column : {profile_.BirthDay, profile_.Activate, profile_.Deactivate})
    if (row.FieldRef(column).size() > kBlockDateWidth) return false;
  return row.FieldRef(profile_.Department).size() <= kBlockNameWidth &&
         row.FieldRef(profile_.Acl).size() <= kBlockNameWidth;
}

bool Writer::SettleBlockForms() {
  Block& b = *block_;
  if (b.settled) return false;
  b.settled = true;
  const std::string_view cards = PackedCard();
  // Each probe in a transaction of its own, always rolled back: it runs nothing.
  auto allowed = [&](const LookupForms& forms) {
    Transaction tran(session_.database());
    Query q(session_.database(), tran);
    try {
      tran.StartTransaction();
      q.SetSQL(ProbeBlockSql(forms, cards));
      q.ExecSQL();
      tran.Rollback();
      return true;
    } catch (const Error& e) {
      if (e.IsConnectionLost()) throw;
      return false;
    }
  };
  using Department = LookupForms::Department;
  LookupForms forms;
  forms.inlined = b.forms.inlined;
  forms.accessLevel = false;
  for (Department d : {Department::kReadWrite, Department::kReadOnly, Department::kNone}) {
    forms.department = d;
    if (allowed(forms)) break;
  }
  forms.accessLevel = allowed(LookupForms{Department::kNone, true, forms.inlined});
  if (!allowed(forms)) {
    b.refused = true;
    return true;
  }
  if (forms == b.forms) return false;
  b.forms = forms;
  b.Reset();
  return true;
}

RowPath Writer::Path() const {
  if (options_.statementPath || options_.compare || options_.skipUnchanged ||
      options_.documentPlaceLimit != 0 || block_->refused)
    return RowPath::kStatements;
  return block_->forms.inlined ? RowPath::kInlinedCalls : RowPath::kCalls;
}

size_t Writer::RowsPerCall(bool perLine) const {
  return perLine ? block_->lineRows : block_->chunkRows;
}

void Writer::ChooseForm() {
  Block& b = *block_;
  if (b.chosen) return;
  using Form = WriterOptions::RowForm;
  server_ = session_.Server();
  // A server whose version could not be read (the connection may be gone: the call that
  // follows meets it) is asked again with the next call; meanwhile the calls keep the forms
  // today's servers take.
  if (!server_.Known() && options_.rowForm == Form::kByServer) return;
  b.chosen = true;
  b.forms.inlined = options_.rowForm == Form::kInlined ||
                    (options_.rowForm == Form::kByServer && !server_.DeclaresSubProcedures());
  b.perLineCalls = server_.RunsAutonomousTransactions();
  b.textLimit = server_.StatementTextLimit();
  b.Reset();
}

bool Writer::BlockHolds(const UserValues& values, const std::vector<unsigned>& widths,
                        unsigned first) {
  // FAMILY to DEACTIVATE follow HAS_ID and ID.
  for (size_t k = 0; k + 2 < kUserColumns; ++k) {
    const size_t at = first + 2 + k;
    if (at < widths.size() && widths[at] > 0 && values[k].text.size() > widths[at]) return false;
  }
  return true;
}

void Writer::BindBlockRow(Query& q, const Row& row, const UserValues& values, unsigned first) {
  unsigned i = first;
  q.ParamInteger(i++, row.HasId() ? 1 : 0);
  q.ParamInteger(i++, row.HasId() ? Add(row.Id(), profile_.UserIdOffset) : 0);
  // FAMILY to DEACTIVATE, cut as the statements cut them; the procedure finds the two ids.
  i = BindUserColumns(q, values, i, kUserColumns - 2);
  q.ParamText(i++, row.FieldRef(profile_.Department));
  q.ParamText(i++, row.FieldRef(profile_.Acl));
  q.ParamInteger(i++, profile_.Card == -1 ? -1 : row.CardCode());
}

void Writer::BlockReport(const Row& row, const Query& q, unsigned first) {
  const int32_t flags = q.Fields(first + kOutFlags).AsInteger();
  const int32_t userId = q.Fields(first + kOutUserId).AsInteger();
  const int32_t holder = q.Fields(first + kOutHolder).AsInteger();
  RowChanges& j = report_.journal;
  j.userWritten = true;
  if ((flags & kBlockInserted) == 0)
    j.before = UserValuesAt(q, first + static_cast<unsigned>(kOutBefore));
  j.after = UserValuesAt(q, first + static_cast<unsigned>(kOutAfter));
  j.releasedIncomplete = (flags & kBlockCardsUnrecorded) != 0;
  if (const std::string cards = q.Fields(first + kOutCards).AsString(); !cards.empty()) {
    std::vector<std::vector<std::optional<std::string>>> rows;
    // A text that cannot be read leaves the undo knowing that it lacks cards.
    if (!UnpackRows(cards, Cards().columns.size(), &rows)) j.releasedIncomplete = true;
    for (auto& values : rows) j.released.push_back(CardFrom(std::move(values)));
  }
  if ((flags & kBlockCardExisted) != 0) {
    if ((flags & kBlockCardUnheld) == 0) j.previousHolder = holder;
    j.previousStatus = OptionalInteger(q.Fields(first + kOutCardStatus));
  }
  report_.inserted = (flags & kBlockInserted) != 0;
  report_.userId = userId;
  report_.matched = true;
  if ((flags & kBlockDepartmentCreated) != 0)
    report_.departmentsCreated.push_back(row.FieldRef(profile_.Department));
  if ((flags & kBlockAccessLevelUnknown) != 0)
    report_.unknownAccessLevel = row.FieldRef(profile_.Acl);
  if ((flags & kBlockDepartmentUnreadable) != 0)
    report_.lookupsLeftOut |= RowReport::kDepartmentUnreadable;
  if ((flags & kBlockDepartmentNotCreated) != 0)
    report_.lookupsLeftOut |= RowReport::kDepartmentNotCreated;
  if ((flags & kBlockAccessLevelUnreadable) != 0)
    report_.lookupsLeftOut |= RowReport::kAccessLevelUnreadable;
  const int32_t code = row.CardCode();
  if (profile_.Card != -1 && code != 0 && code != -1) {
    const bool exists = (flags & kBlockCardExisted) != 0;
    const bool held = exists && (flags & kBlockCardUnheld) == 0;
    report_.cardAssigned = true;
    report_.cardCode = code;
    report_.cardMovedFrom = held && holder != userId ? holder : 0;
    report_.cardChange = CardChangeAfterRelease(exists, held, holder, userId);
  }
}

Status Writer::ImportRowInBlock(const Row& row) {
  Query& q = session_.qryWrite();
  bool preparing = false;
  try {
    if (scope_ == RowScope::kTransaction) {
      BeginRow();
    } else {
      // One statement: the server undoes all of a failed one, so no savepoint is needed.
      savepointSet_ = false;
      if (!session_.tranWrite().InTransaction()) session_.tranWrite().StartTransaction();
    }
    ChooseForm();
    q.SetSQL(block_->RowText(PackedCard()));
    const std::vector<unsigned>& widths = Block::Widths(q, block_->rowWidths, &preparing);
    const UserValues values = UserColumns(row, 0, 0);
    // A text longer than its column would fail at the call's inputs, before the checks the
    // statements make first (a date, say): such a row takes the statements.
    if (!BlockHolds(values, widths, 2)) return ImportRowByStatements(row);
    q.ParamInteger(0, knownMaxUserId_);
    q.ParamInteger(1, knownMaxDeptId_);
    BindBlockRow(q, row, values, 2);
    q.OpenFirstRow();
    knownMaxUserId_ = q.Fields(0).AsInteger();
    knownMaxDeptId_ = q.Fields(1).AsInteger();
    BlockReport(row, q, 2);
    q.Close();
    if (Status j = Record(); !j.ok()) {
      (void)Undo(Error(j.message()));  // the journal's failure is the row's outcome
      return j;
    }
    EndRow();
    return Status::OK();
  } catch (const Error& e) {
    report_ = RowReport{};
    const Error clean = WithoutBlockContext(e);
    Status s = Undo(clean);
    // The procedure's sign that a trigger replaced the new person's USER_ID: the statements
    // say so with both numbers.
    if (s.code() == Status::Code::kFailed && clean.HasCode(isc_ctx_namespace_invalid)) {
      return ImportRowByStatements(row);
    }
    // A name longer than its column (a department's, whose width the call's inputs do not
    // know), or a date the call's inputs refused before the look-ups ran (which may fail the
    // row first): the statements fail the row in their order and with their own words.
    if (s.code() == Status::Code::kFailed &&
        (clean.HasCode(isc_string_truncation) || clean.HasCode(isc_convert_error)))
      return ImportRowByStatements(row);
    if (s.code() != Status::Code::kFailed || !RefusedWhole(clean, preparing)) return s;
    try {
      // The row ran none of its work: it goes again in the forms this user may run.
      if (SettleBlockForms()) return ImportRow(row);
    } catch (const Error& lost) {
      return Status::ConnectionLost(lost.what());
    }
    return s;
  } catch (const std::exception& e) {
    report_ = RowReport{};
    return Undo(Error(e.what()));
  }
}

size_t Writer::RowsToRetry(const Error& refusal, bool preparing, size_t n, Query& q,
                           Transaction* own, const std::function<size_t()>& fits) {
  try {
    q.Close();
  } catch (const std::exception&) {
  }
  if (own != nullptr && own->InTransaction()) own->Rollback();
  if (RefusedWhole(refusal, preparing) && SettleBlockForms()) return std::min(n, fits());
  return n / 2;
}

size_t Writer::BlockRows(std::span<const Row* const> rows, RowScope scope, size_t limit) const {
  size_t n = 0;
  if (scope_ == scope)
    while (n < rows.size() && n < limit && UsesBlock(*rows[n])) ++n;
  return n;
}

std::vector<RowOutcome> Writer::ImportRows(std::span<const Row* const> rows) {
  std::vector<RowOutcome> out;
  if (rows.empty()) return out;
  auto one = [&](const Row& row) {
    Status s = ImportRow(row);
    out.push_back({std::move(s), report_});
    return out.back().status.ok();
  };
  ChooseForm();
  auto countChunk = [&] { return BlockRows(rows, RowScope::kSavepoint, block_->chunkRows); };
  size_t n = countChunk();

  Transaction& tran = session_.tranWrite();
  Query& q = session_.qryWrite();
  int32_t failed = 0;
  bool preparing = false;
  std::vector<UserValues> values;
  while (true) {
    if (n < 2) {
      one(*rows[0]);
      return out;
    }
    report_ = RowReport{};
    savepointSet_ = false;
    try {
      if (!tran.InTransaction()) tran.StartTransaction();
      q.SetSQL(block_->ChunkText(PackedCard()));
      n = std::min(n, block_->chunkRows);
      const std::vector<unsigned>& widths = Block::Widths(q, block_->chunkWidths, &preparing);
      // The call ends before the first row with a text longer than its column (it takes the
      // statements, as in ImportRowInBlock).
      values.clear();
      for (size_t r = 0; r < n; ++r) {
        values.push_back(UserColumns(*rows[r], 0, 0));
        if (!BlockHolds(values.back(), widths, static_cast<unsigned>(3 + r * kBlockRowInputs))) {
          n = r;
          break;
        }
      }
      if (n < 2) continue;
      q.ParamInteger(0, static_cast<int32_t>(n));
      q.ParamInteger(1, knownMaxUserId_);
      q.ParamInteger(2, knownMaxDeptId_);
      for (size_t r = 0; r < n; ++r)
        BindBlockRow(q, *rows[r], values[r], static_cast<unsigned>(3 + r * kBlockRowInputs));
      failed = 0;
      q.Open();
      size_t written = 0;  // the rows the call told of, each stored in `out`
      for (; !q.Eof(); q.Next()) {
        failed = q.Fields(0).AsInteger();
        knownMaxUserId_ = q.Fields(1).AsInteger();
        knownMaxDeptId_ = q.Fields(2).AsInteger();
        if (failed != 0) break;
        if (written == n) throw Error("the call gave more rows than it was sent");
        report_ = RowReport{};
        BlockReport(*rows[written++], q, 3);
        out.push_back({Record(), report_});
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
        report_ = RowReport{};
        Status s = Undo(clean);
        out.push_back({std::move(s), report_});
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
        n = RowsToRetry(clean, preparing, n, q, nullptr, countChunk);
      } catch (const Error& lost) {
        report_ = RowReport{};
        out.push_back({Undo(lost), report_});
        return out;
      }
    }
  }
  // The failed row was undone alone by its handler: once more on its own, for its message.
  if (failed > 0) one(*rows[static_cast<size_t>(failed - 1)]);
  return out;
}

std::vector<RowOutcome> Writer::ImportLines(std::span<const Row* const> rows, int32_t stopAfter) {
  std::vector<RowOutcome> out;
  if (rows.empty()) return out;
  ChooseForm();
  auto countCall = [&] { return BlockRows(rows, RowScope::kTransaction, block_->lineRows); };
  size_t n = countCall();

  Transaction& tran = session_.tranWrite();
  Query& q = session_.qryWrite();
  bool preparing = false;
  std::vector<UserValues> values;
  struct Ran {
    int32_t flags, gdscode;
    std::string sqlstate;
    RowReport report;  // of a row that ran through, read while its outputs are at hand
  };
  std::vector<Ran> ran;
  while (true) {
    if (n < 2) {
      Status s = ImportRow(*rows[0]);
      // The lines were noted as one call (whoever keeps the journal did so before it); the row
      // went alone and its fate is known, stored or rolled back, unless the connection took
      // its answer: the marker closes the call, as a call's own does.
      if (journal_ != nullptr && !report_.commitUnknown && !s.IsConnectionLost())
        journal_->RowCommitted();
      out.push_back({std::move(s), report_});
      return out;
    }
    report_ = RowReport{};
    savepointSet_ = false;
    bool sent = false;
    try {
      if (tran.InTransaction()) tran.Commit();
      // The rows inherit its access mode: read-write. It holds nothing of its own and ends
      // with the call, so that no transaction stays open between calls.
      tran.StartTransaction();
      q.SetSQL(block_->LineText(PackedCard()));
      n = std::min(n, block_->lineRows);
      const std::vector<unsigned>& widths = Block::Widths(q, block_->lineWidths, &preparing);
      // The call ends before the first row with a text longer than its column (it takes the
      // statements, as in ImportRowInBlock).
      values.clear();
      for (size_t r = 0; r < n; ++r) {
        values.push_back(UserColumns(*rows[r], 0, 0));
        if (!BlockHolds(values.back(), widths, static_cast<unsigned>(4 + r * kBlockRowInputs))) {
          n = r;
          break;
        }
      }
      if (n < 2) {
        tran.Rollback();
        continue;
      }
      q.ParamInteger(0, static_cast<int32_t>(n));
      q.ParamInteger(1, std::max<int32_t>(0, stopAfter));
      q.ParamInteger(2, knownMaxUserId_);
      q.ParamInteger(3, knownMaxDeptId_);
      for (size_t r = 0; r < n; ++r)
        BindBlockRow(q, *rows[r], values[r], static_cast<unsigned>(4 + r * kBlockRowInputs));
      sent = true;
      q.OpenFirstRow();
      knownMaxUserId_ = q.Fields(0).AsInteger();
      knownMaxDeptId_ = q.Fields(1).AsInteger();
      ran.clear();
      for (size_t r = 0; r < n; ++r) {
        const unsigned first = static_cast<unsigned>(2 + r * kLineRowOutputs);
        const auto at = [&](size_t k) { return q.Fields(first + static_cast<unsigned>(k)); };
        if (at(kOutFlags).IsNull()) break;  // after the failure that ended the call
        std::string state = at(kBlockRowOutputs + 1).AsString();
        while (!state.empty() && state.back() == ' ') state.pop_back();
        ran.push_back({at(kOutFlags).AsInteger(), at(kBlockRowOutputs).AsInteger(),
                       std::move(state), RowReport{}});
        if (ran.back().flags != kLineRowFailed) {
          report_ = RowReport{};
          BlockReport(*rows[r], q, first);
          ran.back().report = std::move(report_);
        }
      }
      q.Close();
    } catch (const Error& e) {
      const Error clean = WithoutBlockContext(e);
      if (clean.IsConnectionLost() || clean.Cancelled()) {
        // Lost, or ended on the server after a request to stop: the rows that ran before it
        // stay committed, the call's own transaction is rolled back, and which rows ran is not
        // known.
        report_ = RowReport{};
        Status s = Undo(clean);
        if (!sent) {
          out.push_back({std::move(s), report_});
          return out;
        }
        // The call carried the rows' commits: each of its rows may be stored or not.
        report_.commitUnknown = true;
        for (size_t r = 0; r < n; ++r) out.push_back({s, report_});
        return out;
      }
      // Nothing of the call ran: every row sits in a handler of its own. Its transaction,
      // which holds nothing, ends with it.
      try {
        n = RowsToRetry(clean, preparing, n, q, &tran, countCall);
      } catch (const Error& lost) {
        report_ = RowReport{};
        out.push_back({Undo(lost), report_});
        return out;
      }
      continue;
    } catch (const std::exception& e) {
      report_ = RowReport{};
      out.push_back({Undo(Error(e.what())), report_});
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
    // The rows that stand are recorded now, and the commit marker follows them. They reach the disk
    // with the next call's lines (or at the end, or before a wait for input): the call's lines were
    // recorded before it (by whoever keeps the journal), so until then a crash leaves them named as
    // lines the journal may lack, and one sync a call is enough.
    for (size_t r = 0; r < ran.size(); ++r) {
      report_ = RowReport{};
      if (ran[r].flags == kLineRowFailed && ran[r].gdscode == isc_cancelled) {
        // A request to stop ended this row on the server (its handler caught it): undone,
        // through no fault of its own; no second try.
        out.push_back({Status::Cancelled("the row was cancelled on the server")
                           .WithServerError({isc_cancelled}, ran[r].sqlstate),
                       report_});
      } else if (ran[r].flags == kLineRowFailed) {
        Status s = FailedLine(*rows[r], ran[r].gdscode, ran[r].sqlstate);
        out.push_back({std::move(s), report_});
      } else {
        report_ = std::move(ran[r].report);
        // The row stands on the server whatever the journal does; a record that cannot be
        // written stops the run, and the line stays among those the journal calls uncertain.
        Status s = journal_ != nullptr && report_.journal.userWritten
                       ? journal_->RowWritten(report_, false)
                       : Status::OK();
        out.push_back({std::move(s), report_});
      }
    }
    // Every row of the call is now recorded or rolled back: the marker closes the call.
    if (journal_ != nullptr) journal_->RowCommitted();
    return out;
  }
}

Status Writer::FailedLine(const Row& row, int32_t gdscode, const std::string& sqlstate) {
  const RowScope scope = scope_;
  scope_ = RowScope::kSavepoint;
  // The try is always rolled back: the journal must not hear of it.
  RowJournal* journal = std::exchange(journal_, nullptr);
  Status again = ImportRow(row);
  journal_ = journal;
  scope_ = scope;
  try {
    Transaction& tran = session_.tranWrite();
    if (tran.InTransaction()) tran.Rollback();
  } catch (const Error&) {
    // A lost connection is met by the next call.
  }
  report_ = RowReport{};
  if (again.code() == Status::Code::kFailed) return again;
  std::string text = "the server refused the row: error code " + std::to_string(gdscode);
  std::string state(sqlstate);
  while (!state.empty() && state.back() == ' ') state.pop_back();
  if (!state.empty()) text += ", SQLSTATE " + state;
  return Status::Failed(text).WithServerError(
      gdscode != 0 ? std::vector<intptr_t>{gdscode} : std::vector<intptr_t>{}, state);
}

Status Writer::ImportRow(const Row& row) {
  report_ = RowReport{};
  if (UsesBlock(row)) return ImportRowInBlock(row);
  return ImportRowByStatements(row);
}

Status Writer::ImportRowByStatements(const Row& row) {
  if (statementRowHook_) statementRowHook_(row);
  Query& q = session_.qryWrite();
  try {
    BeginRow();

    if (row.HasId()) {
      q.SetSQL(kFindUserById);
      q.ParamInteger(0, Add(row.Id(), profile_.UserIdOffset));
    } else {
      q.SetSQL(kFindUserByName);
      q.ParamText(0, row.GetLastName());
      q.ParamText(1, row.GetFirstName());
      q.ParamText(2, row.GetMiddleName());
    }
    q.OpenFirstRow();
    const bool found = !q.Eof();
    int32_t userId = found ? q.FieldByName("USER_ID").AsInteger() : 0;
    q.Close();
    report_.userId = userId;
    report_.matched = found;

    bool skipped = false;
    if (found) {
      skipped = UpdateUserIfChanged(row, userId);
    } else {
      userId = InsertUser(row);
      report_.inserted = true;
    }
    report_.userId = userId;
    report_.matched = true;

    if (profile_.Card != -1 && !skipped) StoreCard(userId, row.CardCode());

    if (Status j = Record(); !j.ok()) {
      (void)Undo(Error(j.message()));  // the journal's failure is the row's outcome
      return j;
    }
    EndRow();
    return Status::OK();
  } catch (const Error& e) {
    return Undo(e);
  } catch (const std::exception& e) {
    return Undo(Error(e.what()));
  }
}

Status Writer::Undo(const Error& failure) {
  report_.commitUnknown =
      std::exchange(committing_, false) && (failure.IsConnectionLost() || failure.TimedOut());
  std::optional<Error> undoFailure;
  try {
    UndoRow();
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

Status Writer::ReadGroup(std::vector<GroupPerson>* people) {
  people->clear();
  Query& q = session_.qryWrite();
  try {
    Transaction& tran = session_.tranWrite();
    if (!tran.InTransaction()) tran.StartTransaction();
    q.SetSQL(kReadGroup);
    q.ParamInteger(0, profile_.GroupId);
    q.Open();
    for (; !q.Eof(); q.Next()) {
      const int32_t userId = q.Fields(0).AsInteger();
      if (people->empty() || people->back().userId != userId) {
        people->push_back(
            {userId, q.Fields(1).AsString(), q.Fields(2).AsString(), q.Fields(3).AsString(), {}});
      }
      if (!q.Fields(4).IsNull()) people->back().cards.push_back(q.Fields(4).AsInteger());
    }
    q.Close();
    return Status::OK();
  } catch (const Error& e) {
    people->clear();
    try {
      q.Close();
    } catch (const std::exception&) {
    }
    return ToStatus(e);
  } catch (const std::exception& e) {
    people->clear();
    return Status::Failed(e.what());
  }
}

Status Writer::ReleaseCardsOf(const std::vector<int32_t>& userIds) {
  try {
    Transaction& tran = session_.tranWrite();
    if (!tran.InTransaction()) tran.StartTransaction();
    for (const int32_t userId : userIds) {
      report_ = RowReport{};
      report_.userId = userId;
      report_.journal.released = ReleaseCards(userId);
      if (journal_ != nullptr && !report_.journal.released.empty())
        if (Status s = journal_->RowWritten(report_, false); !s.ok()) return s;
    }
    return Status::OK();
  } catch (const Error& e) {
    return ToStatus(e);
  } catch (const std::exception& e) {
    return Status::Failed(e.what());
  }
}

int32_t Writer::Highest(const char* wholeTable, const char* fromKnown, int32_t& known) {
  Query& q = session_.qryWrite();
  bool found = false;
  int32_t highest = 0;
  if (known != 0) {
    // The key's index serves a range from the last highest value; a plain MAX would read
    // the whole table for every new person.
    q.SetSQL(fromKnown);
    q.ParamInteger(0, known);
    q.OpenFirstRow();
    found = !q.Eof() && !q.FieldByName("MAX_ID").IsNull();
    if (found) highest = q.FieldByName("MAX_ID").AsInteger();
    q.Close();
  }
  if (!found) {
    // First time, or rows at or above the last highest value were deleted meanwhile.
    q.SetSQL(wholeTable);
    q.OpenFirstRow();
    highest = q.Eof() ? 0 : q.FieldByName("MAX_ID").AsInteger();
    q.Close();
  }
  known = highest;
  return highest;
}

void Writer::Exec(const char* sql) {
  Query& q = session_.qryWrite();
  q.SetSQL(sql);
  q.ExecSQL();
}

void Writer::BeginRow() {
  Transaction& tran = session_.tranWrite();
  savepointSet_ = false;
  if (scope_ == RowScope::kTransaction) {
    if (tran.InTransaction()) tran.Commit();
    tran.StartTransaction();
  } else {
    if (!tran.InTransaction()) tran.StartTransaction();
    Exec(kRowSavepoint);
    savepointSet_ = true;
  }
}

void Writer::EndRow() {
  Transaction& tran = session_.tranWrite();
  if (scope_ == RowScope::kTransaction && tran.InTransaction()) {
    committing_ = true;
    tran.Commit();
    committing_ = false;
    if (journal_ != nullptr && report_.journal.userWritten) journal_->RowCommitted();
  }
  // In savepoint scope the row's savepoint stays: the next row's SAVEPOINT of the same name
  // releases it, which spares a round trip per row.
}

void Writer::UndoRow() {
  Transaction& tran = session_.tranWrite();
  Query& q = session_.qryWrite();
  try {
    q.Close();
  } catch (const std::exception&) {
  }
  if (scope_ == RowScope::kTransaction) {
    if (tran.InTransaction()) tran.Rollback();
  } else if (savepointSet_ && tran.InTransaction()) {
    Exec(kUndoRowSavepoint);
    savepointSet_ = false;
  }
}

Writer::UserValues Writer::UserColumns(const Row& row, int32_t dept, int32_t acl) {
  const TImportProfile& p = profile_;
  auto text = [](std::string value) { return ColumnValue{ColumnValue::kText, std::move(value)}; };
  auto cut = [&](int32_t TImportProfile::*field) {
    for (const CutColumn& c : kCutColumns)
      if (c.field == field) return text(std::string(Cut(row.FieldRef(p.*field), c.length)));
    return text(row.FieldRef(p.*field));
  };
  auto date = [&](int32_t column) { return ColumnValue{ColumnValue::kDate, row.FieldRef(column)}; };
  auto id = [](int32_t value) { return ColumnValue{ColumnValue::kId, {}, value}; };

  std::string place = row.FieldRef(p.DocPlace);
  const auto limit = static_cast<size_t>(options_.documentPlaceLimit);
  if (limit > 0 && place.size() > limit && place.size() <= kWidenedDocumentPlace) {
    place.resize(limit);
    report_.documentPlaceLimit = options_.documentPlaceLimit;
  }
  return UserValues{
      text(row.GetLastName()),
      text(row.GetFirstName()),
      text(row.GetMiddleName()),
      ColumnValue{ColumnValue::kInteger, {}, p.GroupId},
      text(row.FieldRef(p.Phone)),
      text(row.FieldRef(p.MobilePhone)),
      cut(&TImportProfile::DocSer),
      cut(&TImportProfile::DocNumber),
      text(std::move(place)),
      date(p.BirthDay),
      text(row.FieldRef(p.Code)),
      text(row.BuildAddress()),
      cut(&TImportProfile::Position),
      cut(&TImportProfile::TAMark),
      date(p.Activate),
      date(p.Deactivate),
      id(dept),
      id(acl),
  };
}

unsigned Writer::BindUserColumns(Query& q, const UserValues& values, unsigned first, size_t count) {
  unsigned i = first;
  for (size_t k = 0; k < count; ++k) {
    const ColumnValue& v = values[k];
    switch (v.kind) {
      case ColumnValue::kText:
        q.ParamText(i++, v.text);
        break;
      case ColumnValue::kInteger:
        q.ParamInteger(i++, v.number);
        break;
      case ColumnValue::kDate:
        BindDate(q, i++, v.text);
        break;
      case ColumnValue::kId:
        BindId(q, i++, v.number);
        break;
    }
  }
  return i;
}

std::vector<ColumnChange> Writer::Differences(int32_t userId, const UserValues& values) {
  Query& q = session_.qryWrite();
  // Dates as the server would store them: it converts the texts itself.
  std::array<std::optional<std::string>, 3> dates;
  bool anyDate = false;
  for (const ColumnValue& v : values)
    anyDate = anyDate || (v.kind == ColumnValue::kDate && !v.text.empty());
  if (anyDate) {
    q.SetSQL(kConvertDates);
    unsigned i = 0;
    for (const ColumnValue& v : values)
      if (v.kind == ColumnValue::kDate) BindDate(q, i++, v.text);
    q.OpenFirstRow();
    for (unsigned k = 0; k < dates.size(); ++k)
      if (!q.Fields(k).IsNull()) dates[k] = q.Fields(k).AsString();
    q.Close();
  }

  q.SetSQL(UserSql().read);
  q.ParamInteger(0, userId);
  q.OpenFirstRow();
  std::vector<ColumnChange> changes;
  unsigned dateIndex = 0;
  for (unsigned k = 0; k < kUserColumns; ++k) {
    const ColumnValue& v = values[k];
    std::optional<std::string> after;
    switch (v.kind) {
      case ColumnValue::kText:
        after = v.text;
        break;
      case ColumnValue::kInteger:
        after = std::to_string(v.number);
        break;
      case ColumnValue::kDate:
        after = dates[dateIndex++];
        break;
      case ColumnValue::kId:
        if (v.number != 0) after = std::to_string(v.number);
        break;
    }
    std::optional<std::string> before;
    if (!q.Eof() && !q.Fields(k).IsNull()) before = q.Fields(k).AsString();
    if (before != after) changes.push_back({UserSql().names[k].c_str(), before, after});
  }
  q.Close();
  return changes;
}

bool Writer::CardsUnchanged(int32_t userId, int32_t code) {
  Query& q = session_.qryWrite();
  q.SetSQL(kCurrentCards);
  q.ParamInteger(0, userId);
  q.Open();
  std::vector<int32_t> cards;
  for (; !q.Eof(); q.Next()) cards.push_back(q.FieldByName("CARD_NUM").AsInteger());
  q.Close();
  // StoreCard releases every current card, then gives the row's card (none for code 0).
  return code == 0 ? cards.empty() : cards == std::vector<int32_t>{code};
}

void Writer::UpdateUser(const Row& row, int32_t userId) {
  const int32_t dept = FindDepartment(row.FieldRef(profile_.Department));
  const int32_t acl = FindAccessLevel(row.FieldRef(profile_.Acl));
  WriteUserUpdate(UserColumns(row, dept, acl), userId);
}

bool Writer::UpdateUserIfChanged(const Row& row, int32_t userId) {
  if (!options_.compare && !options_.skipUnchanged) {
    UpdateUser(row, userId);
    return false;
  }
  const int32_t dept = FindDepartment(row.FieldRef(profile_.Department));
  const int32_t acl = FindAccessLevel(row.FieldRef(profile_.Acl));
  const UserValues values = UserColumns(row, dept, acl);
  report_.compared = true;
  report_.changes = Differences(userId, values);
  if (options_.skipUnchanged && report_.changes.empty() && report_.departmentsCreated.empty() &&
      (profile_.Card == -1 || CardsUnchanged(userId, row.CardCode()))) {
    report_.unchanged = true;
    return true;
  }
  WriteUserUpdate(values, userId);
  return false;
}

void Writer::WriteUserUpdate(const UserValues& values, int32_t userId) {
  Query& q = session_.qryWrite();
  q.SetSQL(UserSql().update);
  q.ParamInteger(BindUserColumns(q, values, 0), userId);
  q.OpenFirstRow();
  RowChanges& j = report_.journal;
  j.userWritten = !q.Eof();
  if (j.userWritten) {
    j.before = UserValuesAt(q, 0);
    j.after = UserValuesAt(q, static_cast<unsigned>(kUserColumns));
  }
  q.Close();
}

int32_t Writer::InsertUser(const Row& row) {
  Query& q = session_.qryWrite();
  const int32_t userId = row.HasId() ? Add(row.Id(), profile_.UserIdOffset)
                                     : NextId(Highest(kMaxUserId, kMaxUserIdFrom, knownMaxUserId_),
                                              "USERS", "USER_ID", "person");
  const int32_t dept = FindDepartment(row.FieldRef(profile_.Department));
  const int32_t acl = FindAccessLevel(row.FieldRef(profile_.Acl));

  q.SetSQL(UserSql().insert);
  q.ParamInteger(0, userId);
  BindUserColumns(q, UserColumns(row, dept, acl), 1);
  q.OpenFirstRow();
  report_.journal.userWritten = true;
  report_.journal.after = UserValuesAt(q, 0);
  const int32_t given = q.Fields(static_cast<unsigned>(kUserColumns)).AsInteger();
  q.Close();
  // A trigger that numbers people itself and put its own USER_ID in place of this one: the
  // card and the journal would name somebody else.
  if (given != userId)
    throw Error("a trigger of USERS replaced the new person's USER_ID " + std::to_string(userId) +
                " by " + std::to_string(given) + "; the line is not imported");
  return userId;
}

void Writer::StoreCard(int32_t userId, int32_t code) {
  if (code == -1) return;
  bool replaced = false;
  if (options_.compare && code != 0) {
    // The release below deletes the person's own card of STATUS 1 before AssignCard looks at
    // it, which then inserts it anew: that can only be seen first.
    Query& q = session_.qryWrite();
    q.SetSQL(kFindCard);
    q.ParamInteger(0, code);
    q.OpenFirstRow();
    replaced = !q.Eof() && !q.FieldByName("USER_ID").IsNull() &&
               q.FieldByName("USER_ID").AsInteger() == userId &&
               !q.FieldByName("STATUS").IsNull() && q.FieldByName("STATUS").AsInteger() == 1;
    q.Close();
  }
  report_.journal.released = ReleaseCards(userId);
  if (code != 0) AssignCard(userId, code);
  if (replaced) report_.cardChange = RowReport::CardChange::kReplaced;
}

const Writer::CardColumns& Writer::Cards() {
  if (cards_) return *cards_;
  // In the write transaction the first row that needs them has open: reading the system tables
  // changes nothing, and costs no start and commit of its own.
  Transaction& tran = session_.tranWrite();
  if (!tran.InTransaction()) tran.StartTransaction();
  CardColumns c{ReadStoredColumns(session_.qryWrite(), "CARDS"), {}, {}};
  if (c.columns.empty()) c.columns = KnownCardColumns();
  c.select = "SELECT ";
  for (size_t k = 0; k < c.columns.size(); ++k)
    c.select += (k == 0 ? "" : ", ") + c.columns[k].text;
  c.select += " FROM CARDS WHERE USER_ID = ? AND STATUS = 1 WITH LOCK";
  c.packed = PackedRowSql(c.columns);
  cards_ = std::move(c);
  return *cards_;
}

std::string_view Writer::PackedCard() {
  if (profile_.Card == -1) return {};  // the procedure releases no card
  return Cards().packed;
}

CardRow Writer::CardFrom(std::vector<std::optional<std::string>> values) {
  const std::vector<StoredColumn>& columns = Cards().columns;
  CardRow card;
  bool numbered = false;
  for (size_t k = 0; k < columns.size() && k < values.size(); ++k) {
    const StoredColumn& c = columns[k];
    if (c.name == "CARD_NUM") {
      const std::optional<int32_t> number = IntegerText(values[k]);
      numbered = number.has_value();
      card.number = number.value_or(0);
    } else if (c.name == "CARD_TYPE") {
      card.type = IntegerText(values[k]);
    } else if (c.name == "DB_SEG") {
      card.segment = IntegerText(values[k]);
    }
    card.columns.push_back({c.name, c.type, std::move(values[k])});
  }
  if (!numbered) throw Error("a released card row has no number");
  return card;
}

std::vector<CardRow> Writer::ReleaseCards(int32_t userId) {
  const CardColumns& columns = Cards();
  Query& q = session_.qryWrite();
  q.SetSQL(columns.select);
  q.ParamInteger(0, userId);
  q.Open();
  std::vector<CardRow> cards;
  for (; !q.Eof(); q.Next()) {
    std::vector<std::optional<std::string>> values;
    for (unsigned k = 0; k < columns.columns.size(); ++k) values.push_back(Optional(q.Fields(k)));
    cards.push_back(CardFrom(std::move(values)));
  }
  q.Close();
  for (const CardRow& c : cards) {
    q.SetSQL(kDeleteCard);
    q.ParamInteger(0, c.number);
    q.ExecSQL();
  }
  return cards;
}

void Writer::AssignCard(int32_t userId, int32_t code) {
  Query& q = session_.qryWrite();
  q.SetSQL(kFindCard);
  q.ParamInteger(0, code);
  q.OpenFirstRow();
  const bool exists = !q.Eof();
  // The previous holder, for the report only; the decision rests on the card's existence.
  const bool held = exists && !q.FieldByName("USER_ID").IsNull();
  const int32_t holder = held ? q.FieldByName("USER_ID").AsInteger() : 0;
  q.Close();

  if (!exists) {
    q.SetSQL(kInsertCard);
    q.ParamInteger(0, code);
    q.ParamInteger(1, userId);
    q.ExecSQL();
  } else {
    q.SetSQL(kMoveCard);
    q.ParamInteger(0, userId);
    q.ParamInteger(1, code);
    q.OpenFirstRow();
    if (!q.Eof()) {
      if (!q.Fields(0).IsNull()) report_.journal.previousHolder = q.Fields(0).AsInteger();
      report_.journal.previousStatus = OptionalInteger(q.Fields(1));
    }
    q.Close();
  }

  report_.cardAssigned = true;
  report_.cardCode = code;
  report_.cardMovedFrom = held && holder != userId ? holder : 0;
  report_.cardChange = CardChangeAfterRelease(exists, held, holder, userId);
}

int32_t Writer::FindDepartment(const std::string& name) {
  if (name.empty()) return 0;
  Query& q = session_.qryWrite();
  int32_t found = 0;
  try {
    q.SetSQL(kFindDepartment);
    q.ParamText(0, name);
    q.OpenFirstRow();
    if (!q.Eof()) found = q.FieldByName("DEPT_ID").AsInteger();
    q.Close();
  } catch (const Error& e) {
    if (!NotAllowedHere(e)) throw;
    report_.lookupsLeftOut |= RowReport::kDepartmentUnreadable;
    return 0;
  }
  if (found != 0) return found;

  int32_t next = Highest(kMaxDepartmentId, kMaxDepartmentIdFrom, knownMaxDeptId_);
  for (int tries = 1;; ++tries) {
    next = NextId(next, "DEPARTMENTS", "DEPT_ID", "department");
    try {
      q.SetSQL(kInsertDepartment);
      q.ParamInteger(0, next);
      q.ParamText(1, name);
      q.ExecSQL();
      break;
    } catch (const Error& e) {
      if (NotAllowedHere(e)) {
        report_.lookupsLeftOut |= RowReport::kDepartmentNotCreated;
        return 0;
      }
      // Another transaction took that identifier: the next one, a few times.
      if (!IdentifierTaken(e) || tries >= row_sql::kDepartmentTries) throw;
    }
  }
  report_.departmentsCreated.push_back(name);
  return next;
}

int32_t Writer::FindAccessLevel(const std::string& name) {
  if (name.empty()) return 0;
  Query& q = session_.qryWrite();
  int32_t result = 0;
  try {
    q.SetSQL(kFindAccessLevel);
    q.ParamText(0, name);
    q.OpenFirstRow();
    if (!q.Eof())
      result = q.FieldByName("ACC_LVL").AsInteger();
    else
      report_.unknownAccessLevel = name;
    q.Close();
  } catch (const Error& e) {
    if (NotAllowedHere(e)) {
      report_.lookupsLeftOut |= RowReport::kAccessLevelUnreadable;
      return 0;
    }
    // A name longer than the column names no access level.
    if (!e.HasCode(isc_string_truncation)) throw;
    report_.unknownAccessLevel = name;
    return 0;
  }
  return result;
}

}  // namespace lomaxit::db
