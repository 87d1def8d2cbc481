#include "db/row_block.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <vector>

namespace lomaxit::db {

namespace {

// The procedure's text is built into the program and tested: a part missing from it is a fault
// of this program, never of a database or an input, so it stops the program at once.
[[noreturn]] void Broken(const std::string& what) {
  std::fprintf(stderr, "lomaxit: internal error: %s\n", what.c_str());
  std::abort();
}

// Replaces the text between "/* begin NAME */" and "/* end NAME */" (markers kept out).
void ReplacePart(std::string& text, const std::string& name, std::string_view by) {
  const std::string begin = "/* begin " + name + " */", end = "/* end " + name + " */";
  const size_t from = text.find(begin), to = text.find(end);
  if (from == std::string::npos || to == std::string::npos || to < from)
    Broken("the row procedure has no part " + name);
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

// The procedure cut into what an inlined row needs: the block-level declarations of its inputs,
// outputs and variables (an output the block has itself is left out), the assignments that give
// them their first values again before each row, and its body, BEGIN to END, without comment
// lines (the text of every row counts against the server's limit).
struct InlineParts {
  std::string declarations, resets, body;
  std::vector<std::string> cursors;  // named in the body, made unique to each row
};

bool IsWordChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$';
}

// `text` with every whole word `word` followed by `suffix`.
std::string SuffixWord(const std::string& text, const std::string& word,
                       const std::string& suffix) {
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const size_t end = at + word.size();
    if ((at > 0 && IsWordChar(text[at - 1])) || (end < text.size() && IsWordChar(text[end])))
      continue;
    out.append(text, from, end - from).append(suffix);
    from = end;
  }
  return out.append(text, from, std::string::npos);
}

bool IsBlockOwn(std::string_view name) {
  return name == "O_KU" || name == "O_KD";
}

InlineParts SplitProcedure(const std::string& text) {
  InlineParts parts;
  for (const row_sql::Parameter& p : row_sql::kInputs)
    parts.declarations.append("DECLARE ").append(p.name).append(" ").append(p.type).append(";\n");
  for (const row_sql::Parameter& p : row_sql::kOutputs) {
    if (IsBlockOwn(p.name)) continue;
    parts.declarations.append("DECLARE ").append(p.name).append(" ").append(p.type).append(";\n");
    parts.resets.append(p.name).append(" = NULL; ");
  }
  const size_t returns = text.find("\nRETURNS (");
  const size_t as = text.find("\nAS\n", returns == std::string::npos ? 0 : returns);
  const size_t begin = text.find("\nBEGIN\n", as == std::string::npos ? 0 : as);
  if (returns == std::string::npos || as == std::string::npos || begin == std::string::npos)
    Broken("the row procedure has no RETURNS, AS or BEGIN");
  // "DECLARE NAME TYPE [= VALUE];", one a line.
  std::string_view locals(text.data() + as + 4, begin - as - 4);
  while (!locals.empty()) {
    const size_t end = locals.find('\n');
    std::string_view line = locals.substr(0, end);
    locals = end == std::string_view::npos ? std::string_view() : locals.substr(end + 1);
    if (line.empty()) continue;
    if (!line.starts_with("DECLARE ") || !line.ends_with(";"))
      Broken("the row procedure declares something other than a variable");
    parts.declarations.append(line).append("\n");
    std::string_view rest = line.substr(8);
    const std::string_view name = rest.substr(0, rest.find(' '));
    const size_t eq = rest.find(" = ");
    parts.resets.append(name).append(" = ");
    if (eq == std::string_view::npos)
      parts.resets.append("NULL; ");
    else
      parts.resets.append(rest.substr(eq + 3));
    parts.resets.append(" ");
  }
  std::string_view body(text.data() + begin + 1, text.size() - begin - 1);
  while (!body.empty()) {
    const size_t end = body.find('\n');
    std::string_view line = body.substr(0, end);
    body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
    const size_t first = line.find_first_not_of(' ');
    if (first == std::string_view::npos || line.substr(first).starts_with("--")) continue;
    parts.body.append(line.substr(first)).append("\n");
  }
  for (size_t at = parts.body.find("AS CURSOR "); at != std::string::npos;
       at = parts.body.find("AS CURSOR ", at + 1)) {
    size_t end = at + 10;
    while (end < parts.body.size() && IsWordChar(parts.body[end])) ++end;
    parts.cursors.push_back(parts.body.substr(at + 10, end - at - 10));
  }
  // The body runs in the block's own flow: a statement that leaves the procedure would leave
  // the block.
  for (const char* word : {"EXIT", "SUSPEND"})
    if (parts.body.find(word) != std::string::npos)
      Broken(std::string("the row procedure cannot be inlined: ") + word);
  return parts;
}

// Row r's inputs into the procedure's input variables, then the body, then its outputs into
// those of row `out` (0: the block's one result row) and KU, KD. Row 0 (the probe) has neither
// inputs, which stay NULL, nor outputs.
std::string Inline(const InlineParts& parts, size_t r, size_t out) {
  std::string s = "BEGIN\n";
  std::string body = parts.body;
  for (const std::string& cursor : parts.cursors)
    body = SuffixWord(body, cursor, "_" + std::to_string(r));
  if (r != 0) {
    for (size_t i = 0; i < kBlockRowInputs; ++i)
      s.append(row_sql::kInputs[i].name)
          .append(" = :P")
          .append(std::to_string(r))
          .append("_")
          .append(std::to_string(i))
          .append("; ");
  }
  s.append("I_KU = :KU; I_KD = :KD;\n").append(parts.resets).append("\n").append(body);
  if (r == 0) return s + "\nEND";
  for (size_t k = 0; k < kBlockRowOutputs; ++k)
    s.append(OutputName(out, row_sql::kOutputs[k].name))
        .append(" = ")
        .append(row_sql::kOutputs[k].name)
        .append("; ");
  return s + "KU = O_KU; KD = O_KD;\nEND";
}

// What a block declares before its BEGIN for `forms`, and the statement that runs row r into
// the outputs of row `out`.
struct RowForm {
  std::string declarations;
  InlineParts parts;
  bool inlined;
  std::string Run(size_t r, size_t out) const {
    return inlined ? Inline(parts, r, out) : Call(r, out);
  }
};

RowForm FormFor(const LookupForms& forms, std::string_view releasedCard) {
  RowForm f;
  f.inlined = forms.inlined;
  if (!forms.inlined) {
    f.declarations = RowProcedure(forms, releasedCard);
    return f;
  }
  f.parts = SplitProcedure(RowProcedure(forms, releasedCard));
  f.declarations = f.parts.declarations;
  return f;
}

}  // namespace

std::string RowProcedure(const LookupForms& forms, std::string_view releasedCard) {
  std::string text = row_sql::kProcedure;
  const std::string create = "CREATE PROCEDURE";
  const size_t at = text.find(create);
  if (at == std::string::npos) Broken("the row procedure has no CREATE");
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
  const RowForm f = FormFor(forms, releasedCard);
  return "EXECUTE BLOCK (KU INTEGER = ?, KD INTEGER = ?" + Inputs(1, true) +
         ")\nRETURNS (O_KU INTEGER, O_KD INTEGER" + Outputs(1) + ")\nAS\n" + f.declarations +
         "BEGIN\n  " + f.Run(1, 1) + "\n  O_KU = KU; O_KD = KD;\n  SUSPEND;\nEND";
}

std::string ChunkBlockSql(size_t rows, const LookupForms& forms, std::string_view releasedCard) {
  const RowForm f = FormFor(forms, releasedCard);
  std::string in = "EXECUTE BLOCK (N INTEGER = ?, KU INTEGER = ?, KD INTEGER = ?";
  std::string body = "BEGIN\n  FAILED = 0;\n";
  for (size_t r = 1; r <= rows; ++r) {
    const std::string n = std::to_string(r);
    in += Inputs(r, false);
    body += "  IF (FAILED = 0 AND N >= " + n + ") THEN\n  BEGIN\n    BEGIN\n      " + f.Run(r, 0) +
            "\n      WHEN ANY DO FAILED = " + n +
            ";\n    END\n    O_KU = KU; O_KD = KD;\n    SUSPEND;\n  END\n";
  }
  return in + ")\nRETURNS (FAILED INTEGER, O_KU INTEGER, O_KD INTEGER" + Outputs(0) + ")\nAS\n" +
         f.declarations + body + "END";
}

std::string LineBlockSql(size_t rows, const LookupForms& forms, std::string_view releasedCard) {
  const RowForm f = FormFor(forms, releasedCard);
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
    body += "  IF (N >= " + n + go + "    IN AUTONOMOUS TRANSACTION DO\n      " + f.Run(r, r) +
            "\n" + handler + "  END\n";
  }
  body += "  O_KU = KU; O_KD = KD;\n  SUSPEND;\nEND";
  return in + ")" + out + ")\nAS\n" + f.declarations + body;
}

std::string ProbeBlockSql(const LookupForms& forms, std::string_view releasedCard) {
  if (!forms.inlined)
    return "EXECUTE BLOCK AS\n" + RowProcedure(forms, releasedCard) + "BEGIN\nEND";
  // Never runs the row, but names everything it does, with its rights checked as for a call.
  const RowForm f = FormFor(forms, releasedCard);
  return "EXECUTE BLOCK AS\nDECLARE KU INTEGER = 0;\nDECLARE KD INTEGER = 0;\n"
         "DECLARE O_KU INTEGER;\nDECLARE O_KD INTEGER;\n" +
         f.declarations + "BEGIN\n  IF (KU = 1) THEN\n  " + Inline(f.parts, 0, 0) + "\nEND";
}

size_t RowsWithin(const LookupForms& forms, std::string_view releasedCard, bool perLine,
                  size_t most, size_t textLimit) {
  // Every table a statement of a written-out row names is a context of the whole block, and a
  // block has at most 256 (a declared procedure has its own): a row takes about 20.
  if (forms.inlined) most = std::min(most, kInlinedRowsPerCall);
  auto size = [&](size_t rows) {
    return (perLine ? LineBlockSql(rows, forms, releasedCard)
                    : ChunkBlockSql(rows, forms, releasedCard))
        .size();
  };
  // The text grows by the same amount with each row.
  const size_t one = size(1), each = size(2) - one;
  if (one + each > textLimit) return 0;
  return std::min(most, 1 + (textLimit - one) / each);
}

}  // namespace lomaxit::db
