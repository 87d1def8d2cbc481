/*
 * Carries out the single steps of taking an import back: locking and reading rows of users, cards
 * and departments, then rewriting, deleting or inserting them again. All steps share the session's
 * write transaction and its one query, so each finishes with the query before the next begins. The
 * transaction starts with the first step and ends only in Commit or Rollback, which makes the
 * steps between take effect together. A failed step returns its Status without rolling back; that
 * choice stays with the caller.
 */
#include "db/journal_undo.h"

#include <algorithm>

#include "db/access.h"
#include "db/error.h"

namespace lomaxit::db {

namespace {

// Both are reserved words in Firebird, and the statement would not parse with them bare.
std::string Quoted(const std::string& bare) {
  return bare == "GROUP" || bare == "POSITION" ? "\"" + bare + "\"" : bare;
}

// Columns come in the order of UserColumnNames(), the order WriteUserSql also uses, so values read
// here can be written back by position. WITH LOCK keeps other transactions from changing the row
// until this one ends.
const std::string& ReadUserSql() {
  static const std::string sql = [] {
    std::string s = "SELECT ";
    const auto& names = Writer::UserColumnNames();
    for (size_t i = 0; i < names.size(); ++i) s += (i == 0 ? "" : ", ") + Quoted(names[i]);
    return s + " FROM USERS WHERE USER_ID = ? WITH LOCK";
  }();
  return sql;
}

const std::string& WriteUserSql() {
  static const std::string sql = [] {
    std::string s = "UPDATE USERS SET ";
    const auto& names = Writer::UserColumnNames();
    for (size_t i = 0; i < names.size(); ++i) s += (i == 0 ? "" : ", ") + Quoted(names[i]) + " = ?";
    return s + " WHERE USER_ID = ?";
  }();
  return sql;
}

void BindOptional(Query& q, unsigned index, const std::optional<int32_t>& v) {
  if (v)
    q.ParamInteger(index, *v);
  else
    q.ParamNull(index);
}

}  // namespace

// Each step gets its query here, inside Guarded, because starting the transaction can throw. After
// a Commit or Rollback the next step starts a new transaction.
Query& Restorer::q() {
  Transaction& tran = session_.tranWrite();
  if (!tran.InTransaction()) tran.StartTransaction();
  return session_.qryWrite();
}

Status Restorer::LockUser(int32_t userId, std::optional<UserColumnValues>* values) {
  values->reset();
  return Guarded([&] {
    Query& query = q();
    query.SetSQL(ReadUserSql());
    query.ParamInteger(0, userId);
    query.Open();
    // No row leaves `values` empty, which a caller can tell from a row whose columns are NULL.
    if (!query.Eof()) {
      values->emplace();
      for (unsigned k = 0; k < query.FieldCount(); ++k) {
        const Field f = query.Fields(k);
        (*values)->push_back(f.IsNull() ? std::nullopt : std::optional<std::string>(f.AsString()));
      }
    }
    query.Close();
  });
}

Status Restorer::WriteUser(int32_t userId, const UserColumnValues& values) {
  return Guarded([&] {
    Query& query = q();
    query.SetSQL(WriteUserSql());
    // After the loop i is the index of the WHERE marker: three values fill 0, 1 and 2, and the
    // identifier goes to 3. So `values` needs exactly one entry for each of UserColumnNames().
    unsigned i = 0;
    for (const auto& v : values) {
      if (v)
        query.ParamText(i, *v);  // the server converts the text to the column's type
      else
        query.ParamNull(i);
      ++i;
    }
    query.ParamInteger(i, userId);
    query.ExecSQL();
  });
}

Status Restorer::DeleteUser(int32_t userId) {
  return Guarded([&] {
    Query& query = q();
    // A row that is already gone is no error: the statement then deletes nothing and the answer is
    // OK.
    query.SetSQL("DELETE FROM USERS WHERE USER_ID = ?");
    query.ParamInteger(0, userId);
    query.ExecSQL();
  });
}

Status Restorer::HasCards(int32_t userId, bool* any) {
  return Guarded([&] {
    Query& query = q();
    query.SetSQL("SELECT FIRST 1 CARD_NUM FROM CARDS WHERE USER_ID = ?");
    query.ParamInteger(0, userId);
    query.OpenFirstRow();
    *any = !query.Eof();
    query.Close();
  });
}

Status Restorer::LockCard(int32_t number, CardState* state) {
  *state = CardState{};
  return Guarded([&] {
    Query& query = q();
    query.SetSQL("SELECT USER_ID, STATUS FROM CARDS WHERE CARD_NUM = ? WITH LOCK");
    query.ParamInteger(0, number);
    query.Open();
    // A card held by nobody still sets `exists`; its NULL column just leaves the field as the
    // reset made it.
    if (!query.Eof()) {
      state->exists = true;
      if (!query.Fields(0).IsNull()) state->holder = query.Fields(0).AsInteger();
      if (!query.Fields(1).IsNull()) state->status = query.Fields(1).AsInteger();
    }
    query.Close();
  });
}

Status Restorer::DeleteCard(int32_t number) {
  return Guarded([&] {
    Query& query = q();
    query.SetSQL("DELETE FROM CARDS WHERE CARD_NUM = ?");
    query.ParamInteger(0, number);
    query.ExecSQL();
  });
}

Status Restorer::RepointCard(int32_t number, std::optional<int32_t> holder,
                             std::optional<int32_t> status) {
  return Guarded([&] {
    Query& query = q();
    // An absent holder or status is written as NULL; it does not mean "leave as it is".
    query.SetSQL("UPDATE CARDS SET USER_ID = ?, STATUS = ? WHERE CARD_NUM = ?");
    BindOptional(query, 0, holder);
    BindOptional(query, 1, status);
    query.ParamInteger(2, number);
    query.ExecSQL();
  });
}

// Inserts the card from its stored columns where it can, else from the number, type and segment.
// `holder` and the fixed status 1 serve only that second form; in the first, both come from the
// stored columns, if there.
Status Restorer::InsertCard(const CardRow& card, int32_t holder,
                            std::vector<std::string>* leftOut) {
  leftOut->clear();
  return Guarded([&] {
    Query& query = q();
    if (!card.columns.empty()) {
      // Read once and kept for the life of this object, so further cards cost no extra query.
      if (!cardColumns_) cardColumns_ = ReadStoredColumns(query, "CARDS");
      // Names from the system tables only; the journal's own name is just compared.
      std::string names, marks;
      std::vector<const std::optional<std::string>*> values;
      for (const StoredValue& v : card.columns) {
        // A column has to match in name and type. If the second of three stored columns no longer
        // does, two names and "?, ?" remain, and the second is reported in `leftOut`.
        const auto now = std::find_if(
            cardColumns_->begin(), cardColumns_->end(),
            [&](const StoredColumn& c) { return c.name == v.column && c.type == v.type; });
        if (now == cardColumns_->end()) {
          leftOut->push_back(v.column);
          continue;
        }
        names += (values.empty() ? "" : ", ") + QuotedName(now->name);
        marks += values.empty() ? "?" : ", ?";
        // Points into `card`, so a value is not copied and a NULL stays distinct from an empty
        // text.
        values.push_back(&v.value);
      }
      if (!values.empty()) {
        query.SetSQL("INSERT INTO CARDS (" + names + ") VALUES (" + marks + ")");
        for (unsigned i = 0; i < values.size(); ++i) {
          if (*values[i])
            query.ParamText(i, **values[i]);  // the server converts the text to the column's type
          else
            query.ParamNull(i);
        }
        query.ExecSQL();
        // Leaves only the lambda, and Guarded then answers OK. When no stored column matched,
        // control goes on to the short insert below.
        return;
      }
    }
    query.SetSQL(
        "INSERT INTO CARDS (CARD_NUM, CARD_TYPE, DB_SEG, USER_ID, STATUS) VALUES (?, ?, ?, ?, 1)");
    query.ParamInteger(0, card.number);
    BindOptional(query, 1, card.type);
    BindOptional(query, 2, card.segment);
    query.ParamInteger(3, holder);
    query.ExecSQL();
  });
}

Status Restorer::LockDepartment(int32_t id, std::optional<std::optional<std::string>>* name) {
  name->reset();
  return Guarded([&] {
    Query& query = q();
    query.SetSQL("SELECT NAME FROM DEPARTMENTS WHERE DEPT_ID = ? WITH LOCK");
    query.ParamInteger(0, id);
    query.Open();
    // The outer optional tells whether the row exists, the inner whether NAME is set. Both
    // branches have the inner type, so a NULL name still fills the outer one; assigning a bare
    // std::nullopt would report the department as missing.
    if (!query.Eof())
      *name = query.Fields(0).IsNull() ? std::nullopt
                                       : std::optional<std::string>(query.Fields(0).AsString());
    query.Close();
  });
}

Status Restorer::DepartmentUsed(int32_t id, bool* used) {
  return Guarded([&] {
    Query& query = q();
    query.SetSQL("SELECT FIRST 1 USER_ID FROM USERS WHERE DEPT_ID = ?");
    query.ParamInteger(0, id);
    query.OpenFirstRow();
    *used = !query.Eof();
    query.Close();
  });
}

Status Restorer::DeleteDepartment(int32_t id) {
  return Guarded([&] {
    Query& query = q();
    query.SetSQL("DELETE FROM DEPARTMENTS WHERE DEPT_ID = ?");
    query.ParamInteger(0, id);
    query.ExecSQL();
  });
}

Status Restorer::Commit() {
  // With no step run there is no transaction, and the answer is OK.
  return Guarded([&] {
    if (session_.tranWrite().InTransaction()) session_.tranWrite().Commit();
  });
}

// A failure to roll back is dropped, so the caller can still report the error that led here.
void Restorer::Rollback() {
  (void)Guarded([&] {
    if (session_.tranWrite().InTransaction()) session_.tranWrite().Rollback();
  });
}

}  // namespace lomaxit::db
