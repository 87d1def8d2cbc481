#include "tests/differential/differential.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>

#include "cli/importer.h"
#include "db/row_block.h"
#include "db/writer.h"
#include "job/backend.h"
#include "tests/db/db_test_support.h"
#include "tests/support/testdb.h"

namespace lomaxit::test::differential {
namespace fs = std::filesystem;

// The switch has no default, so that a compiler can warn when a new value is not handled. The "?"
// after it is reached for a number outside the enumeration.
const char* Name(Rights rights) {
  switch (rights) {
    case Rights::kOwner:
      return "owner";
    case Rights::kWriter:
      return "writer";
    case Rights::kDepartmentsUnreadable:
      return "departments-unreadable";
    case Rights::kDepartmentsUnwritable:
      return "departments-unwritable";
    case Rights::kAccessLevelsUnreadable:
      return "access-levels-unreadable";
    case Rights::kAccessLevelsMissing:
      return "access-levels-missing";
    case Rights::kAccessLevelsNoNameColumn:
      return "access-levels-no-name-column";
    case Rights::kDepartmentsMissing:
      return "departments-missing";
  }
  return "?";
}

const char* Name(Fault fault) {
  switch (fault) {
    case Fault::kNone:
      return "none";
    case Fault::kDepartmentInsertHeld:
      return "department-insert-held";
    case Fault::kDepartmentsExtraNotNull:
      return "departments-extra-not-null";
  }
  return "?";
}

const char* Name(Mode mode) {
  switch (mode) {
    case Mode::kPerLine:
      return "per-line";
    case Mode::kBatches:
      return "batches";
    case Mode::kDryRun:
      return "dry-run";
    case Mode::kSkipUnchanged:
      return "skip-unchanged";
    case Mode::kReportMissing:
      return "report-missing";
  }
  return "?";
}

namespace {

using Random = std::mt19937_64;

// Both ends are included: Pick(r, 0, 3) can give 0, 1, 2 or 3. The standard does not fix how
// uniform_int_distribution uses the generator, so a seed repeats its case with the same standard
// library but not necessarily with another.
int Pick(Random& r, int from, int to) {
  return std::uniform_int_distribution<int>(from, to)(r);
}
// Draws 1 to 100, so 0 percent is never true, 100 always is, and 5 is true for the values 1 to 5.
bool Chance(Random& r, int percent) {
  return Pick(r, 1, 100) <= percent;
}
// The list must not be empty, since the range would then run from 0 to -1. The result is a
// reference into the list, so with a temporary list it has to be copied within the same
// expression, as Draw does.
template <class T>
const T& OneOf(Random& r, const std::vector<T>& items) {
  return items[static_cast<size_t>(Pick(r, 0, static_cast<int>(items.size()) - 1))];
}

// Windows-1251 words: Cyrillic, Latin, a quote, an apostrophe.
const std::vector<std::string> kFamilies = {"\xC8\xE2\xE0\xED\xEE\xE2",  // Иванов
                                            "\xCF\xE5\xF2\xF0\xEE\xE2",  // Петров
                                            "Smith", "O'Neil", "\xDF\xEA\xEE\xE2\xEB\xE5\xE2"};
// The empty entry stands for a missing first or middle name, which the import stores in its own
// way.
const std::vector<std::string> kGiven = {"\xC8\xE2\xE0\xED", "Anna", "\xCE\xEB\xE5\xE3", ""};
const std::vector<std::string> kDepartments = {"\xD1\xEA\xEB\xE0\xE4",  // Склад
                                               "Office", "Dep \"A\"", "\xCE\xF4\xE8\xF1", ""};
const std::vector<std::string> kLevels = {"\xCE\xF4\xE8\xF1",  // Офис (an ACC_LEVELS name)
                                          "\xD1\xEA\xEB\xE0\xE4", "Nobody", ""};
// Accepted forms are mixed with a day that does not exist, a slash date with 15 in the month's
// place and an empty field, so that good and failing rows alternate in one input.
const std::vector<std::string> kDates = {"15.03.1980", "3.4.1975",   "1980-03-15", "03/04/1980",
                                         "31.02.1985", "15/03/1980", "",           "today"};
// "1,2" and "65538" are two spellings of one card, as 1 * 65536 + 2 = 65538. In "70000,5" the
// first half is too large for 16 bits. Collisions between rows and with stored cards are wanted
// here.
const std::vector<std::string> kCards = {"", "12345", "1,2", "70000,5", "7,8", "65538", "-5"};

// From 0 to maxLength characters: about half Cyrillic, four in ten small Latin letters, and now
// and then an apostrophe or a space. Semicolons and quotes do not occur, so the text cannot split
// its field.
std::string Text(Random& r, int maxLength) {
  std::string s;
  const int n = Pick(r, 0, maxLength);
  for (int i = 0; i < n; ++i) {
    const int k = Pick(r, 0, 9);
    if (k < 5)
      s += static_cast<char>(0xC0 + Pick(r, 0, 63));  // Cyrillic in Windows-1251
    else if (k < 9)
      s += static_cast<char>('a' + Pick(r, 0, 25));
    else
      s += Chance(r, 50) ? '\'' : ' ';
  }
  return s;
}

// The 28 column keys of a profile.
const std::vector<std::string> kKeys = {
    "Id",         "LastName",   "FirstName", "MiddleName", "FullName",   "Code",        "DocKind",
    "DocSer",     "DocNumber",  "DocPlace",  "DocAddress", "Phone",      "MobilePhone", "BirthDay",
    "BirthPlace", "Address",    "City",      "Area",       "Region",     "Country",     "Zip",
    "Position",   "Department", "TAMark",    "Activate",   "Deactivate", "Card",        "Acl"};

// A value that suits the key most of the time, with a small share of values that are unreadable,
// empty or too long. The chances are tried one after another, so each applies to what the earlier
// ones left over.
std::string Field(Random& r, const std::string& key) {
  if (key == "Id") {
    if (Chance(r, 5)) return "x1";
    if (Chance(r, 8)) return "";
    if (Chance(r, 3)) return "0";
    // MakeDatabase draws its people from the same range of 1 to 40, so some lines meet an existing
    // person and others create one.
    return std::to_string(Pick(r, 1, 40));
  }
  if (key == "LastName") return Chance(r, 5) ? Text(r, 60) : OneOf(r, kFamilies);
  if (key == "FirstName" || key == "MiddleName") return OneOf(r, kGiven);
  // One to three words. The given names include an empty one, so the text can also end in a space
  // or hold two in a row.
  if (key == "FullName")
    return OneOf(r, kFamilies) + (Chance(r, 70) ? " " + OneOf(r, kGiven) : "") +
           (Chance(r, 50) ? " " + OneOf(r, kGiven) : "");
  if (key == "BirthDay" || key == "Activate" || key == "Deactivate")
    return Chance(r, 3) ? std::string(70, '1') : OneOf(r, kDates);
  if (key == "Card") return Chance(r, 3) ? "x" : OneOf(r, kCards);
  if (key == "Department") {
    if (Chance(r, 4)) return std::string(120, 'D');  // longer than DEPARTMENTS.NAME
    if (Chance(r, 2)) return std::string(300, 'E');  // longer than a call carries
    return OneOf(r, kDepartments);
  }
  if (key == "Acl") return Chance(r, 4) ? std::string(80, 'L') : OneOf(r, kLevels);
  // These lengths reach past what some columns hold: a phone may have 36 characters where PHONE
  // takes 32, and a position 140 where 128 are stored. Such rows must be cut or refused alike in
  // both runs.
  if (key == "DocPlace") return Text(r, 130);
  if (key == "Phone" || key == "MobilePhone") return Text(r, 36);
  if (key == "Code") return Text(r, 40);
  if (key == "Position") return Text(r, 140);
  return Text(r, 20);
}

// One field in twenty gets quotes around it. Quotes inside the field stay as they are, so the
// reader also meets less regular text; both runs read the same file, and it is enough that they
// agree.
std::string Quoted(Random& r, const std::string& field) {
  return Chance(r, 5) ? "\"" + field + "\"" : field;
}

// One row's outcome as the backend saw it.
struct Line {
  Status::Code code = Status::Code::kOk;
  intptr_t isc = 0;  // the server's error, past the codes that only wrap it
  db::RowReport report;
  std::string message;  // shown, never compared: the two paths word errors differently
  // The row ran down the statements from the client (else a call of the procedure wrote it).
  bool byStatements = false;
  // Its names and dates fit the call's inputs: the procedure serves it.
  bool servable = false;
};

// The calls of the procedure a run sent, and how many of them declared it (the others carry
// its body written out for each row).
struct Calls {
  int sent = 0, declared = 0;
};

intptr_t MainCode(const Status& s) {
  for (intptr_t c : s.serverCodes())
    if (c != 335544569 /* dsql_error */ && c != 335544436 /* sqlerr */) return c;
  return s.serverCode();
}

// The database backend, its rows recorded; with `statements`, every row through the statement
// path (the reference).
class Recorder : public job::Backend {
 public:
  Recorder(bool statements, bool inlined, std::vector<Line>* lines, Calls* calls)
      : statements_(statements), inlined_(inlined), lines_(lines), calls_(calls), writer_(*this) {}

  Status Connect(const db::ConnectionSettings& s) override {
    Status st = inner_.Connect(s);
    // Probes of what this user may run open with "EXECUTE BLOCK AS"; calls take inputs.
    inner_.session().database().SetStatementHook([calls = calls_](const std::string& sql) {
      if (sql.rfind("EXECUTE BLOCK (", 0) != 0) return;
      ++calls->sent;
      if (sql.find("DECLARE PROCEDURE") != std::string::npos) ++calls->declared;
    });
    return st;
  }
  void PrepareDatabase() override { inner_.PrepareDatabase(); }
  int32_t DocumentPlaceLength() override { return inner_.DocumentPlaceLength(); }
  bool MayAdjustSchema() override { return inner_.MayAdjustSchema(); }
  void Disconnect() override { inner_.Disconnect(); }
  bool Connected() const override { return inner_.Connected(); }
  Status Begin(const TImportProfile& profile, db::RowScope scope,
               const db::WriterOptions& options) override {
    db::WriterOptions o = options;
    if (statements_) o.statementPath = true;
    if (inlined_) o.rowForm = db::WriterOptions::RowForm::kInlined;
    profile_ = profile;
    Status s = inner_.Begin(profile, scope, o);
    static_cast<db::Writer&>(inner_.Writer()).SetStatementRowHook([this](const Row& row) {
      byStatements_.insert(&row);
    });
    return s;
  }
  RowWriter& Writer() override { return writer_; }
  const db::RowReport& LastReport() const override { return inner_.LastReport(); }
  std::vector<db::RowOutcome> WriteRows(std::span<const Row* const> rows) override {
    byStatements_.clear();
    std::vector<db::RowOutcome> out = inner_.WriteRows(rows);
    for (size_t i = 0; i < out.size(); ++i) Record(*rows[i], out[i].status, out[i].report);
    return out;
  }
  std::vector<db::RowOutcome> WriteLines(std::span<const Row* const> rows,
                                         int32_t stopAfter) override {
    byStatements_.clear();
    std::vector<db::RowOutcome> out = inner_.WriteLines(rows, stopAfter);
    for (size_t i = 0; i < out.size(); ++i) Record(*rows[i], out[i].status, out[i].report);
    return out;
  }
  Status Commit() override { return inner_.Commit(); }
  Status Rollback() override { return inner_.Rollback(); }
  Status ReadGroup(std::vector<db::GroupPerson>* people) override {
    return inner_.ReadGroup(people);
  }
  Status ReleaseCards(const std::vector<int32_t>& ids) override { return inner_.ReleaseCards(ids); }
  // The rest as the database backend does it, the journal among it.
  Status ReadIdentity(db::DatabaseIdentity* identity) override {
    return inner_.ReadIdentity(identity);
  }
  bool ReadOnly() override { return inner_.ReadOnly(); }
  bool TransactionOpen() override { return inner_.TransactionOpen(); }
  bool SetJournal(db::RowJournal* journal) override { return inner_.SetJournal(journal); }
  Status AdvanceUserIdGenerators(int64_t highest, bool apply,
                                 std::vector<db::GeneratorAdvance>* done) override {
    return inner_.AdvanceUserIdGenerators(highest, apply, done);
  }
  db::ServerInfo Server() override { return inner_.Server(); }
  db::RowPath Path() const override { return inner_.Path(); }

 private:
  struct RecordingWriter : RowWriter {
    explicit RecordingWriter(Recorder& r) : recorder(r) {}
    Status ImportRow(const Row& row) override {
      recorder.byStatements_.clear();
      Status s = recorder.inner_.Writer().ImportRow(row);
      recorder.Record(row, s, recorder.inner_.LastReport());
      return s;
    }
    Recorder& recorder;
  };
  void Record(const Row& row, const Status& s, const db::RowReport& report) {
    Line l;
    l.byStatements = byStatements_.count(&row) != 0;
    l.servable = row.FieldRef(profile_.Department).size() <= db::kBlockNameWidth &&
                 row.FieldRef(profile_.Acl).size() <= db::kBlockNameWidth;
    for (int32_t column : {profile_.BirthDay, profile_.Activate, profile_.Deactivate})
      if (row.FieldRef(column).size() > db::kBlockDateWidth) l.servable = false;
    l.code = s.code();
    l.message = s.message();
    l.isc = MainCode(s);
    l.report = report;
    lines_->push_back(std::move(l));
  }

  bool statements_, inlined_;
  std::vector<Line>* lines_;
  Calls* calls_;
  TImportProfile profile_;
  std::set<const Row*> byStatements_;  // of the rows being written
  job::DatabaseBackend inner_;
  RecordingWriter writer_;
};

struct Outcome {
  int exitCode = -1;
  nlohmann::json summary;
  std::vector<Line> lines;
  Calls calls;
  std::string err;
  std::string missingReport;
};

struct Setup {
  std::string dir, profile, input, user, password;
  int32_t groupId = 1;
};

// `files`: where the run's own files go, the start of their names (the database may be on a
// server).
Outcome Import(const Setup& s, const std::string& database, const std::string& files,
               bool reference, const Case& c, Mode mode) {
  Outcome o;
  cli::Options options;
  options.file = s.input;
  options.quiet = true;
  options.summaryJsonPath = files + ".json";
  options.rejectsPath = files + ".rejects";
  if (mode == Mode::kBatches || mode == Mode::kReportMissing) options.commitEvery = c.commitEvery;
  if (mode == Mode::kDryRun) options.dryRun = true;
  if (mode == Mode::kSkipUnchanged) options.skipUnchanged = true;
  if (mode == Mode::kReportMissing) options.reportMissingPath = files + ".missing";
  if (mode == Mode::kPerLine) options.maxErrors = c.maxErrors;
  if (reference) {
    // Per line, nothing else asked for.
    cli::Options plain;
    plain.file = s.input;
    plain.quiet = true;
    plain.summaryJsonPath = options.summaryJsonPath;
    plain.maxErrors = options.maxErrors;
    options = plain;
  }
  cli::RunSettings settings;
  settings.profile = s.profile;
  settings.database = database;
  settings.user = s.user;
  settings.password = s.password;
  settings.skipFirstLine = false;
  std::ostringstream out, err;
  volatile std::sig_atomic_t interrupted = 0;
  cli::Importer importer(
      options, settings, cli::Console{out, err, false}, &interrupted, {},
      std::make_unique<Recorder>(reference, !reference && c.inlined, &o.lines, &o.calls));
  o.exitCode = importer.Run();
  o.err = err.str();
  o.summary = nlohmann::json::parse(ReadFile(options.summaryJsonPath), nullptr, false);
  if (!options.reportMissingPath.empty()) o.missingReport = ReadFile(options.reportMissingPath);
  return o;
}

// Every row of the tables the import writes (timestamps left out), and the schema step's mark.
std::string Dump(const std::string& database) {
  Probe p(database);
  std::string out;
  for (const char* sql :
       {"SELECT USER_ID, FAMILY, NAME, FNAME, \"GROUP\", PHONE, MOBIL_PHONE, PASP_SERIES, "
        "PASP_NUMBER, PASP_COMMENT, BIRTHDAY, COMMENT, ADDRESS, \"POSITION\", TA_MARK, ACTIVATE, "
        "DEACTIVATE, DEPT_ID, ACC_LVL, PHOTO_FILE FROM USERS ORDER BY USER_ID",
        "SELECT CARD_NUM, CARD_TYPE, DB_SEG, USER_ID, STATUS, PIN FROM CARDS ORDER BY CARD_NUM",
        "SELECT DEPT_ID, PARENT_ID, NAME, SORT_ORDER FROM DEPARTMENTS ORDER BY DEPT_ID, NAME",
        "SELECT f.RDB$CHARACTER_LENGTH FROM RDB$RELATION_FIELDS rf JOIN RDB$FIELDS f ON "
        "f.RDB$FIELD_NAME = rf.RDB$FIELD_SOURCE WHERE rf.RDB$RELATION_NAME = 'USERS' AND "
        "rf.RDB$FIELD_NAME = 'PASP_COMMENT'"}) {
    try {
      for (const auto& row : p.Rows(sql)) {
        for (const auto& v : row) out += v + "|";
        out += "\n";
      }
    } catch (const std::exception&) {
      out += "<none>\n";
    }
    out += "--\n";
  }
  return out;
}

// The database of the case, as the owner made it, and the user who imports.
std::string MakeDatabase(Random& r, const Case& c, Setup& s) {
  const std::string path = NewDatabase("diff");
  Probe p(path);
  // Altered while the table is still empty and no statement of this connection uses it; the
  // installation's own program fills the column.
  const bool extraColumn = c.fault == Fault::kDepartmentsExtraNotNull;
  if (extraColumn) p.Exec("ALTER TABLE DEPARTMENTS ADD CODE_1C VARCHAR(20) NOT NULL");
  std::vector<std::string> sql;
  std::set<int> ids;
  for (int i = Pick(r, 0, 25); i > 0; --i) ids.insert(Chance(r, 4) ? 0 : Pick(r, 1, 40));
  auto text = [&](const std::string& v) {
    std::string q = "'";
    for (char ch : v) q += ch == '\'' ? std::string("''") : std::string(1, ch);
    return q + "'";
  };
  auto maybeNull = [&](const std::string& v) { return Chance(r, 8) ? "NULL" : text(v); };
  for (int id : ids)
    sql.push_back("INSERT INTO USERS (USER_ID, FAMILY, NAME, FNAME, \"GROUP\", PHONE) VALUES (" +
                  std::to_string(id) + ", " + maybeNull(OneOf(r, kFamilies)) + ", " +
                  maybeNull(OneOf(r, kGiven).empty() ? " " : OneOf(r, kGiven)) + ", " +
                  maybeNull(" ") + ", " + (Chance(r, 10) ? "NULL" : std::to_string(Pick(r, 1, 2))) +
                  ", " + text(Text(r, 10)) + ")");
  std::set<int> depts;
  for (int i = Pick(r, 0, 5); i > 0; --i) depts.insert(Chance(r, 20) ? 0 : Pick(r, 1, 10));
  for (int id : depts)
    sql.push_back(std::string("INSERT INTO DEPARTMENTS (DEPT_ID, PARENT_ID, NAME") +
                  (extraColumn ? ", CODE_1C" : "") + ") VALUES (" + std::to_string(id) +
                  ", NULL, " + maybeNull(OneOf(r, kDepartments)) + (extraColumn ? ", 'D'" : "") +
                  ")");
  std::set<int> cards;
  for (int i = Pick(r, 0, 12); i > 0; --i) {
    const std::string code = OneOf(r, kCards);
    const int n = code == "1,2"       ? 65538
                  : code == "70000,5" ? (70000 % 65536) * 65536 + 5
                  : code == "7,8"     ? 458760
                  : code.empty()      ? Pick(r, 100, 110)
                                      : std::stoi(code);
    cards.insert(n);
  }
  for (int n : cards) {
    const std::string holder =
        Chance(r, 15) ? "NULL"
        : ids.empty() || Chance(r, 20)
            ? std::to_string(Pick(r, 41, 45))
            : std::to_string(*std::next(ids.begin(), Pick(r, 0, static_cast<int>(ids.size()) - 1)));
    sql.push_back("INSERT INTO CARDS (CARD_NUM, CARD_TYPE, DB_SEG, USER_ID, STATUS) VALUES (" +
                  std::to_string(n) + ", " + std::to_string(Pick(r, 0, 5)) + ", " +
                  std::to_string(Pick(r, 0, 3)) + ", " + holder + ", " +
                  (Chance(r, 10) ? "NULL" : std::to_string(Pick(r, 0, 3))) + ")");
  }
  {
    db::Transaction tran(p.database());
    db::Query q(p.database(), tran);
    tran.StartTransaction();
    for (const std::string& st : sql) {
      q.SetSQL(st);
      q.ExecSQL();
    }
    tran.Commit();
  }
  // A column of the installation's own that the import never writes (bytes, NULL for some),
  // which a released card keeps in its record whichever way the row went. Made without a draw,
  // so that a seed gives the database it always gave.
  p.Exec("ALTER TABLE CARDS ADD PIN VARCHAR(12) CHARACTER SET OCTETS");
  p.Exec("UPDATE CARDS SET PIN = 'p;' || CARD_NUM WHERE MOD(CARD_NUM, 3) <> 0");
  if (c.rights == Rights::kOwner) {
    s.user = TestUser();
    s.password = TestPassword();
  } else {
    s.user = "APPL";
    // A server checks the login: the installation's user must exist there.
    s.password = ApplPassword(p);
  }
  switch (c.rights) {
    case Rights::kOwner:
    case Rights::kWriter:
      break;
    case Rights::kDepartmentsUnreadable:
      p.Exec("REVOKE SELECT ON DEPARTMENTS FROM APPL");
      break;
    case Rights::kDepartmentsUnwritable:
      p.Exec("REVOKE INSERT ON DEPARTMENTS FROM APPL");
      break;
    case Rights::kAccessLevelsUnreadable:
      p.Exec("REVOKE SELECT ON ACC_LEVELS FROM APPL");
      break;
    case Rights::kAccessLevelsMissing:
      p.Exec("DROP TABLE ACC_LEVELS");
      break;
    case Rights::kAccessLevelsNoNameColumn:
      p.Exec("ALTER TABLE ACC_LEVELS DROP ACL_NAME");
      break;
    case Rights::kDepartmentsMissing:
      p.Exec("DROP TABLE DEPARTMENTS");
      break;
  }
  return path;
}

// A profile over the 28 keys (some left out, a name column always there) and lines for it.
void MakeInput(Random& r, Setup& s) {
  // A shuffled list of 0 to 27: each key gets a column of its own, and the order of the columns
  // differs from case to case.
  std::vector<int> columns(kKeys.size());
  for (size_t i = 0; i < columns.size(); ++i) columns[i] = static_cast<int>(i);
  std::shuffle(columns.begin(), columns.end(), r);
  std::map<std::string, int> mapped;
  // In a quarter of the cases the full name is the column that is always there, and LastName is
  // removed below. In the others LastName is certain, and FullName may still be mapped beside it.
  const bool fullName = Chance(r, 25);
  for (size_t i = 0; i < kKeys.size(); ++i) {
    const std::string& key = kKeys[i];
    const bool name = fullName ? key == "FullName" : key == "LastName";
    if (name || Chance(r, 70)) mapped[key] = columns[i];
  }
  if (fullName) mapped.erase("LastName");
  s.groupId = Pick(r, 1, 2);
  std::string profile = "[Columns]\r\n";
  // The map is sorted by key, so the same seed writes the same profile text.
  for (const auto& [key, column] : mapped) profile += key + "=" + std::to_string(column) + "\r\n";
  profile += "[Options]\r\nGroupId=" + std::to_string(s.groupId) + "\r\n";
  if (Chance(r, 15)) profile += "UserIdOffset=" + std::to_string(Pick(r, 1, 5)) + "\r\n";
  WriteFile(s.profile, profile);

  std::string text;
  for (int line = Pick(r, 1, 40); line > 0; --line) {
    // A line always has 28 fields. Columns without a key stay empty but keep their separator,
    // otherwise the numbers in the profile would point to the wrong fields.
    std::vector<std::string> fields(kKeys.size());
    for (const auto& [key, column] : mapped)
      fields[static_cast<size_t>(column)] = Quoted(r, Field(r, key));
    for (size_t i = 0; i < fields.size(); ++i) text += (i ? ";" : "") + fields[i];
    text += "\r\n";
  }
  WriteFile(s.input, text);
}

std::string Describe(const Line& l) {
  std::ostringstream os;
  os << "code " << static_cast<int>(l.code) << " isc " << l.isc;
  if (l.code == Status::Code::kOk) {
    const db::RowReport& r = l.report;
    os << " user " << r.userId << (r.inserted ? " inserted" : " found") << " depts "
       << r.departmentsCreated.size() << " card " << r.cardAssigned << "/" << r.cardCode << "/"
       << r.cardMovedFrom << "/" << static_cast<int>(r.cardChange) << " acl '"
       << r.unknownAccessLevel << "' left out " << r.lookupsLeftOut;
    // What the journal records of the row: the same whichever way the row went.
    const db::RowChanges& j = r.journal;
    auto values = [&](const std::vector<std::optional<std::string>>& v) {
      for (const auto& x : v) os << (x ? "'" + *x + "'" : std::string("NULL")) << ",";
    };
    os << " journal " << j.userWritten << " before ";
    values(j.before);
    os << " after ";
    values(j.after);
    os << " released ";
    for (const db::CardRow& c : j.released) {
      os << c.number << ":" << c.type.value_or(-1) << ":" << c.segment.value_or(-1) << " (";
      // Every stored column, by value but the issue time, which each database takes from its
      // own clock.
      for (const db::StoredValue& v : c.columns)
        os << v.column << " " << v.type << " "
           << (v.column == "ISSUED_AT" ? std::string("(time)")
               : v.value               ? "'" + *v.value + "'"
                                       : std::string("NULL"))
           << ";";
      os << "),";
    }
    os << (j.releasedIncomplete ? " incomplete" : "") << " from "
       << (j.previousHolder ? std::to_string(*j.previousHolder) : "none") << "/"
       << (j.previousStatus ? std::to_string(*j.previousStatus) : "none");
  }
  return os.str();
}

// Lines as the two runs agree they must: a row's outcome and, for a written row, what it did.
// The dry run compares, so it alone tells a replaced card row from a new one.
// The dry run journals nothing, and stores a document place cut to today's column: its
// records are not compared.
// The modes that write their rows with calls of the procedure. The dry run compares, and the
// report of the missing needs whom a failed line matched: both take the statements.
bool Calling(Mode mode) {
  return mode == Mode::kPerLine || mode == Mode::kBatches;
}

std::string RowsAsReported(const Outcome& o) {
  if (!o.summary.is_object() || !o.summary.contains("server")) return "<none>";
  return o.summary["server"].value("rows", "<none>");
}

// Which way the rows went, as the runs report it and as they did it: the reference down the
// statements alone; a mode that claims the procedure by its calls in the form asked for, every
// row the procedure serves that the reference wrote among them (a row it hands back, one too
// long for the call or that fails, may take the statements); the others down the statements.
// Whether the server the run reached declares sub-procedures in a block (Firebird 3 on), as its
// summary names it; a server that did not say is taken to.
bool DeclaresSubProcedures(const Outcome& o) {
  if (!o.summary.is_object() || !o.summary["server"].is_object()) return true;
  const std::string version = o.summary["server"].value("version", "");
  return version.empty() || std::atoi(version.c_str()) >= 3;
}

std::string WhichWay(const Case& c, const Outcome& ref, const Outcome& got) {
  std::ostringstream diff;
  // A file both runs refuse before they connect (a drawn byte-order mark, say) goes no way;
  // that both refused it alike is compared with the rest of their outcomes.
  if (RowsAsReported(ref) == "<none>" && RowsAsReported(got) == "<none>" &&
      ref.summary.contains("error") && got.summary.contains("error"))
    return diff.str();
  const bool calling = Calling(c.mode);
  // The procedure written out for each row: asked for, or the only form the server takes.
  const bool writtenOut = c.inlined || !DeclaresSubProcedures(got);
  if (RowsAsReported(ref) != "statements")
    diff << "the reference says its rows went by " << RowsAsReported(ref) << "\n";
  std::string claimed = !calling ? "statements" : writtenOut ? "calls_written_out" : "calls";
  // Before its first call a writer has not chosen the form yet (no line reached it: all
  // rejected, say), and says the declared one.
  if (calling && got.calls.sent == 0 && RowsAsReported(got) == "calls") claimed = "calls";
  if (RowsAsReported(got) != claimed)
    diff << "the run says its rows went by " << RowsAsReported(got) << ", not " << claimed << "\n";
  if (ref.calls.sent != 0) diff << "the reference sent " << ref.calls.sent << " calls\n";
  if (!calling && got.calls.sent != 0) diff << "the run sent " << got.calls.sent << " calls\n";
  const int declared = writtenOut ? 0 : got.calls.sent;
  if (calling && got.calls.declared != declared)
    diff << got.calls.declared << " of the run's " << got.calls.sent
         << " calls declared the procedure, not " << declared << "\n";
  int served = 0;
  for (size_t i = 0; i < ref.lines.size(); ++i)
    if (!ref.lines[i].byStatements) diff << "row " << i + 1 << " of the reference went by a call\n";
  for (size_t i = 0; i < got.lines.size(); ++i) {
    const Line& l = got.lines[i];
    const bool written = i < ref.lines.size() && ref.lines[i].code == Status::Code::kOk;
    if (!calling && !l.byStatements) diff << "row " << i + 1 << " went by a call\n";
    if (calling && l.servable && written) {
      ++served;
      if (l.byStatements) diff << "row " << i + 1 << " fell back to the statements\n";
    }
  }
  if (served > 0 && got.calls.sent == 0) diff << "the run sent no call\n";
  return diff.str();
}

// Lines as the two runs agree they must: a row's outcome and, for a written row, what it did.
// The dry run compares, so it alone tells a replaced card row from a new one.
// The dry run journals nothing, and stores a document place cut to today's column: its
// records are not compared.
std::string Normal(Line l, bool reportsToo, bool journalToo) {
  // The line came in by value, so it can be changed here without touching the record itself.
  if (l.report.cardChange == db::RowReport::CardChange::kReplaced)
    l.report.cardChange = db::RowReport::CardChange::kNew;
  if (!reportsToo) l.report = db::RowReport{};
  if (!journalToo) l.report.journal = db::RowChanges{};
  return Describe(l);
}

nlohmann::json Comparable(nlohmann::json j) {
  if (!j.is_object()) return j;
  // The way the rows went is checked on its own.
  for (const char* key : {"file", "mode", "elapsed_seconds", "run_id", "server"}) j.erase(key);
  return j;
}

}  // namespace

Case Draw(uint64_t seed) {
  Random r(seed * 0x9E3779B97F4A7C15ULL + 1);
  Case c;
  c.seed = seed;
  c.rights = static_cast<Rights>(Pick(r, 0, kRightsCount - 1));
  c.mode = static_cast<Mode>(Pick(r, 0, kModeCount - 1));
  c.commitEvery = OneOf(r, std::vector<int>{1, 2, 5, 7, 32, 50});
  if (c.mode == Mode::kPerLine && Chance(r, 30)) c.maxErrors = Pick(r, 1, 4);
  // Drawn last, so that the seeds of before draw what they always drew.
  if (Chance(r, 20))
    c.fault = Chance(r, 50) ? Fault::kDepartmentInsertHeld : Fault::kDepartmentsExtraNotNull;
  c.inlined = Chance(r, 30);
  return c;
}

std::string Check(const Case& c) {
  Random r(c.seed);
  Setup s;
  s.dir = TempDir() + "/differential-" + std::to_string(c.seed);
  fs::create_directories(s.dir);
  s.profile = s.dir + "/people.profile";
  s.input = s.dir + "/people.txt";
  const Random start = r;
  const std::string base = MakeDatabase(r, c, s);
  std::string refDb = s.dir + "/reference.fdb", modeDb = s.dir + "/mode.fdb";
  if (DatabasesOnServer()) {
    // No file to copy on a server: the same seed makes the same database again.
    Random again = start;
    refDb = MakeDatabase(again, c, s);
    again = start;
    modeDb = MakeDatabase(again, c, s);
  } else {
    fs::copy_file(base, refDb);
    fs::copy_file(base, modeDb);
  }
  MakeInput(r, s);
  const std::string before = Dump(base);

  // Another client's departments under the next identifiers, not committed while both runs
  // go on, then rolled back.
  struct Holder {
    db::Database database;
    db::Transaction tran{database};
    db::Query query{database, tran};
  };
  std::vector<std::unique_ptr<Holder>> holders;
  if (c.fault == Fault::kDepartmentInsertHeld) {
    for (const std::string& path : {refDb, modeDb}) {
      if (c.rights == Rights::kDepartmentsMissing) break;
      auto h = std::make_unique<Holder>();
      h->database.Connect(Embedded(path));
      h->tran.StartTransaction();
      for (int k = 1; k <= 2; ++k) {
        h->query.SetSQL(
            "INSERT INTO DEPARTMENTS (DEPT_ID, NAME) SELECT COALESCE(MAX(DEPT_ID), 0) + 1, 'Held' "
            "FROM DEPARTMENTS");
        h->query.ExecSQL();
      }
      holders.push_back(std::move(h));
    }
  }
  const Outcome ref = Import(s, refDb, s.dir + "/reference", true, c, Mode::kPerLine);
  const Outcome got = Import(s, modeDb, s.dir + "/mode", false, c, c.mode);
  for (auto& h : holders) {
    h->tran.Rollback();
    h->database.Disconnect();
  }

  std::ostringstream diff;
  const std::string where = std::string("seed ") + std::to_string(c.seed) + " rights " +
                            Name(c.rights) + " fault " + Name(c.fault) + " mode " + Name(c.mode) +
                            " commit-every " + std::to_string(c.commitEvery) + " max-errors " +
                            std::to_string(c.maxErrors) + (c.inlined ? " inlined" : "") + " (" +
                            s.dir + ")";
  if (!ref.summary.is_object()) diff << "the reference wrote no summary: " << ref.err << "\n";
  if (!got.summary.is_object()) diff << "the run wrote no summary: " << got.err << "\n";

  // The database afterwards: as the reference left it; the dry run's as it was.
  const std::string refTables = Dump(refDb), gotTables = Dump(modeDb);
  if (c.mode == Mode::kDryRun) {
    if (gotTables != before) diff << "the dry run changed the database\n";
  } else if (gotTables != refTables) {
    std::istringstream a(refTables), b(gotTables);
    std::string x, y;
    diff << "tables differ:\n";
    while (static_cast<bool>(std::getline(a, x)) | static_cast<bool>(std::getline(b, y))) {
      if (x != y) diff << "  reference: " << x << "\n  run:       " << y << "\n";
      x.clear();
      y.clear();
    }
  }

  // Each line's outcome, in order.
  const bool reportsToo = c.mode != Mode::kSkipUnchanged;
  const bool journalToo = c.mode != Mode::kDryRun;
  const size_t n = std::max(ref.lines.size(), got.lines.size());
  for (size_t i = 0; i < n; ++i) {
    const std::string a =
        i < ref.lines.size() ? Normal(ref.lines[i], reportsToo, journalToo) : "<none>";
    const std::string b =
        i < got.lines.size() ? Normal(got.lines[i], reportsToo, journalToo) : "<none>";
    if (a != b)
      diff << "row " << i + 1 << ": reference " << a << "; run " << b
           << "\n  reference says: " << (i < ref.lines.size() ? ref.lines[i].message : "")
           << "\n  run says: " << (i < got.lines.size() ? got.lines[i].message : "") << "\n";
  }

  diff << WhichWay(c, ref, got);

  // The summary and the exit code.
  nlohmann::json a = Comparable(ref.summary), b = Comparable(got.summary);
  if (c.mode == Mode::kSkipUnchanged && a.is_object() && b.is_object()) {
    // Unchanged people are neither updated nor given their card again.
    b["updated"] = b.value("updated", 0) + b.value("unchanged", 0);
    for (const char* key : {"unchanged", "cards_assigned", "cards_moved"}) {
      a.erase(key);
      b.erase(key);
    }
  }
  if (c.mode == Mode::kReportMissing && a.is_object() && b.is_object()) {
    // The people of the group whom no line matched, found here from the reference's rows.
    std::set<int32_t> matched;
    for (const Line& l : ref.lines)
      if (l.report.matched) matched.insert(l.report.userId);
    int missing = 0;
    Probe p(refDb);
    for (const auto& row :
         p.Rows("SELECT USER_ID FROM USERS WHERE \"GROUP\" = " + std::to_string(s.groupId)))
      if (!matched.count(std::stoi(row[0]))) ++missing;
    if (b.value("missing", -1) != missing)
      diff << "missing: expected " << missing << ", the run says " << b.value("missing", -1)
           << "\n";
    int reported = 0;
    for (char ch : got.missingReport) reported += ch == '\n';
    if (reported != missing + 1)
      diff << "the report of missing people has " << reported << " lines for " << missing
           << " people\n";
    for (const char* key : {"missing", "cards_released", "release_skipped"}) {
      a.erase(key);
      b.erase(key);
    }
  }
  if (a != b)
    diff << "summaries differ:\n  reference " << a.dump() << "\n  run       " << b.dump() << "\n";
  if (ref.exitCode != got.exitCode)
    diff << "exit codes differ: reference " << ref.exitCode << ", run " << got.exitCode << "\n";

  const std::string text = diff.str();
  std::error_code ec;
  if (text.empty()) {
    fs::remove_all(s.dir, ec);
    fs::remove(base, ec);
    return "";
  }
  return where + "\n" + text;
}

}  // namespace lomaxit::test::differential
