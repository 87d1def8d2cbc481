#include "db/row_block.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace lomaxit::db {

namespace {

// Replaces the text between "/* begin NAME */" and "/* end NAME */" (markers kept out).
void ReplacePart(std::string& text, const std::string& name, std::string_view by) {
  const std::string begin = "/* begin " + name + " */", end = "/* end " + name + " */";
  const size_t from = text.find(begin), to = text.find(end);
  if (from == std::string::npos || to == std::string::npos || to < from)
    throw std::logic_error("the row procedure has no part " + name);
  const size_t start = from + begin.size();
  std::string part(1, '\n');
  part.append(by);
  text.replace(start, to - start, part);
}

// "O_FLAGS" -> "R<r>_FLAGS" ("R_FLAGS" for r = 0).
std::string OutputName(size_t r, const char* name) {
  std::string s(1, 'R');
  if (r != 0) s.append(std::to_string(r));
  s.append(1, '_').append(std::string_view(name).substr(2));
  return s;
}

// The inputs that carry a date's text.
constexpr size_t kDateInputs[] = {block_detail::InputIndex("I_BIRTHDAY"),
                                  block_detail::InputIndex("I_ACTIVATE"),
                                  block_detail::InputIndex("I_DEACTIVATE")};

// Row r's inputs P<r>_0 .. as a parameter list of the block. With `dates`, the date inputs
// are the block's DATE parameters: the server converts the texts as it takes the call, as it
// does a statement's, and a date it refuses fails the call with the words a statement gets.
// Without, they stay text until the row runs, inside its own handler.
std::string Inputs(size_t r, bool dates) {
  std::string s;
  for (size_t i = 0; i < kBlockRowInputs; ++i) {
    const bool date = dates && std::find(std::begin(kDateInputs), std::end(kDateInputs), i) !=
                                   std::end(kDateInputs);
    s.append(", P").append(std::to_string(r)).append("_").append(std::to_string(i));
    s.append(" ").append(date ? "DATE" : row_sql::kInputs[i].type).append(" = ?");
  }
  return s;
}

// Row r's outputs as the block's own.
std::string Outputs(size_t r) {
  std::string s;
  for (size_t k = 0; k < kBlockRowOutputs; ++k)
    s.append(", ")
        .append(OutputName(r, row_sql::kOutputs[k].name))
        .append(" ")
        .append(row_sql::kOutputs[k].type);
  return s;
}

// The call of the procedure with row r's inputs, its outputs into those of row `out` (0: the
// block's one result row); KU and KD pass from row to row.
std::string Call(size_t r, size_t out) {
  std::string s = "EXECUTE PROCEDURE LOMAXIT_ROW (";
  for (size_t i = 0; i < kBlockRowInputs; ++i)
    s.append(":P").append(std::to_string(r)).append("_").append(std::to_string(i)).append(", ");
  s += ":KU, :KD) RETURNING_VALUES ";
  for (size_t k = 0; k < kBlockRowOutputs; ++k)
    s.append(":").append(OutputName(out, row_sql::kOutputs[k].name)).append(", ");
  return s + ":KU, :KD;";
}

}  // namespace

std::string RowProcedure(const LookupForms& forms, std::string_view releasedCard) {
  std::string text = row_sql::kProcedure;
  const std::string create = "CREATE PROCEDURE";
  const size_t at = text.find(create);
  if (at == std::string::npos) throw std::logic_error("the row procedure has no CREATE");
  text.replace(at, create.size(), "DECLARE PROCEDURE");
  switch (forms.department) {
    case LookupForms::Department::kReadWrite:
      break;
    case LookupForms::Department::kReadOnly:
      ReplacePart(text, "department", row_sql::kDepartmentReadOnly);
      break;
    case LookupForms::Department::kNone:
      ReplacePart(text, "department", row_sql::kDepartmentNone);
      break;
  }
  if (!forms.accessLevel) ReplacePart(text, "access level", row_sql::kAccessLevelNone);
  if (!releasedCard.empty()) ReplacePart(text, "released card", releasedCard);
  return text;
}

std::string RowBlockSql(const LookupForms& forms, std::string_view releasedCard) {
  return "EXECUTE BLOCK (KU INTEGER = ?, KD INTEGER = ?" + Inputs(1, true) +
         ")\nRETURNS (O_KU INTEGER, O_KD INTEGER" + Outputs(1) + ")\nAS\n" +
         RowProcedure(forms, releasedCard) + "BEGIN\n  " + Call(1, 1) +
         "\n  O_KU = KU; O_KD = KD;\n  SUSPEND;\nEND";
}

std::string ChunkBlockSql(size_t rows, const LookupForms& forms, std::string_view releasedCard) {
  std::string in = "EXECUTE BLOCK (N INTEGER = ?, KU INTEGER = ?, KD INTEGER = ?";
  std::string body = "BEGIN\n  FAILED = 0;\n";
  for (size_t r = 1; r <= rows; ++r) {
    const std::string n = std::to_string(r);
    in += Inputs(r, false);
    body += "  IF (FAILED = 0 AND N >= " + n + ") THEN\n  BEGIN\n    BEGIN\n      " + Call(r, 0) +
            "\n      WHEN ANY DO FAILED = " + n +
            ";\n    END\n    O_KU = KU; O_KD = KD;\n    SUSPEND;\n  END\n";
  }
  return in + ")\nRETURNS (FAILED INTEGER, O_KU INTEGER, O_KD INTEGER" + Outputs(0) + ")\nAS\n" +
         RowProcedure(forms, releasedCard) + body + "END";
}

std::string LineBlockSql(size_t rows, const LookupForms& forms, std::string_view releasedCard) {
  std::string in = "EXECUTE BLOCK (N INTEGER = ?, STOP INTEGER = ?, KU INTEGER = ?, KD INTEGER = ?";
  std::string out = "\nRETURNS (O_KU INTEGER, O_KD INTEGER";
  std::string body = "DECLARE FAILS INTEGER = 0;\nBEGIN\n";
  for (size_t r = 1; r <= rows; ++r) {
    const std::string n = std::to_string(r);
    const std::string flags = OutputName(r, row_sql::kOutputs[0].name);
    in += Inputs(r, false);
    out += Outputs(r) + ", R" + n + "_GDSCODE INTEGER, R" + n + "_SQLSTATE CHAR(5)";
    // The outputs are set only when the row's transaction committed: a failed commit reaches
    // the handler too.
    const std::string handler = "    WHEN ANY DO\n    BEGIN\n      " + flags + " = " +
                                std::to_string(kLineRowFailed) + "; R" + n +
                                "_GDSCODE = GDSCODE; R" + n +
                                "_SQLSTATE = SQLSTATE; FAILS = FAILS + 1;\n    END\n";
    const std::string go = " AND (STOP = 0 OR FAILS < STOP)) THEN\n  BEGIN\n";
    body += "  IF (N > " + n + go + "    IN AUTONOMOUS TRANSACTION DO\n      " + Call(r, r) + "\n" +
            handler + "  END\n  ELSE IF (N = " + n + go + "    " + Call(r, r) + "\n" + handler +
            "  END\n";
  }
  body += "  O_KU = KU; O_KD = KD;\n  SUSPEND;\nEND";
  return in + ")" + out + ")\nAS\n" + RowProcedure(forms, releasedCard) + body;
}

std::string ProbeBlockSql(const LookupForms& forms, std::string_view releasedCard) {
  return "EXECUTE BLOCK AS\n" + RowProcedure(forms, releasedCard) + "BEGIN\nEND";
}

}  // namespace lomaxit::db
