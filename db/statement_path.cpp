#include "db/statement_path.h"

#include <ibase.h>

#include <array>
#include <limits>
#include <optional>
#include <utility>

#include "db/access.h"
#include "db/lookup_sql.h"
#include "db/row_block.h"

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
// The person's cards of STATUS 1 are read whole (every stored column, RunFacts::Cards) and
// locked, then deleted by their numbers: the journal knows every row it takes away.
constexpr const char* kDeleteCard = "DELETE FROM CARDS WHERE CARD_NUM = ?";
constexpr const char* kFindCard = "SELECT * FROM CARDS WHERE CARD_NUM = ?";
constexpr const char* kInsertCard =
    "INSERT INTO CARDS (CARD_NUM, CARD_TYPE, DB_SEG, USER_ID, STATUS) VALUES (?, 0, 1, ?, 1)";
constexpr const char* kMoveCard =
    "UPDATE CARDS SET USER_ID = ?, STATUS = 1 WHERE CARD_NUM = ? RETURNING OLD.USER_ID, OLD.STATUS";
constexpr const char* kMaxDepartmentId = "SELECT MAX(DEPT_ID) AS MAX_ID FROM DEPARTMENTS";
constexpr const char* kMaxDepartmentIdFrom =
    "SELECT MAX(DEPT_ID) AS MAX_ID FROM DEPARTMENTS WHERE DEPT_ID >= ?";
constexpr const char* kInsertDepartment =
    "INSERT INTO DEPARTMENTS (DEPT_ID, PARENT_ID, NAME) VALUES (?, NULL, ?)";

constexpr const char* kConvertDates =
    "SELECT CAST(? AS DATE), CAST(? AS DATE), CAST(? AS DATE) FROM RDB$DATABASE";
constexpr const char* kCurrentCards = "SELECT CARD_NUM FROM CARDS WHERE USER_ID = ? AND STATUS = 1";
// The people a run manages, with their current cards: one row per card, or one with a NULL
// card for a person without any.
constexpr const char* kReadGroup =
    "SELECT u.USER_ID, u.FAMILY, u.NAME, u.FNAME, c.CARD_NUM FROM USERS u "
    "LEFT JOIN CARDS c ON c.USER_ID = u.USER_ID AND c.STATUS = 1 "
    "WHERE u.\"GROUP\" = ? ORDER BY u.USER_ID, c.CARD_NUM";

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

}  // namespace

void StatementPath::SetOptions(const WriterOptions& options) {
  compare_ = options.compare;
  skipUnchanged_ = options.skipUnchanged;
  documentPlaceLimit_ = options.documentPlaceLimit;
}

UserValues StatementPath::Values(const Row& row, int32_t dept, int32_t acl,
                                 RowReport& report) const {
  return UserColumns(row, profile_, dept, acl, documentPlaceLimit_, &report);
}

Status StatementPath::WriteRow(const Row& row, const RowFrame& frame, RowReport& report) {
  report = RowReport{};
  if (rowHook_) rowHook_(row);
  Query& q = session_.qryWrite();
  RowBracket bracket(session_, frame);
  try {
    bracket.Begin();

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
    report.userId = userId;
    report.matched = found;

    bool skipped = false;
    if (found) {
      skipped = UpdateUserIfChanged(row, userId, report);
    } else {
      userId = InsertUser(row, report);
      report.inserted = true;
    }
    report.userId = userId;
    report.matched = true;

    if (profile_.Card != -1 && !skipped) StoreCard(userId, row.CardCode(), report);

    return bracket.Finish(report);
  } catch (const Error& e) {
    return bracket.Undo(e, report);
  } catch (const std::exception& e) {
    return bracket.Undo(Error(e.what()), report);
  }
}

Status StatementPath::ReadGroup(std::vector<GroupPerson>* people) {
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

Status StatementPath::ReleaseCardsOf(const std::vector<int32_t>& userIds, RowJournal* journal,
                                     RowReport& report) {
  try {
    Transaction& tran = session_.tranWrite();
    if (!tran.InTransaction()) tran.StartTransaction();
    for (const int32_t userId : userIds) {
      report = RowReport{};
      report.userId = userId;
      report.journal.released = ReleaseCards(userId);
      if (journal != nullptr && !report.journal.released.empty())
        if (Status s = journal->RowWritten(report, false); !s.ok()) return s;
    }
    return Status::OK();
  } catch (const Error& e) {
    return ToStatus(e);
  } catch (const std::exception& e) {
    return Status::Failed(e.what());
  }
}

int32_t StatementPath::Highest(const char* wholeTable, const char* fromKnown, int32_t& known) {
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

std::vector<ColumnChange> StatementPath::Differences(int32_t userId, const UserValues& values) {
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
  for (unsigned k = 0; k < kUserValueCount; ++k) {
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

bool StatementPath::CardsUnchanged(int32_t userId, int32_t code) {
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

void StatementPath::UpdateUser(const Row& row, int32_t userId, RowReport& report) {
  const int32_t dept = FindDepartment(row.FieldRef(profile_.Department), report);
  const int32_t acl = FindAccessLevel(row.FieldRef(profile_.Acl), report);
  WriteUserUpdate(Values(row, dept, acl, report), userId, report);
}

bool StatementPath::UpdateUserIfChanged(const Row& row, int32_t userId, RowReport& report) {
  if (!compare_ && !skipUnchanged_) {
    UpdateUser(row, userId, report);
    return false;
  }
  const int32_t dept = FindDepartment(row.FieldRef(profile_.Department), report);
  const int32_t acl = FindAccessLevel(row.FieldRef(profile_.Acl), report);
  const UserValues values = Values(row, dept, acl, report);
  report.compared = true;
  report.changes = Differences(userId, values);
  if (skipUnchanged_ && report.changes.empty() && report.departmentsCreated.empty() &&
      (profile_.Card == -1 || CardsUnchanged(userId, row.CardCode()))) {
    report.unchanged = true;
    return true;
  }
  WriteUserUpdate(values, userId, report);
  return false;
}

void StatementPath::WriteUserUpdate(const UserValues& values, int32_t userId, RowReport& report) {
  Query& q = session_.qryWrite();
  q.SetSQL(UserSql().update);
  q.ParamInteger(BindUserColumns(q, values, 0), userId);
  q.OpenFirstRow();
  RowChanges& j = report.journal;
  j.userWritten = !q.Eof();
  if (j.userWritten) {
    j.before = UserValuesAt(q, 0);
    j.after = UserValuesAt(q, static_cast<unsigned>(kUserValueCount));
  }
  q.Close();
}

int32_t StatementPath::InsertUser(const Row& row, RowReport& report) {
  Query& q = session_.qryWrite();
  const int32_t userId = row.HasId()
                             ? Add(row.Id(), profile_.UserIdOffset)
                             : NextId(Highest(kMaxUserId, kMaxUserIdFrom, facts_.knownMaxUserId),
                                      "USERS", "USER_ID", "person");
  const int32_t dept = FindDepartment(row.FieldRef(profile_.Department), report);
  const int32_t acl = FindAccessLevel(row.FieldRef(profile_.Acl), report);

  q.SetSQL(UserSql().insert);
  q.ParamInteger(0, userId);
  BindUserColumns(q, Values(row, dept, acl, report), 1);
  q.OpenFirstRow();
  report.journal.userWritten = true;
  report.journal.after = UserValuesAt(q, 0);
  const int32_t given = q.Fields(static_cast<unsigned>(kUserValueCount)).AsInteger();
  q.Close();
  // A trigger that numbers people itself and put its own USER_ID in place of this one: the
  // card and the journal would name somebody else.
  if (given != userId)
    throw Error("a trigger of USERS replaced the new person's USER_ID " + std::to_string(userId) +
                " by " + std::to_string(given) + "; the line is not imported");
  return userId;
}

void StatementPath::StoreCard(int32_t userId, int32_t code, RowReport& report) {
  if (code == -1) return;
  bool replaced = false;
  if (compare_ && code != 0) {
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
  report.journal.released = ReleaseCards(userId);
  if (code != 0) AssignCard(userId, code, report);
  if (replaced) report.cardChange = RowReport::CardChange::kReplaced;
}

std::vector<CardRow> StatementPath::ReleaseCards(int32_t userId) {
  const CardColumns& columns = facts_.Cards(session_);
  Query& q = session_.qryWrite();
  q.SetSQL(columns.select);
  q.ParamInteger(0, userId);
  q.Open();
  std::vector<CardRow> cards;
  for (; !q.Eof(); q.Next()) {
    std::vector<std::optional<std::string>> values;
    for (unsigned k = 0; k < columns.columns.size(); ++k) values.push_back(Optional(q.Fields(k)));
    cards.push_back(CardFrom(columns.columns, std::move(values)));
  }
  q.Close();
  for (const CardRow& c : cards) {
    q.SetSQL(kDeleteCard);
    q.ParamInteger(0, c.number);
    q.ExecSQL();
  }
  return cards;
}

void StatementPath::AssignCard(int32_t userId, int32_t code, RowReport& report) {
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
      if (!q.Fields(0).IsNull()) report.journal.previousHolder = q.Fields(0).AsInteger();
      report.journal.previousStatus = OptionalInteger(q.Fields(1));
    }
    q.Close();
  }

  report.cardAssigned = true;
  report.cardCode = code;
  report.cardMovedFrom = held && holder != userId ? holder : 0;
  report.cardChange = CardChangeAfterRelease(exists, held, holder, userId);
}

int32_t StatementPath::FindDepartment(const std::string& name, RowReport& report) {
  if (name.empty()) return 0;
  Query& q = session_.qryWrite();
  int32_t found = 0;
  try {
    q.SetSQL(lookup_sql::kDepartmentByName);
    q.ParamText(0, name);
    q.OpenFirstRow();
    if (!q.Eof()) found = q.FieldByName("DEPT_ID").AsInteger();
    q.Close();
  } catch (const Error& e) {
    if (!NotAllowedHere(e)) throw;
    report.lookupsLeftOut |= RowReport::kDepartmentUnreadable;
    return 0;
  }
  if (found != 0) return found;

  int32_t next = Highest(kMaxDepartmentId, kMaxDepartmentIdFrom, facts_.knownMaxDeptId);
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
        report.lookupsLeftOut |= RowReport::kDepartmentNotCreated;
        return 0;
      }
      // Another transaction took that identifier: the next one, a few times.
      if (!IdentifierTaken(e) || tries >= row_sql::kDepartmentTries) throw;
    }
  }
  report.departmentsCreated.push_back(name);
  return next;
}

int32_t StatementPath::FindAccessLevel(const std::string& name, RowReport& report) {
  if (name.empty()) return 0;
  Query& q = session_.qryWrite();
  int32_t result = 0;
  try {
    q.SetSQL(lookup_sql::kAccessLevelByName);
    q.ParamText(0, name);
    q.OpenFirstRow();
    if (!q.Eof())
      result = q.FieldByName("ACC_LVL").AsInteger();
    else
      report.unknownAccessLevel = name;
    q.Close();
  } catch (const Error& e) {
    if (NotAllowedHere(e)) {
      report.lookupsLeftOut |= RowReport::kAccessLevelUnreadable;
      return 0;
    }
    // A name longer than the column names no access level.
    if (!e.HasCode(isc_string_truncation)) throw;
    report.unknownAccessLevel = name;
    return 0;
  }
  return result;
}

}  // namespace lomaxit::db
