// Department and access-level look-ups that meet a fault, and new identifiers at the top of
// their range: another transaction holding the next DEPT_ID, a DEPARTMENTS that refuses the
// insert, USER_ID or DEPT_ID already 2147483647. A line either gets what it names or fails
// with the server's reason and leaves nothing; it never goes on with DEPT_ID NULL. Both
// readings of a row alike: the server-side procedure and the client's statements.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "db/access.h"
#include "db/writer.h"
#include "tests/db/db_test_support.h"
#include "tests/support/testdb.h"

namespace lomaxit::test {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Id; last name; department; access level.
class LookupTest : public WriterTest {
 protected:
  void SetUp() override {
    WriterTest::SetUp();
    profile_.Id = 0, profile_.LastName = 1, profile_.Department = 2, profile_.Acl = 3;
  }
  void TearDown() override {
    if (held_.InTransaction()) held_.Rollback();
    if (other_.Connected()) other_.Disconnect();
    WriterTest::TearDown();
  }
  // Another client, a connection of its own, runs `sql` in a transaction it leaves open.
  void Hold(const std::vector<std::string>& sql) {
    other_.Connect(Embedded(path_));
    held_.StartTransaction();
    for (const std::string& s : sql) {
      q_.SetSQL(s);
      q_.ExecSQL();
    }
  }
  Rows People() { return probe().Rows("SELECT USER_ID, DEPT_ID FROM USERS ORDER BY USER_ID"); }
  Rows Departments() {
    return probe().Rows("SELECT DEPT_ID, NAME FROM DEPARTMENTS ORDER BY DEPT_ID");
  }

  db::Database other_;
  db::Transaction held_{other_};
  db::Query q_{other_, held_};
};

// Parameter: true for the statement path.
class LookupFaultTest : public LookupTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    LookupTest::SetUp();
    if (GetParam()) UseStatementPath();
  }
};

std::string HeldDepartment(int id) {
  return "INSERT INTO DEPARTMENTS (DEPT_ID, NAME) VALUES (" + std::to_string(id) + ", 'Held " +
         std::to_string(id) + "')";
}

// The other client's new department, not yet committed, holds the identifier this line would
// take: the line takes the next one, and the next line finds the department it created.
TEST_P(LookupFaultTest, HeldDepartmentInsertPassesToTheNextIdentifier) {
  probe().Exec("INSERT INTO DEPARTMENTS (DEPT_ID, NAME) VALUES (1, 'Old')");
  Hold({HeldDepartment(2)});
  const Status s = Import("1;A;New;");
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(writer_->LastReport().departmentsCreated, std::vector<std::string>{"New"});
  ASSERT_TRUE(Import("2;B;New;").ok());
  EXPECT_TRUE(writer_->LastReport().departmentsCreated.empty());
  EXPECT_EQ(People(), (Rows{{"1", "3"}, {"2", "3"}}));
  held_.Commit();
  EXPECT_EQ(Departments(), (Rows{{"1", "Old"}, {"2", "Held 2"}, {"3", "New"}}));
}

// Another client commits a department under the very identifier the statements just computed,
// between the read of the highest one and the insert: the duplicate key passes to the next.
// (Inside the procedure both happen in one call, where no other client can come between.)
TEST_F(LookupTest, DepartmentCommittedMeanwhilePassesToTheNextIdentifier) {
  UseStatementPath();
  bool done = false;
  session_.database().SetStatementHook([&](const std::string& sql) {
    if (!done && sql.starts_with("INSERT INTO DEPARTMENTS")) {
      done = true;
      probe().Exec(HeldDepartment(1));
    }
  });
  const Status s = Import("1;A;New;");
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_TRUE(done);
  EXPECT_EQ(People(), (Rows{{"1", "2"}}));
  EXPECT_EQ(Departments(), (Rows{{"1", "Held 1"}, {"2", "New"}}));
}

// The same in calls of many lines, each committed on its own (the per-line mode) and each in a
// savepoint of one transaction (batches): every line gets its department.
TEST_P(LookupFaultTest, HeldDepartmentInsertInCallsOfManyLines) {
  for (db::RowScope scope : {db::RowScope::kTransaction, db::RowScope::kSavepoint}) {
    SCOPED_TRACE(static_cast<int>(scope));
    probe().Exec("DELETE FROM USERS");
    probe().Exec("DELETE FROM DEPARTMENTS");
    Hold({HeldDepartment(1), HeldDepartment(2)});
    writer_->SetRowScope(scope);
    std::vector<Row> rows;
    for (const char* line : {"1;A;New;", "2;B;New;", "3;C;Other;"}) {
      rows.emplace_back(profile_);
      ASSERT_TRUE(rows.back().ParseLine(line).ok());
    }
    std::vector<const Row*> pending;
    for (const Row& r : rows) pending.push_back(&r);
    size_t done = 0;
    while (done < pending.size()) {
      const std::span<const Row* const> rest = std::span<const Row* const>(pending).subspan(done);
      const auto outcomes = scope == db::RowScope::kTransaction ? writer_->ImportLines(rest)
                                                                : writer_->ImportRows(rest);
      ASSERT_FALSE(outcomes.empty());
      for (const db::RowOutcome& o : outcomes) EXPECT_TRUE(o.status.ok()) << o.status.message();
      done += outcomes.size();
    }
    if (session_.tranWrite().InTransaction()) session_.tranWrite().Commit();
    EXPECT_EQ(People(), (Rows{{"1", "3"}, {"2", "3"}, {"3", "4"}}));
    held_.Rollback();
    other_.Disconnect();
    EXPECT_EQ(Departments(), (Rows{{"3", "New"}, {"4", "Other"}}));
  }
}

// Held identifiers one after another, more than a line tries: the line fails with the
// server's reason and leaves nothing; once they are free, the same line goes through.
TEST_P(LookupFaultTest, ManyHeldIdentifiersFailTheLineWithTheServersReason) {
  std::vector<std::string> held;
  for (int id = 1; id <= 8; ++id) held.push_back(HeldDepartment(id));
  Hold(held);
  const Status s = Import("1;A;New;");
  EXPECT_EQ(s.code(), Status::Code::kFailed);
  EXPECT_NE(s.message(), "");
  EXPECT_NE(s.serverCode(), 0) << s.message();
  EXPECT_EQ(probe().Count("USERS"), 0);
  held_.Rollback();
  ASSERT_TRUE(Import("1;A;New;").ok());
  EXPECT_EQ(People(), (Rows{{"1", "1"}}));
}

// A DEPARTMENTS with one more NOT NULL column that has no default: the insert of a new
// department fails, and so does the line, with the server's words; a found person keeps the
// department stored before, a new one is not written. A department that exists is still found.
TEST_P(LookupFaultTest, DepartmentTheTableRefusesFailsTheLine) {
  probe().Exec("ALTER TABLE DEPARTMENTS ADD CODE_1C VARCHAR(20) NOT NULL");
  probe().Exec("INSERT INTO DEPARTMENTS (DEPT_ID, NAME, CODE_1C) VALUES (4, 'Old', '04')");
  probe().Exec("INSERT INTO USERS (USER_ID, FAMILY, DEPT_ID) VALUES (7, 'Known', 4)");
  for (const char* line : {"7;Known;New;", "8;Fresh;New;"}) {
    SCOPED_TRACE(line);
    const Status s = Import(line);
    EXPECT_EQ(s.code(), Status::Code::kFailed);
    EXPECT_NE(s.message().find("CODE_1C"), std::string::npos) << s.message();
  }
  EXPECT_EQ(People(), (Rows{{"7", "4"}}));
  EXPECT_EQ(Departments(), (Rows{{"4", "Old"}}));
  ASSERT_TRUE(Import("8;Fresh;Old;").ok());
  EXPECT_EQ(People(), (Rows{{"7", "4"}, {"8", "4"}}));
}

// A department name longer than DEPARTMENTS.NAME fails its line; an access-level name longer
// than ACC_LEVELS.ACL_NAME names no access level, as an unknown name does.
TEST_P(LookupFaultTest, NamesLongerThanTheirColumns) {
  const Status s = Import("1;A;" + std::string(101, 'n') + ";");
  EXPECT_EQ(s.code(), Status::Code::kFailed);
  EXPECT_NE(s.message(), "");
  EXPECT_EQ(probe().Count("USERS"), 0);
  EXPECT_EQ(probe().Count("DEPARTMENTS"), 0);
  const std::string level(65, 'L');
  const Status t = Import("2;B;;" + level);
  ASSERT_TRUE(t.ok()) << t.message();
  EXPECT_EQ(writer_->LastReport().unknownAccessLevel, level);
  EXPECT_EQ(People(), (Rows{{"2", kNull}}));
}

// MAX + 1 past 2147483647: the line fails with a reason and writes nothing, for a new person
// without an identifier of their own and for a new department alike.
TEST_P(LookupFaultTest, NoIdentifierPastTheTopOfTheRange) {
  struct Case {
    const char* setup;
    bool withId;
    const char* line;
  } cases[] = {
      {"INSERT INTO USERS (USER_ID, FAMILY) VALUES (2147483647, 'Top')", false, "New;;"},
      {"INSERT INTO DEPARTMENTS (DEPT_ID, NAME) VALUES (2147483647, 'Top')", true, "5;New;Dept;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup);
    probe().Exec("DELETE FROM USERS");
    probe().Exec("DELETE FROM DEPARTMENTS");
    probe().Exec(c.setup);
    if (c.withId)
      profile_.Id = 0, profile_.LastName = 1, profile_.Department = 2;
    else
      profile_.Id = -1, profile_.LastName = 0, profile_.Department = 1;
    const Status s = Import(c.line);
    EXPECT_EQ(s.code(), Status::Code::kFailed);
    EXPECT_NE(s.message(), "");
    EXPECT_EQ(probe().Count("USERS", "FAMILY = 'New'"), 0);
    EXPECT_EQ(probe().Count("USERS") + probe().Count("DEPARTMENTS"), 1);
  }
}

// Where the table cannot be read (here: it is missing), the look-up gives "none" and the report
// says which look-up was left out; the line is written.
TEST_P(LookupFaultTest, MissingLookUpTablesGiveNoneAndSaySo) {
  probe().Exec("DROP TABLE ACC_LEVELS");
  probe().Exec("DROP TABLE DEPARTMENTS");
  ASSERT_TRUE(Import("1;A;New;Level").ok());
  EXPECT_EQ(writer_->LastReport().lookupsLeftOut,
            db::RowReport::kAccessLevelUnreadable | db::RowReport::kDepartmentUnreadable);
  EXPECT_EQ(writer_->LastReport().unknownAccessLevel, "");
  ASSERT_TRUE(Import("2;B;;").ok());
  EXPECT_EQ(writer_->LastReport().lookupsLeftOut, 0u);
  EXPECT_EQ(People(), (Rows{{"1", kNull}, {"2", kNull}}));
}

// A user who may read DEPARTMENTS but not insert into it: a found department is used, a
// missing one is "none", told as not created.
TEST_P(LookupFaultTest, DepartmentThisUserMayNotCreate) {
  probe().Exec("INSERT INTO DEPARTMENTS (DEPT_ID, NAME) VALUES (4, 'Old')");
  probe().Exec("REVOKE INSERT ON DEPARTMENTS FROM APPL");
  db::Session appl;
  db::ConnectionSettings settings = Embedded(path_);
  settings.UserName = "APPL";
  settings.Password = ApplPassword(probe());
  ASSERT_TRUE(appl.ConnectDatabase(settings).ok());
  db::Writer writer(appl, profile_);
  if (GetParam()) {
    db::WriterOptions o;
    o.statementPath = true;
    writer.SetOptions(o);
  }
  ASSERT_TRUE(row_.ParseLine("1;A;Old;").ok());
  ASSERT_TRUE(writer.ImportRow(row_).ok());
  EXPECT_EQ(writer.LastReport().lookupsLeftOut, 0u);
  ASSERT_TRUE(row_.ParseLine("2;B;New;").ok());
  const Status s = writer.ImportRow(row_);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(writer.LastReport().lookupsLeftOut, db::RowReport::kDepartmentNotCreated);
  appl.DisconnectDatabase();
  EXPECT_EQ(People(), (Rows{{"1", "4"}, {"2", kNull}}));
}

INSTANTIATE_TEST_SUITE_P(Paths, LookupFaultTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Statements" : "Procedure"; });

}  // namespace
}  // namespace lomaxit::test
