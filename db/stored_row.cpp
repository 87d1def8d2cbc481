#include "db/stored_row.h"

#include <charconv>

namespace lomaxit::db {

namespace {

// Every column of a table but the computed ones, in their order, with what its type needs.
constexpr const char* kColumns =
    "SELECT TRIM(TRAILING FROM rf.RDB$FIELD_NAME), f.RDB$FIELD_TYPE, "
    "COALESCE(f.RDB$FIELD_SUB_TYPE, 0), COALESCE(f.RDB$FIELD_SCALE, 0), "
    "COALESCE(f.RDB$FIELD_PRECISION, 0), COALESCE(f.RDB$CHARACTER_LENGTH, f.RDB$FIELD_LENGTH), "
    "COALESCE(f.RDB$CHARACTER_SET_ID, 0), TRIM(TRAILING FROM cs.RDB$CHARACTER_SET_NAME) "
    "FROM RDB$RELATION_FIELDS rf JOIN RDB$FIELDS f ON f.RDB$FIELD_NAME = rf.RDB$FIELD_SOURCE "
    "LEFT JOIN RDB$CHARACTER_SETS cs ON cs.RDB$CHARACTER_SET_ID = f.RDB$CHARACTER_SET_ID "
    "WHERE rf.RDB$RELATION_NAME = ? AND f.RDB$COMPUTED_BLR IS NULL "
    "ORDER BY rf.RDB$FIELD_POSITION";

// RDB$FIELD_TYPE
constexpr int kSmallint = 7, kInteger = 8, kFloat = 10, kDate = 12, kTime = 13, kChar = 14,
              kBigint = 16, kBoolean = 23, kDouble = 27, kTimestamp = 35, kVarchar = 37;
// RDB$CHARACTER_SET_ID: bytes taken as they are, and the connection's own.
constexpr int kNone = 0, kOctets = 1, kWin1251 = 52;
// Wide enough for the text of any number, date or time.
constexpr int kNumberText = 64;

// The column's type as SQL declares it, its text in SQL and that text's width; false for a type
// no statement text carries (a BLOB) or one this program does not know.
bool Describe(StoredColumn& c, int type, int subType, int scale, int precision, int length,
              int charSet, const std::string& charSetName) {
  const std::string q = QuotedName(c.name);
  auto exact = [&](const char* plain, int digits) {
    if (subType == 0 && scale == 0) return std::string(plain);
    return std::string(subType == 2 ? "DECIMAL(" : "NUMERIC(") +
           std::to_string(precision > 0 ? precision : digits) + "," + std::to_string(-scale) + ")";
  };
  switch (type) {
    case kSmallint:
      c.type = exact("SMALLINT", 4);
      break;
    case kInteger:
      c.type = exact("INTEGER", 9);
      break;
    case kBigint:
      c.type = exact("BIGINT", 18);
      break;
    case kFloat:
      c.type = "FLOAT";
      break;
    case kDouble:
      c.type = "DOUBLE PRECISION";
      break;
    case kDate:
      c.type = "DATE";
      break;
    case kTime:
      c.type = "TIME";
      break;
    case kTimestamp:
      c.type = "TIMESTAMP";
      break;
    case kBoolean:
      c.type = "BOOLEAN";
      break;
    case kChar:
    case kVarchar: {
      const std::string kind = type == kChar ? "CHAR(" : "VARCHAR(";
      c.type = kind + std::to_string(length) + ")";
      if (!charSetName.empty()) c.type += " CHARACTER SET " + charSetName;
      c.width = length;
      // The client reads a text as the connection's character set, bytes as they are.
      c.text =
          charSet == kNone || charSet == kOctets || charSet == kWin1251
              ? q
              : "CAST(" + q + " AS " + kind + std::to_string(length) + ") CHARACTER SET WIN1251)";
      return length > 0;
    }
    default:
      return false;
  }
  c.width = kNumberText;
  c.text = "CAST(" + q + " AS VARCHAR(" + std::to_string(kNumberText) + "))";
  return true;
}

}  // namespace

std::string QuotedName(std::string_view name) {
  std::string s(1, '"');
  for (const char ch : name) {
    s += ch;
    if (ch == '"') s += '"';
  }
  return s + '"';
}

std::vector<StoredColumn> ReadStoredColumns(Query& q, std::string_view table) {
  std::vector<StoredColumn> columns;
  q.SetSQL(kColumns);
  q.ParamText(0, table);
  q.Open();
  for (; !q.Eof(); q.Next()) {
    StoredColumn c;
    c.name = q.Fields(0).AsString();
    if (Describe(c, q.Fields(1).AsInteger(), q.Fields(2).AsInteger(), q.Fields(3).AsInteger(),
                 q.Fields(4).AsInteger(), q.Fields(5).AsInteger(), q.Fields(6).AsInteger(),
                 q.Fields(7).AsString()))
      columns.push_back(std::move(c));
  }
  q.Close();
  return columns;
}

std::string PackedRowSql(const std::vector<StoredColumn>& columns) {
  std::string s;
  for (const StoredColumn& c : columns) {
    // Bytes as the client would read them: a text in its character set has been made the
    // connection's by `text`, and becoming OCTETS keeps its bytes.
    const std::string bytes =
        "CAST(" + c.text + " AS VARCHAR(" + std::to_string(c.width) + ") CHARACTER SET OCTETS)";
    if (!s.empty()) s += " || ";
    s += "COALESCE('=' || OCTET_LENGTH(" + bytes + ") || ':' || " + bytes + ", '-')";
  }
  return s;
}

bool UnpackRows(std::string_view text, size_t count,
                std::vector<std::vector<std::optional<std::string>>>* rows) {
  rows->clear();
  if (count == 0) return text.empty();
  while (!text.empty()) {
    std::vector<std::optional<std::string>> row;
    for (size_t k = 0; k < count; ++k) {
      if (text.empty()) return false;
      if (text.front() == '-') {
        row.emplace_back();
        text.remove_prefix(1);
        continue;
      }
      if (text.front() != '=') return false;
      size_t length = 0;
      const char* from = text.data() + 1;
      const auto [end, ec] = std::from_chars(from, text.data() + text.size(), length);
      if (ec != std::errc() || end == from || end == text.data() + text.size() || *end != ':')
        return false;
      text.remove_prefix(static_cast<size_t>(end - text.data()) + 1);
      if (length > text.size()) return false;
      row.emplace_back(std::string(text.substr(0, length)));
      text.remove_prefix(length);
    }
    rows->push_back(std::move(row));
  }
  return true;
}

}  // namespace lomaxit::db
