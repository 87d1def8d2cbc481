// What both ways of writing a row make of it alike: the values of the user columns (cut, NULL
// rules, the document place of the dry run), how they are bound, the statements that name every
// user column, and how the changed rows read back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/access.h"
#include "db/row_report.h"
#include "db/stored_row.h"
#include "import/profile.h"
#include "import/row.h"

namespace lomaxit::db {

struct ColumnValue {
  enum Kind { kText, kInteger, kDate, kId } kind = kText;
  std::string text;    // kText and kDate (the field's text, which the server converts)
  int32_t number = 0;  // kInteger and kId (an identifier of 0 is written as NULL)
};
// FAMILY .. ACC_LVL: the columns insert and update share.
inline constexpr size_t kUserValueCount = 18;
using UserValues = std::array<ColumnValue, kUserValueCount>;

// The statements that name every user column, in the order of the procedure's insert (USER_ID
// first), built once from that list.
struct UserStatements {
  std::string insert, update, read;
  std::vector<std::string> names;  // FAMILY ... ACC_LVL, without quotes, for reports
};
const UserStatements& UserSql();

// The values of the user columns for `row`, in their order. `documentPlaceLimit` (0: none) is
// the column's length when the schema adjustment was left out: a longer place that the widened
// column would take is cut to it, and `report` says so (it may be null without a limit).
UserValues UserColumns(const Row& row, const TImportProfile& profile, int32_t dept, int32_t acl,
                       int32_t documentPlaceLimit, RowReport* report);
// Binds them from parameter `first` on; returns the index of the next parameter.
unsigned BindUserColumns(Query& q, const UserValues& values, unsigned first,
                         size_t count = kUserValueCount);
// A date's text, or NULL for an empty one: the server converts it as a quoted literal.
void BindDate(Query& q, unsigned index, const std::string& text);

std::optional<std::string> Optional(const Field& f);
std::optional<int32_t> OptionalInteger(const Field& f);
// The user columns of a result from column `first` on.
std::vector<std::optional<std::string>> UserValuesAt(const Query& q, unsigned first);

// A released card from its values in the order of `columns` (RunFacts::Cards).
CardRow CardFrom(const std::vector<StoredColumn>& columns,
                 std::vector<std::optional<std::string>> values);
// What assigning a card did, from what the look-up after the release found: the person's own
// row of STATUS 1 is gone by then, so it cannot be told from a new one here.
// `held`: the row had a holder (USER_ID not NULL; 0 is a person like any other).
RowReport::CardChange CardChangeAfterRelease(bool exists, bool held, int32_t holder,
                                             int32_t userId);

// Signed 32-bit addition that wraps, as the original integer arithmetic did.
inline int32_t Add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

}  // namespace lomaxit::db
