// The row's procedure (db/row/row_procedure.sql, built into the program as db/row_sql.h) and
// the EXECUTE BLOCK calls that run it: one row a call, or many. Everything the program must
// agree on with the procedure (inputs, outputs, flags, widths, the user columns) is read off
// the generated header, never written down twice.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

#include "db/row_sql.h"

namespace lomaxit::db {

namespace block_detail {

constexpr bool Same(const char* a, std::string_view b) {
  return std::string_view(a) == b;
}
constexpr size_t InputIndex(std::string_view name) {
  for (size_t i = 0; i < std::size(row_sql::kInputs); ++i)
    if (Same(row_sql::kInputs[i].name, name)) return i;
  throw "no such input of the procedure";  // a compile-time error where it is used
}
constexpr int FlagValue(std::string_view name) {
  for (const row_sql::Flag& f : row_sql::kFlags)
    if (Same(f.name, name)) return f.value;
  throw "no such flag of the procedure";
}

}  // namespace block_detail

// The inputs one row gives, in the procedure's order: all of the procedure's but the last two
// (I_KU, I_KD), which one call carries for all its rows.
inline constexpr size_t kBlockRowInputs = std::size(row_sql::kInputs) - 2;
static_assert(block_detail::InputIndex("I_KU") == kBlockRowInputs &&
              block_detail::InputIndex("I_KD") == kBlockRowInputs + 1);
// The outputs of one row: FLAGS, USER_ID, the card's previous holder (0: none), the
// re-pointed card's previous STATUS, the released cards, the user columns before and after;
// the last two (O_KU, O_KD) again belong to the call.
inline constexpr size_t kBlockRowOutputs = std::size(row_sql::kOutputs) - 2;
constexpr size_t OutputIndex(std::string_view name) {
  for (size_t i = 0; i < std::size(row_sql::kOutputs); ++i)
    if (block_detail::Same(row_sql::kOutputs[i].name, name)) return i;
  throw "no such output of the procedure";
}
inline constexpr size_t kOutFlags = OutputIndex("O_FLAGS");
inline constexpr size_t kOutUserId = OutputIndex("O_USER_ID");
inline constexpr size_t kOutHolder = OutputIndex("O_HOLDER");
inline constexpr size_t kOutCardStatus = OutputIndex("O_CARD_STATUS");
inline constexpr size_t kOutCards = OutputIndex("O_CARDS");
// The user columns FAMILY .. ACC_LVL before, then after, in the order of the insert.
inline constexpr size_t kOutBefore = OutputIndex("O_B_FAMILY");
inline constexpr size_t kOutAfter = OutputIndex("O_A_FAMILY");
static_assert(kOutFlags == 0 && kOutUserId == 1 && kOutHolder == 2);
static_assert(OutputIndex("O_KU") == kBlockRowOutputs);
static_assert(kOutAfter - kOutBefore == std::size(row_sql::kUserColumns) - 1 &&
              kBlockRowOutputs - kOutAfter == std::size(row_sql::kUserColumns) - 1);

inline constexpr int kBlockInserted = block_detail::FlagValue("INSERTED");
inline constexpr int kBlockDepartmentCreated = block_detail::FlagValue("DEPARTMENT_CREATED");
inline constexpr int kBlockAccessLevelUnknown = block_detail::FlagValue("ACCESS_LEVEL_UNKNOWN");
inline constexpr int kBlockCardExisted = block_detail::FlagValue("CARD_EXISTED");
inline constexpr int kBlockCardUnheld = block_detail::FlagValue("CARD_UNHELD");
inline constexpr int kBlockCardsUnrecorded = block_detail::FlagValue("CARDS_UNRECORDED");
inline constexpr int kBlockDepartmentUnreadable = block_detail::FlagValue("DEPARTMENT_UNREADABLE");
inline constexpr int kBlockDepartmentNotCreated = block_detail::FlagValue("DEPARTMENT_NOT_CREATED");
inline constexpr int kBlockAccessLevelUnreadable =
    block_detail::FlagValue("ACCESS_LEVEL_UNREADABLE");

// Department and access-level names travel as VARCHAR of this many bytes (their columns are
// shorter); a longer name would fail the whole call, so such a row takes the statement path.
inline constexpr size_t kBlockNameWidth =
    row_sql::kInputs[block_detail::InputIndex("I_DEPT")].width;
static_assert(kBlockNameWidth > 0 &&
              kBlockNameWidth == row_sql::kInputs[block_detail::InputIndex("I_ACL")].width);
// Dates travel as their text, which the server converts inside the row's own handler (a date it
// refuses fails its row, not the call); a longer text takes the statement path.
inline constexpr size_t kBlockDateWidth =
    row_sql::kInputs[block_detail::InputIndex("I_BIRTHDAY")].width;
static_assert(kBlockDateWidth > 0);

// The user columns, USER_ID first, as the procedure's insert names them.
inline constexpr size_t kUserColumnCount = std::size(row_sql::kUserColumns);

// Which form of the look-ups the importing user's rights allow. The server checks the names and
// rights of everything a block mentions before any of it runs, so a block that names a table
// the user may not read fails whole; these forms leave out what would fail and give what the
// statement path gives for a look-up this user may not make ("none", told in the row's flags).
struct LookupForms {
  enum class Department { kReadWrite, kReadOnly, kNone };
  Department department = Department::kReadWrite;
  bool accessLevel = true;  // false: ACC_LEVELS cannot be read
  // The procedure's body written out in the block for each row instead of declared once and
  // called: for servers without sub-procedures in EXECUTE BLOCK (before Firebird 3). The same
  // text either way, so it runs the same statements.
  bool inlined = false;
  bool operator==(const LookupForms&) const = default;
};

// The procedure as the block declares it, its look-ups in the given forms (the declared form;
// `forms.inlined` is not looked at). `releasedCard`, when given, is what the procedure tells of
// each card it releases: PackedRowSql (db/stored_row.h) of every stored column of CARDS as this
// database has them; empty: the columns the import writes. The calls below take it on to the
// procedure.
std::string RowProcedure(const LookupForms& forms, std::string_view releasedCard = {});

// The most rows a call of ChunkBlockSql (`perLine` false) or LineBlockSql (true) may carry for
// `forms` within `textLimit` bytes of statement text, at most `most`; 0 when not even two fit.
size_t RowsWithin(const LookupForms& forms, std::string_view releasedCard, bool perLine,
                  size_t most, size_t textLimit);
// The most rows a call of written-out rows carries, whatever the text limit.
inline constexpr size_t kInlinedRowsPerCall = 8;

// One row: parameters KU, KD (the highest USER_ID and DEPT_ID known from earlier rows, 0 for
// none), then the row's inputs. Outputs KU, KD, then the row's outputs. An error of the row
// reaches the client (with the block's context lines, which the writer strips).
std::string RowBlockSql(const LookupForms& forms, std::string_view releasedCard = {});

// Up to `rows` rows: parameters N (how many are given), KU, KD, then each row's inputs (rows
// past N are NULL). Each row runs in a block of its own with a handler, so a failing row is
// undone alone; the rows after it do not run. A result row for each row that ran, in order:
// FAILED (0; for the failing row, its number counted from 1, and it is the last), KU and KD
// after it, then the row's outputs. One row's outputs a result row, not every row's in one:
// the server maps a call's input and output parameters one by one at a cost that grows faster
// than their count, and a single wide result row cost more than the rows themselves.
std::string ChunkBlockSql(size_t rows, const LookupForms& forms,
                          std::string_view releasedCard = {});

// Up to `rows` rows, each committed on its own: parameters N (how many are given), STOP (end
// the call after this many rows failed; 0: never), KU, KD, then each row's inputs (rows past N
// are NULL). Every row runs IN AUTONOMOUS TRANSACTION inside a handler: it commits before the
// next row starts, a failing row is rolled back alone and the rows after it go on. None runs in
// the call's own transaction: from Firebird 4 on, a read-committed statement reads with one
// snapshot taken when it starts, so a row there would not see what the rows before it in the
// call committed. That transaction changes nothing (so its commit writes nothing to the disk)
// but must be read-write, since the rows inherit its access mode. A call of N rows costs N
// transactions, as N lines each in a transaction of their own do, and once the call has
// answered, every row that ran is committed.
// Outputs KU, KD, then for each row FLAGS (-1: the row failed; NULL: the row did not run),
// USER_ID, HOLDER, and for a failed row the server's GDSCODE and SQLSTATE (Firebird 3 gives a
// block no error text).
std::string LineBlockSql(size_t rows, const LookupForms& forms, std::string_view releasedCard = {});
// The outputs of one row of LineBlockSql.
inline constexpr size_t kLineRowOutputs = kBlockRowOutputs + 2;
// FLAGS of a row of LineBlockSql that failed.
inline constexpr int kLineRowFailed = -1;

// A block that only declares the procedure: the server checks its names and rights and runs
// nothing. It fails exactly when a call in these forms would fail before any row ran.
std::string ProbeBlockSql(const LookupForms& forms, std::string_view releasedCard = {});

}  // namespace lomaxit::db
