/*
 * Turns an import row into a fixed array of typed values, binds that array as statement parameters
 * and reads the columns back from a result. Array, statement texts and results follow the order of
 * one column list, so a position means the same column in each. The texts are built once and
 * shared; nothing else here keeps state between calls. Released cards go another way: their
 * columns are matched by name, since the table's columns are known only at run time.
 */
#include "db/user_values.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "db/row_block.h"
#include "db/session.h"

namespace lomaxit::db {

namespace {

// USER_ID heads the column list but has no place in the value array, hence the one extra.
static_assert(kUserColumnCount == kUserValueCount + 1);

// Counts bytes, and returns a view into `text`, which must outlive it.
std::string_view Cut(const std::string& text, size_t n) {
  return std::string_view(text).substr(0, n);
}

void BindId(Query& q, unsigned index, int32_t id) {
  if (id == 0)
    q.ParamNull(index);
  else
    q.ParamInteger(index, id);
}

// An integer column's text, as the server casts it; nullopt for NULL or another text.
std::optional<int32_t> IntegerText(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  int32_t v = 0;
  const char* end = text->data() + text->size();
  const auto [at, ec] = std::from_chars(text->data(), end, v);
  // The whole text must be a number in range: "12" gives 12, "12.0" and "3000000000" give nullopt.
  if (ec != std::errc() || at != end) return std::nullopt;
  return v;
}

}  // namespace

const UserStatements& UserSql() {
  static const UserStatements sql = [] {
    UserStatements u;
    std::string columns, marks, sets, reads, olds, news;
    for (size_t i = 0; i < kUserColumnCount; ++i) {
      const std::string column = row_sql::kUserColumns[i];
      columns += (i == 0 ? "" : ", ") + column;
      marks += i == 0 ? "?" : ", ?";
      // The remaining lists leave USER_ID out, so they start at 1 and put no separator there.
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
    // With 18 values the key is parameter 18, and the result holds the old values at 0 to 17 and
    // the new ones at 18 to 35.
    u.update = "UPDATE USERS SET " + sets + " WHERE USER_ID = ? RETURNING " + olds + ", " + news;
    u.read = "SELECT " + reads + " FROM USERS WHERE USER_ID = ?";
    return u;
  }();
  return sql;
}

UserValues UserColumns(const Row& row, const TImportProfile& p, int32_t dept, int32_t acl,
                       int32_t documentPlaceLimit, RowReport* report) {
  auto text = [](std::string value) { return ColumnValue{ColumnValue::kText, std::move(value)}; };
  auto cut = [&](int32_t TImportProfile::*field) {
    for (const CutColumn& c : kCutColumns)
      if (c.field == field) return text(std::string(Cut(row.FieldRef(p.*field), c.length)));
    return text(row.FieldRef(p.*field));
  };
  auto date = [&](int32_t column) { return ColumnValue{ColumnValue::kDate, row.FieldRef(column)}; };
  auto id = [](int32_t value) { return ColumnValue{ColumnValue::kId, {}, value}; };

  std::string place = row.FieldRef(p.DocPlace);
  const auto limit = static_cast<size_t>(documentPlaceLimit);
  // With a limit of 20, a place of 30 bytes is cut to 20 if the widened column would hold 30; one
  // too long even for that stays whole and is not reported as cut.
  if (limit > 0 && place.size() > limit &&
      place.size() <= static_cast<size_t>(kWidenedDocumentPlace)) {
    place.resize(limit);
    report->documentPlaceLimit = documentPlaceLimit;
  }
  // Filled by position: a swapped entry would land in another column, and a missing one would
  // still compile, leaving an empty text at the end.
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

unsigned BindUserColumns(Query& q, const UserValues& values, unsigned first, size_t count) {
  unsigned i = first;
  for (size_t k = 0; k < count; ++k) {
    const ColumnValue& v = values[k];
    switch (v.kind) {
      case ColumnValue::kText:
        q.ParamText(i++, v.text);
        break;
      // A number of 0 is bound as 0 here, unlike the NULL of kId.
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

void BindDate(Query& q, unsigned index, const std::string& text) {
  if (text.empty())
    q.ParamNull(index);
  else
    q.ParamText(index, text);  // the server converts it as it would a quoted literal
}

std::optional<std::string> Optional(const Field& f) {
  // Asked before the value is read, so that NULL stays apart from an empty text.
  if (f.IsNull()) return std::nullopt;
  return f.AsString();
}

std::optional<int32_t> OptionalInteger(const Field& f) {
  if (f.IsNull()) return std::nullopt;
  return f.AsInteger();
}

std::vector<std::optional<std::string>> UserValuesAt(const Query& q, unsigned first) {
  std::vector<std::optional<std::string>> v;
  v.reserve(kUserColumnCount - 1);
  for (size_t k = 0; k + 1 < kUserColumnCount; ++k)
    v.push_back(Optional(q.Fields(first + static_cast<unsigned>(k))));
  return v;
}

CardRow CardFrom(const std::vector<StoredColumn>& columns,
                 std::vector<std::optional<std::string>> values) {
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
    // Moves the value out, so the reads above must come first.
    card.columns.push_back({c.name, c.type, std::move(values[k])});
  }
  // Without this a missing or unreadable CARD_NUM would pass as card number 0.
  if (!numbered) throw Error("a released card row has no number");
  return card;
}

// `holder` counts only when `held` is true: a card held by person 0 and given to 7 is kMoved, one
// without a holder is kTakenOver.
RowReport::CardChange CardChangeAfterRelease(bool exists, bool held, int32_t holder,
                                             int32_t userId) {
  using Change = RowReport::CardChange;
  if (!exists) return Change::kNew;
  if (!held) return Change::kTakenOver;
  return holder == userId ? Change::kReactivated : Change::kMoved;
}

}  // namespace lomaxit::db
