// A table's stored columns as the server describes them, read from the system tables at run
// time: what a row the import deletes holds besides the columns the import writes (an
// installation's own columns, validity dates, PINs, a controller's flags), so that it can be
// journaled whole and put back whole. Names come only from the system tables and go into
// statements as quoted identifiers; values go as text the server converts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/access.h"

namespace lomaxit::db {

struct StoredColumn {
  std::string name;  // as the system tables hold it, without the padding
  std::string type;  // as SQL declares it: "INTEGER", "NUMERIC(15,4)", "VARCHAR(20) ..."
  // The value as text, in SQL: the quoted column itself for a text in the connection's (or no)
  // character set, else cast to text by the server (every digit of a number, a timestamp to
  // its ten-thousandth of a second).
  std::string text;
  int width = 0;  // the most bytes `text` gives
};

// The stored columns of `table` in their order: computed columns (the server's) and BLOBs
// (which no text of a statement carries) are left out. Runs on `q` in its transaction; throws
// Error as the access layer does.
std::vector<StoredColumn> ReadStoredColumns(Query& q, std::string_view table);

// "NAME" with any double quote doubled.
std::string QuotedName(std::string_view name);

// A PSQL expression of one text for a row of `columns`: each value in their order as "=", its
// length in bytes, ":", its bytes; or "-" for NULL. Of character set OCTETS, so that every value
// keeps the bytes the client would read.
std::string PackedRowSql(const std::vector<StoredColumn>& columns);

// Reads texts of PackedRowSql, one row after another, `count` values each. False when `text`
// is not such a sequence.
bool UnpackRows(std::string_view text, size_t count,
                std::vector<std::vector<std::optional<std::string>>>* rows);

}  // namespace lomaxit::db
