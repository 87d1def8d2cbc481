// The server-side procedure of a row against the client's own statements: the same lines on
// databases that start the same must leave the same tables, statuses, messages and reports,
// one row per call and many rows per call alike.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "db/access.h"
#include "db/row_block.h"
#include "db/session.h"
#include "db/writer.h"
#include "tests/db/db_test_support.h"
#include "tests/support/testdb.h"

namespace lomaxit::test {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Id; last; first; department; access level; card; birthday; position; document series
TImportProfile Profile(bool withId) {
  TImportProfile p;
  p.Id = withId ? 0 : -1;
  p.LastName = 1, p.FirstName = 2, p.Department = 3, p.Acl = 4, p.Card = 5, p.BirthDay = 6,
  p.Position = 7, p.DocSer = 8;
  return p;
}

// Lines that reach every branch: found and new people, departments found, created, too long
// for their column and too long for the procedure's inputs, access levels known and unknown,
// cards new, moved, the person's own and none, and rows the server refuses.
std::vector<std::string> Lines() {
  const std::string longName(120, 'D');      // longer than DEPARTMENTS.NAME
  const std::string wideName(300, 'W');      // longer than the procedure's name inputs
  const std::string longFamily(60, 'F');     // longer than USERS.FAMILY
  const std::string longPosition(200, 'P');  // cut to 128
  return {
      "5;Old;Ann;Existing;" + Cp1251("Полный доступ") + ";900;15.03.1980;Boss;ABCDEFGHIJ",
      "6;New;Bob;Fresh;Nobody;900;;" + longPosition + ";",
      "7;New;Bob;Fresh;;901;1980-03-15;;",
      "8;Bad;Date;Fresh;;902;31.02.1985;;",
      "9;" + longFamily + ";X;Fresh;;903;;;",
      "10;Long;Dept;" + longName + ";;904;;;",
      "11;Wide;Dept;" + wideName + ";" + wideName + ";905;;;",
      "6;New;Bob;Other;;;;;",
      "12;Own;Card;;;906;;;",
      "12;Own;Card;;;906;;;",
      "5;Old;Ann;Existing;;901;;;",
      "13;Taken;Card;Fresh;;777;;;",
  };
}

struct Outcome {
  Status::Code code;
  std::string message;
  bool inserted;
  int32_t userId;
  std::vector<std::string> departmentsCreated;
  bool cardAssigned;
  int32_t cardCode, cardMovedFrom;
  db::RowReport::CardChange cardChange;
  std::string unknownAccessLevel;
  bool operator==(const Outcome&) const = default;
};

Outcome Of(const Status& s, const db::RowReport& r) {
  if (!s.ok())
    return Outcome{
        s.code(), s.message(), false, 0, {}, false, 0, 0, db::RowReport::CardChange::kNone, {}};
  return Outcome{s.code(),       s.message(), r.inserted,      r.userId,     r.departmentsCreated,
                 r.cardAssigned, r.cardCode,  r.cardMovedFrom, r.cardChange, r.unknownAccessLevel};
}

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "{" << static_cast<int>(o.code) << " '" << o.message << "' ins=" << o.inserted
            << " id=" << o.userId << " depts=" << o.departmentsCreated.size()
            << " card=" << o.cardAssigned << "/" << o.cardCode << "/" << o.cardMovedFrom << "/"
            << static_cast<int>(o.cardChange) << " acl='" << o.unknownAccessLevel << "'}";
}

// One database, started with the same people, departments and cards as every other.
struct Target {
  explicit Target(const std::string& name, const TImportProfile& profile)
      : path(NewDatabase(name)), row(profile) {
    Probe p(path);
    p.Exec("INSERT INTO USERS (USER_ID, FAMILY, NAME, FNAME) VALUES (5, 'Old', 'Ann', ' ')");
    p.Exec("INSERT INTO USERS (USER_ID, FAMILY, NAME, FNAME) VALUES (40, 'Holder', ' ', ' ')");
    p.Exec("INSERT INTO DEPARTMENTS (DEPT_ID, PARENT_ID, NAME) VALUES (3, NULL, 'Existing')");
    p.Exec(
        "INSERT INTO CARDS (CARD_NUM, CARD_TYPE, DB_SEG, USER_ID, STATUS) "
        "VALUES (777, 5, 2, 40, 0)");
    EXPECT_TRUE(session.ConnectDatabase(Embedded(path)).ok());
    session.PrepareDatabase();
    writer = std::make_unique<db::Writer>(session, profile);
  }
  Rows Tables() {
    Probe p(path);
    Rows all;
    for (const char* sql :
         {"SELECT USER_ID, FAMILY, NAME, FNAME, BIRTHDAY, \"POSITION\", PASP_SERIES, DEPT_ID, "
          "ACC_LVL FROM USERS ORDER BY USER_ID",
          "SELECT DEPT_ID, PARENT_ID, NAME FROM DEPARTMENTS ORDER BY DEPT_ID",
          "SELECT CARD_NUM, CARD_TYPE, DB_SEG, USER_ID, STATUS FROM CARDS ORDER BY CARD_NUM"})
      for (auto& r : p.Rows(sql)) all.push_back(r);
    return all;
  }
  std::string path;
  db::Session session;
  Row row;
  std::unique_ptr<db::Writer> writer;
};

// The profile with or without an identifier column, and the form the calls carry the
// procedure in: declared inside each call, or its body written out for each row (the form for
// servers without sub-procedures, which this server takes too).
using Form = db::WriterOptions::RowForm;
class BlockTest : public ::testing::TestWithParam<std::tuple<bool, Form>> {
 protected:
  bool WithId() const { return std::get<0>(GetParam()); }
  // Gives `t`'s writer the form under test and counts the calls it sends in that form, so that
  // a silent fall back to the statements cannot pass for the form.
  void UseForm(Target& t) {
    db::WriterOptions options;
    options.rowForm = std::get<1>(GetParam());
    if (options.rowForm == Form::kDeclared && !t.session.Server().DeclaresSubProcedures())
      GTEST_SKIP() << "this server declares no procedure inside a block";
    t.writer->SetOptions(options);
    const bool inlined = options.rowForm == Form::kInlined;
    t.session.database().SetStatementHook([this, inlined](const std::string& sql) {
      if (sql.rfind("EXECUTE BLOCK", 0) != 0) return;
      const bool declared = sql.find("DECLARE PROCEDURE") != std::string::npos;
      const bool written = sql.find("I_KU = :KU") != std::string::npos;
      if (inlined ? written && !declared : declared && !written) ++callsInForm_;
    });
  }
  int callsInForm_ = 0;
};

TEST_P(BlockTest, OneRowPerCallWritesWhatTheStatementsWrite) {
  const TImportProfile profile = Profile(WithId());
  Target statements("stmt", profile), block("block", profile);
  UseForm(block);
  if (IsSkipped()) return;
  db::WriterOptions options;
  options.statementPath = true;
  statements.writer->SetOptions(options);
  int failures = 0, moved = 0, created = 0;
  for (const std::string& line : Lines()) {
    SCOPED_TRACE(line.substr(0, 60));
    ASSERT_TRUE(statements.row.ParseLine(line).ok());
    ASSERT_TRUE(block.row.ParseLine(line).ok());
    const Status a = statements.writer->ImportRow(statements.row);
    const Status b = block.writer->ImportRow(block.row);
    EXPECT_EQ(Of(b, block.writer->LastReport()), Of(a, statements.writer->LastReport()));
    failures += a.ok() ? 0 : 1;
    moved += a.ok() && statements.writer->LastReport().cardMovedFrom != 0 ? 1 : 0;
    created +=
        a.ok() ? static_cast<int>(statements.writer->LastReport().departmentsCreated.size()) : 0;
    EXPECT_EQ(b.message().find("At block"), std::string::npos) << b.message();
    EXPECT_EQ(b.message().find("At sub procedure"), std::string::npos) << b.message();
  }
  EXPECT_EQ(block.Tables(), statements.Tables());
  EXPECT_GT(callsInForm_, 0);
  // The comparison covered refused rows (the bad date, the long family name, the department
  // names longer than their column), moved cards and created departments.
  EXPECT_EQ(failures, 4);
  EXPECT_GE(moved, 1);
  EXPECT_GE(created, 2);
}

TEST_P(BlockTest, ManyRowsPerCallWriteWhatTheStatementsWriteInOrder) {
  const TImportProfile profile = Profile(WithId());
  Target statements("stmt-sp", profile), chunks("chunks", profile);
  UseForm(chunks);
  if (IsSkipped()) return;
  db::WriterOptions options;
  options.statementPath = true;
  statements.writer->SetOptions(options);
  statements.writer->SetRowScope(db::RowScope::kSavepoint);
  chunks.writer->SetRowScope(db::RowScope::kSavepoint);

  // The lines three times over: more than one call's worth, failures inside the calls.
  std::vector<Row> rows;
  std::vector<Outcome> expected;
  for (int round = 0; round < 3; ++round)
    for (const std::string& line : Lines()) {
      rows.emplace_back(profile);
      ASSERT_TRUE(rows.back().ParseLine(line).ok());
      const Status s = statements.writer->ImportRow(rows.back());
      expected.push_back(Of(s, statements.writer->LastReport()));
    }
  std::vector<const Row*> pending;
  for (const Row& r : rows) pending.push_back(&r);
  std::vector<Outcome> got;
  size_t calls = 0;
  while (got.size() < pending.size()) {
    const auto outcomes =
        chunks.writer->ImportRows(std::span<const Row* const>(pending).subspan(got.size()));
    ASSERT_FALSE(outcomes.empty());
    for (const auto& o : outcomes) got.push_back(Of(o.status, o.report));
    ++calls;
  }
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "row " << i;
  EXPECT_LT(calls, rows.size());  // rows did share calls
  ASSERT_TRUE(statements.session.tranWrite().InTransaction());
  statements.session.tranWrite().Commit();
  chunks.session.tranWrite().Commit();
  EXPECT_EQ(chunks.Tables(), statements.Tables());
  EXPECT_GT(callsInForm_, 0);
}

// The per-line mode: rows many to a call, each committed on its own, against the statement path
// one transaction a row. A failed row is rolled back alone, the rows after it go on, and its
// failure carries the server's own words; no transaction stays open between calls.
TEST_P(BlockTest, LinesEachCommittedOnTheirOwnWriteWhatTheStatementsWrite) {
  const TImportProfile profile = Profile(WithId());
  Target statements("stmt-tx", profile), lines("lines", profile);
  UseForm(lines);
  if (IsSkipped()) return;
  db::WriterOptions options;
  options.statementPath = true;
  statements.writer->SetOptions(options);

  // Each round starts with a refused date, so that rows follow a failed one in its call.
  std::vector<std::string> input;
  for (int round = 0; round < 3; ++round) {
    input.push_back("14;Bad;Again;Fresh;;;32.01.1990;;");
    for (const std::string& line : Lines()) input.push_back(line);
  }
  std::vector<Row> rows;
  std::vector<Outcome> expected;
  for (const std::string& line : input) {
    rows.emplace_back(profile);
    ASSERT_TRUE(rows.back().ParseLine(line).ok());
    const Status s = statements.writer->ImportRow(rows.back());
    expected.push_back(Of(s, statements.writer->LastReport()));
  }
  std::vector<const Row*> pending;
  for (const Row& r : rows) pending.push_back(&r);
  std::vector<Outcome> got;
  size_t calls = 0;
  int failedInsideCalls = 0;
  while (got.size() < pending.size()) {
    const auto outcomes =
        lines.writer->ImportLines(std::span<const Row* const>(pending).subspan(got.size()));
    ASSERT_FALSE(outcomes.empty());
    for (size_t i = 0; i < outcomes.size(); ++i) {
      got.push_back(Of(outcomes[i].status, outcomes[i].report));
      EXPECT_FALSE(outcomes[i].report.commitUnknown);
      if (!outcomes[i].status.ok() && i + 1 < outcomes.size()) ++failedInsideCalls;
    }
    EXPECT_FALSE(lines.session.tranWrite().InTransaction());
    ++calls;
  }
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "row " << i;
  EXPECT_LT(calls, rows.size());    // rows did share calls
  EXPECT_GE(failedInsideCalls, 2);  // and went on after a failed row of the call
  EXPECT_EQ(lines.Tables(), statements.Tables());
  EXPECT_GT(callsInForm_, 0);
}

INSTANTIATE_TEST_SUITE_P(Profiles, BlockTest,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(Form::kDeclared, Form::kInlined)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "WithId" : "ByName") +
                                  (std::get<1>(info.param) == Form::kInlined ? "Inlined"
                                                                             : "Declared");
                         });

// The largest call the batches make is one the server takes.
TEST(ChunkBlock, AFullCallIsAccepted) {
  const TImportProfile profile = Profile(true);
  Target t("full", profile);
  t.writer->SetRowScope(db::RowScope::kSavepoint);
  std::vector<Row> rows;
  for (size_t i = 0; i < db::Writer::kRowsPerCall; ++i) {
    rows.emplace_back(profile);
    const std::string wide(db::kBlockNameWidth, 'a' + static_cast<char>(i % 26));
    ASSERT_TRUE(rows.back()
                    .ParseLine(std::to_string(100 + i) + ";" + std::string(50, 'F') + ";" +
                               std::string(50, 'N') + ";;" + wide + ";" + std::to_string(2000 + i) +
                               ";01.01.2000;" + std::string(128, 'P') + ";12345678")
                    .ok());
  }
  std::vector<const Row*> pending;
  for (const Row& r : rows) pending.push_back(&r);
  const auto outcomes = t.writer->ImportRows(pending);
  // A server with a small statement text limit (Firebird 2.5) takes fewer in one call.
  const size_t most = t.session.Server().StatementTextLimit() >= 1024 * 1024
                          ? rows.size()
                          : t.writer->RowsPerCall(false);
  EXPECT_GE(most, 2u);
  ASSERT_EQ(outcomes.size(), most);
  for (const auto& o : outcomes) EXPECT_TRUE(o.status.ok()) << o.status.message();
  t.session.tranWrite().Commit();
  Probe p(t.path);
  EXPECT_EQ(p.Count("USERS", "USER_ID >= 100"), static_cast<int>(most));
}

// The largest call the per-line mode makes is one the server takes, each row committed.
TEST(LineBlock, AFullCallIsAccepted) {
  const TImportProfile profile = Profile(true);
  Target t("full-lines", profile);
  std::vector<Row> rows;
  for (size_t i = 0; i < db::Writer::kLinesPerCall; ++i) {
    rows.emplace_back(profile);
    const std::string wide(db::kBlockNameWidth, 'a' + static_cast<char>(i % 26));
    ASSERT_TRUE(rows.back()
                    .ParseLine(std::to_string(100 + i) + ";" + std::string(50, 'F') + ";" +
                               std::string(50, 'N') + ";;" + wide + ";" + std::to_string(2000 + i) +
                               ";01.01.2000;" + std::string(128, 'P') + ";12345678")
                    .ok());
  }
  std::vector<const Row*> pending;
  for (const Row& r : rows) pending.push_back(&r);
  const auto outcomes = t.writer->ImportLines(pending);
  // A server with a small statement text limit (Firebird 2.5) takes fewer in one call.
  const size_t most = t.session.Server().StatementTextLimit() >= 1024 * 1024
                          ? rows.size()
                          : t.writer->RowsPerCall(true);
  EXPECT_GE(most, 2u);
  ASSERT_EQ(outcomes.size(), most);
  for (const auto& o : outcomes) EXPECT_TRUE(o.status.ok()) << o.status.message();
  EXPECT_FALSE(t.session.tranWrite().InTransaction());
  Probe p(t.path);
  EXPECT_EQ(p.Count("USERS", "USER_ID >= 100"), static_cast<int>(most));
}

// The largest call of written-out rows, in batches and per line, is one the server takes: its
// rows go in one call, not one by one after a refused call.
TEST(InlinedBlock, AFullCallIsAcceptedInOneCall) {
  for (const bool perLine : {false, true}) {
    SCOPED_TRACE(perLine ? "per line" : "batches");
    const TImportProfile profile = Profile(true);
    Target t(perLine ? "inlined-lines" : "inlined-chunk", profile);
    db::WriterOptions options;
    options.rowForm = db::WriterOptions::RowForm::kInlined;
    t.writer->SetOptions(options);
    if (!perLine) t.writer->SetRowScope(db::RowScope::kSavepoint);
    int calls = 0;
    t.session.database().SetStatementHook([&calls](const std::string& sql) {
      if (sql.rfind("EXECUTE BLOCK", 0) == 0) ++calls;
    });
    std::vector<Row> rows;
    for (size_t i = 0; i < db::kInlinedRowsPerCall + 3; ++i) {
      rows.emplace_back(profile);
      const std::string wide(db::kBlockNameWidth, 'a' + static_cast<char>(i % 26));
      ASSERT_TRUE(rows.back()
                      .ParseLine(std::to_string(100 + i) + ";" + std::string(50, 'F') + ";" +
                                 std::string(50, 'N') + ";;" + wide + ";" +
                                 std::to_string(2000 + i) + ";01.01.2000;" + std::string(128, 'P') +
                                 ";12345678")
                      .ok());
    }
    std::vector<const Row*> pending;
    for (const Row& r : rows) pending.push_back(&r);
    const auto outcomes = perLine ? t.writer->ImportLines(pending) : t.writer->ImportRows(pending);
    // As many as the server's statement text limit allows, and no more than a block's
    // contexts do.
    const size_t most = t.session.Server().StatementTextLimit() >= 1024 * 1024
                            ? db::kInlinedRowsPerCall
                            : t.writer->RowsPerCall(perLine);
    EXPECT_GE(most, 2u);
    ASSERT_EQ(outcomes.size(), most);
    EXPECT_EQ(t.writer->RowsPerCall(perLine), most);
    for (const auto& o : outcomes) EXPECT_TRUE(o.status.ok()) << o.status.message();
    EXPECT_EQ(calls, 1);
    if (!perLine) t.session.tranWrite().Commit();
    Probe p(t.path);
    EXPECT_EQ(p.Count("USERS", "USER_ID >= 100"), static_cast<int>(most));
  }
}

// Each row of a call is a transaction of its own: a row that meets another connection's lock
// fails alone (no wait), with the server's words for it, while the rows before and after it
// are stored; and a call asked to stop after its first failed row ends there.
TEST(LineBlock, ARowThatMeetsALockFailsAloneAndTheCallCanStopAtIt) {
  const TImportProfile profile = Profile(true);
  Target t("lines-lock", profile);
  Probe other(t.path);
  db::Transaction holder(other.database());
  db::Query q(other.database(), holder);
  holder.StartTransaction();
  q.SetSQL("UPDATE USERS SET NAME = 'Held' WHERE USER_ID = 5");
  q.ExecSQL();

  std::vector<Row> rows;
  for (const char* line :
       {"20;A;A;;;;;;", "5;Old;Ann;;;;;;", "21;B;B;;;;;;", "5;Old;Ann;;;;;;", "22;C;C;;;;;;"}) {
    rows.emplace_back(profile);
    ASSERT_TRUE(rows.back().ParseLine(line).ok());
  }
  std::vector<const Row*> pending;
  for (const Row& r : rows) pending.push_back(&r);

  // One call here; a server with a small statement text limit takes them in more.
  std::vector<db::RowOutcome> all;
  while (all.size() < pending.size()) {
    auto some = t.writer->ImportLines(std::span<const Row* const>(pending).subspan(all.size()));
    ASSERT_FALSE(some.empty());
    for (auto& o : some) all.push_back(std::move(o));
  }
  ASSERT_EQ(all.size(), rows.size());
  for (size_t i : {0u, 2u, 4u}) EXPECT_TRUE(all[i].status.ok()) << i << all[i].status.message();
  for (size_t i : {1u, 3u}) {
    EXPECT_EQ(all[i].status.code(), Status::Code::kFailed);
    EXPECT_NE(all[i].status.message().find("conflict"), std::string::npos)
        << all[i].status.message();
  }
  Probe p(t.path);
  EXPECT_EQ(p.Count("USERS", "USER_ID IN (20, 21, 22)"), 3);

  // Again, for rows 23 and 24 around the held person, stopping after one failed row.
  rows.clear();
  for (const char* line : {"23;D;D;;;;;;", "5;Old;Ann;;;;;;", "24;E;E;;;;;;"}) {
    rows.emplace_back(profile);
    ASSERT_TRUE(rows.back().ParseLine(line).ok());
  }
  pending.clear();
  for (const Row& r : rows) pending.push_back(&r);
  const auto stopped = t.writer->ImportLines(pending, 1);
  ASSERT_EQ(stopped.size(), 2u);
  EXPECT_TRUE(stopped[0].status.ok());
  EXPECT_EQ(stopped[1].status.code(), Status::Code::kFailed);
  EXPECT_EQ(p.Count("USERS", "USER_ID IN (23, 24)"), 1);
  holder.Rollback();
}

// The procedure's file as the server reads it: it makes a stored procedure of a database of
// the installation's schema, and every call built from it, in every form of the look-ups,
// prepares there.
TEST(RowProcedure, TheServerTakesTheProcedureAndEveryCallMadeOfIt) {
  const std::string path = NewDatabase("procedure");
  Probe p(path);
  p.Exec(db::row_sql::kProcedure);
  EXPECT_EQ(p.Value("SELECT COUNT(*) FROM RDB$PROCEDURE_PARAMETERS WHERE RDB$PROCEDURE_NAME = "
                    "'LOMAXIT_ROW' AND RDB$PARAMETER_TYPE = 0"),
            std::to_string(std::size(db::row_sql::kInputs)));
  using Department = db::LookupForms::Department;
  const bool declares = db::ReadServerInfo(p.database()).DeclaresSubProcedures();
  for (Department d : {Department::kReadWrite, Department::kReadOnly, Department::kNone}) {
    for (bool accessLevel : {true, false})
      for (bool inlined : {false, true}) {
        if (!inlined && !declares) continue;  // a server without sub-procedures in a block
        const db::LookupForms forms{d, accessLevel, inlined};
        SCOPED_TRACE(std::to_string(static_cast<int>(d)) + "/" + std::to_string(accessLevel) +
                     (inlined ? " written out" : " declared"));
        for (const std::string& sql : {db::RowBlockSql(forms), db::ChunkBlockSql(3, forms),
                                       db::LineBlockSql(3, forms), db::ProbeBlockSql(forms)}) {
          db::Transaction tran(p.database());
          db::Query q(p.database(), tran);
          tran.StartTransaction();
          q.SetSQL(sql);
          EXPECT_NO_THROW(q.PrepareText()) << sql.substr(0, 200);
          tran.Rollback();
        }
      }
  }
}

// The procedure's insert and update write the same columns in the same order, the ones the
// statement path writes (built from the insert's list).
TEST(RowProcedure, InsertAndUpdateNameTheSameColumns) {
  const std::string text = db::row_sql::kProcedure;
  const size_t set = text.find("UPDATE USERS SET ");
  const size_t where = text.find(" WHERE USER_ID = :O_USER_ID", set);
  ASSERT_NE(set, std::string::npos);
  ASSERT_NE(where, std::string::npos);
  std::vector<std::string> updated;
  const std::string list = text.substr(set + 17, where - set - 17);
  const std::regex assignment("(\"?[A-Z_]+\"?) = ");
  for (auto it = std::sregex_iterator(list.begin(), list.end(), assignment);
       it != std::sregex_iterator(); ++it)
    updated.push_back((*it)[1]);
  const std::vector<std::string> inserted(std::begin(db::row_sql::kUserColumns) + 1,
                                          std::end(db::row_sql::kUserColumns));
  EXPECT_EQ(updated, inserted);
  // The inputs name the columns they carry, FAMILY to DEACTIVATE, in the same order.
  for (size_t k = 0; k < 16; ++k) {
    std::string column = inserted[k];
    std::erase(column, '"');
    EXPECT_EQ(std::string(db::row_sql::kInputs[2 + k].name), "I_" + column);
  }
}

}  // namespace
}  // namespace lomaxit::test
