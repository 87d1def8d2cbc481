#include "db/generator.h"

#include <algorithm>
#include <charconv>

namespace lomaxit::db {

namespace {

// USER_ID's identity generator. RDB$IDENTITY_TYPE is there from Firebird 3 on; before, the
// statement does not prepare and the column has no identity.
constexpr const char* kIdentity =
    "SELECT RDB$GENERATOR_NAME FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = 'USERS' "
    "AND RDB$FIELD_NAME = 'USER_ID' AND RDB$IDENTITY_TYPE IS NOT NULL";
// The generators (type 14) that the active triggers of USERS draw from, for the triggers that
// also read or set USER_ID (a dependency on the column, type 0); which of them fire before an
// insert is read from the type, since a trigger may fire on several actions.
constexpr const char* kTriggerGenerators =
    "SELECT t.RDB$TRIGGER_TYPE, g.RDB$DEPENDED_ON_NAME FROM RDB$TRIGGERS t "
    "JOIN RDB$DEPENDENCIES g ON g.RDB$DEPENDENT_NAME = t.RDB$TRIGGER_NAME "
    "AND g.RDB$DEPENDENT_TYPE = 2 AND g.RDB$DEPENDED_ON_TYPE = 14 "
    "WHERE t.RDB$RELATION_NAME = 'USERS' AND COALESCE(t.RDB$TRIGGER_INACTIVE, 0) = 0 "
    "AND EXISTS (SELECT 1 FROM RDB$DEPENDENCIES f WHERE f.RDB$DEPENDENT_NAME = t.RDB$TRIGGER_NAME "
    "AND f.RDB$DEPENDENT_TYPE = 2 AND f.RDB$DEPENDED_ON_TYPE = 0 "
    "AND f.RDB$DEPENDED_ON_NAME = 'USERS' AND f.RDB$FIELD_NAME = 'USER_ID') "
    "ORDER BY t.RDB$TRIGGER_SEQUENCE, t.RDB$TRIGGER_NAME";

// Whether a table trigger of this RDB$TRIGGER_TYPE fires before an insert. The type is the
// time (0 before, 1 after) plus, less one, up to three actions (1 insert, 2 update, 3 delete)
// in two bits each from bit 1 on: BEFORE INSERT is 1, BEFORE INSERT OR UPDATE 17.
bool FiresBeforeInsert(int64_t type) {
  if (type < 1 || type >= 8192) return false;  // database and DDL triggers lie above
  const int64_t code = type + 1;
  if ((code & 1) != 0) return false;  // after
  for (int slot = 0; slot < 3; ++slot)
    if (((code >> (1 + 2 * slot)) & 3) == 1) return true;
  return false;
}

// A name of the system tables: CHAR, padded with blanks.
std::string Name(const Field& f) {
  std::string s = f.AsString();
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

int64_t Integer64(const Field& f) {
  const std::string text = f.AsString();
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size())
    throw Error("a generator's value \"" + text + "\" is not an integer");
  return v;
}

int64_t GenId(Query& q, const std::string& name, int64_t step) {
  // The step travels as text: a BIGINT parameter, which the 32-bit integers cannot carry.
  q.SetSQL("SELECT GEN_ID(" + QuotedIdentifier(name) + ", CAST(? AS BIGINT)) FROM RDB$DATABASE");
  q.ParamText(0, std::to_string(step));
  q.OpenFirstRow();
  const int64_t value = Integer64(q.Fields(0));
  q.Close();
  return value;
}

}  // namespace

std::string QuotedIdentifier(const std::string& name) {
  std::string s = "\"";
  for (const char c : name) {
    if (c == '"') s += '"';
    s += c;
  }
  return s + '"';
}

std::vector<GeneratorAdvance> FindUserIdGenerators(Database& db) {
  std::vector<GeneratorAdvance> found;
  auto add = [&](std::string name, bool identity) {
    if (name.empty()) return;
    for (const GeneratorAdvance& g : found)
      if (g.name == name) return;
    found.push_back({std::move(name), identity, 0, 0});
  };
  Transaction tran(db);
  Query q(db, tran);
  tran.StartTransaction();
  try {
    q.SetSQL(kIdentity);
    q.PrepareText();
  } catch (const Error& e) {
    if (e.IsConnectionLost()) throw;
    // A server before Firebird 3: no identity columns. The transaction stays usable.
    q.SetSQL("");
  }
  if (!q.SQL().empty()) {
    q.OpenFirstRow();
    if (!q.Eof()) add(Name(q.Fields(0)), true);
    q.Close();
  }
  q.SetSQL(kTriggerGenerators);
  for (q.Open(); !q.Eof(); q.Next())
    if (FiresBeforeInsert(Integer64(q.Fields(0)))) add(Name(q.Fields(1)), false);
  q.Close();
  tran.Commit();
  return found;
}

Status AdvanceUserIdGenerators(Database& db, int64_t highest, bool apply,
                               std::vector<GeneratorAdvance>* done) {
  done->clear();
  return Guarded([&] {
    std::vector<GeneratorAdvance> generators = FindUserIdGenerators(db);
    Transaction tran(db);
    Query q(db, tran);
    tran.StartTransaction();
    for (GeneratorAdvance& g : generators) {
      g.before = GenId(q, g.name, 0);
      g.after = std::max(g.before, highest);
      // The step is what it lacks now; another client may move it meanwhile, only upwards,
      // so the value it comes to is at least `highest` all the same.
      if (apply && g.after > g.before) g.after = GenId(q, g.name, g.after - g.before);
      done->push_back(g);
    }
    tran.Commit();
  });
}

}  // namespace lomaxit::db
