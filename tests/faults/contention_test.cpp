// Rows against other clients of the same database (a held lock, a second import creating the
// same departments) and against a database that cannot be written.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <span>
#include <thread>
#include <vector>

#include "db/access.h"
#include "db/session.h"
#include "db/writer.h"
#include "import/line_reader.h"
#include "import/run.h"
#include "import/stream.h"
#include "tests/db/db_test_support.h"
#include "tests/support/testdb.h"

namespace lomaxit::test {
namespace {

using Clock = std::chrono::steady_clock;

std::string Shell(const std::string& command, int* status) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = ::pclose(p);
  return out;
}

struct LockCase {
  const char* name;
  const char* lockSql;  // run by the other client, left uncommitted
  const char* line;     // the line that meets the lock
};

class LockTest : public WriterTest, public ::testing::WithParamInterface<LockCase> {
 protected:
  // Stores the held person (1) with the card 1001; then the other client, a connection of its
  // own, takes the case's lock in a transaction it leaves open.
  void HoldTheLock() {
    profile_.Id = 0, profile_.LastName = 1, profile_.FirstName = 2, profile_.Card = 3;
    probe().Exec(
        "INSERT INTO USERS (USER_ID, FAMILY, NAME, FNAME, \"GROUP\") "
        "VALUES (1, 'Held', 'One', '', 1)");
    probe().Exec(
        "INSERT INTO CARDS (CARD_NUM, CARD_TYPE, DB_SEG, USER_ID, STATUS) "
        "VALUES (1001, 0, 1, 1, 1)");
    other_.Connect(Embedded(path_));
    held_.StartTransaction();
    lock_.SetSQL(GetParam().lockSql);
    lock_.ExecSQL();
  }
  void TearDown() override {
    if (held_.InTransaction()) held_.Rollback();
    if (other_.Connected()) other_.Disconnect();
    WriterTest::TearDown();
  }

  db::Database other_;
  db::Transaction held_{other_};
  db::Query lock_{other_, held_};
};

TEST_P(LockTest, TheRowFailsAtOnceAndTheRunGoesOn) {
  const LockCase& c = GetParam();
  HoldTheLock();

  const std::string text = std::string(c.line) + "\r\n5;Free;Five;1005\r\n";
  MemoryStream stream(text);
  Cp1251Source reader(&stream);
  ImportRun run;
  struct : RunObserver {
    std::vector<Status> results;
    void LineDone(int64_t, const std::string&, const Status& s) override { results.push_back(s); }
  } observer;
  const auto start = Clock::now();
  EXPECT_TRUE(run.Run(reader, false, row_, *writer_, observer).ok());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));  // no wait for the lock
  EXPECT_EQ(run.Records, 2);
  EXPECT_EQ(run.ErrorCount, 1);
  ASSERT_EQ(observer.results.size(), 2u);
  EXPECT_FALSE(observer.results[0].ok());
  EXPECT_NE(observer.results[0].message().find("conflict"), std::string::npos)
      << observer.results[0].message();
  EXPECT_TRUE(observer.results[1].ok()) << observer.results[1].message();
  EXPECT_TRUE(session_.Connected());
  held_.Rollback();

  // The held person and card are as they were; the free line went in.
  EXPECT_EQ(probe().Rows("SELECT CARD_NUM, USER_ID FROM CARDS ORDER BY CARD_NUM"),
            (std::vector<std::vector<std::string>>{{"1001", "1"}, {"1005", "5"}}));
  EXPECT_EQ(probe().Value("SELECT FAMILY FROM USERS WHERE USER_ID = 1"), "Held");
}

// The same lock met inside a batch call of many rows: only the row that meets it fails, with
// the server's words, at once; the rows before and after it in the same call are stored, and
// the outcomes keep the order of the lines.
TEST_P(LockTest, InABatchCallOnlyTheLockedRowFails) {
  const LockCase& c = GetParam();
  HoldTheLock();

  constexpr size_t kRows = 12, kLocked = 5;
  std::vector<Row> rows;
  rows.reserve(kRows);
  for (size_t i = 0; i < kRows; ++i) {
    const std::string n = std::to_string(100 + i);
    rows.emplace_back(profile_);
    ASSERT_TRUE(rows.back().ParseLine(i == kLocked ? c.line : n + ";Free;F" + n + ";" + n).ok());
  }
  std::vector<const Row*> pending;
  for (const Row& r : rows) pending.push_back(&r);
  writer_->SetRowScope(db::RowScope::kSavepoint);
  std::vector<Status> got;
  size_t calls = 0;
  const auto start = Clock::now();
  while (got.size() < kRows) {
    ++calls;
    const auto outcomes =
        writer_->ImportRows(std::span<const Row* const>(pending).subspan(got.size()));
    ASSERT_FALSE(outcomes.empty());
    for (const auto& o : outcomes) got.push_back(o.status);
  }
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));  // no wait for the lock
  EXPECT_LT(calls, kRows / 2);                                // rows did share calls
  for (size_t i = 0; i < kRows; ++i) {
    if (i == kLocked) {
      EXPECT_FALSE(got[i].ok());
      EXPECT_NE(got[i].message().find("conflict"), std::string::npos) << got[i].message();
      EXPECT_EQ(got[i].message().find("At block"), std::string::npos) << got[i].message();
    } else {
      EXPECT_TRUE(got[i].ok()) << "row " << i << ": " << got[i].message();
    }
  }
  ASSERT_TRUE(session_.Connected());
  session_.tranWrite().Commit();
  held_.Rollback();

  EXPECT_EQ(probe().Value("SELECT FAMILY FROM USERS WHERE USER_ID = 1"), "Held");
  EXPECT_EQ(probe().Value("SELECT USER_ID FROM CARDS WHERE CARD_NUM = 1001"), "1");
  EXPECT_EQ(probe().Count("USERS", "FAMILY = 'Free'"), static_cast<int>(kRows - 1));
  EXPECT_EQ(probe().Count("CARDS", "CARD_NUM >= 100 AND CARD_NUM < 200 AND USER_ID = CARD_NUM"),
            static_cast<int>(kRows - 1));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LockTest,
    ::testing::Values(
        // The person's own card is released first: the lock on it stops the row.
        LockCase{"CardOfThePerson", "UPDATE CARDS SET STATUS = 1 WHERE CARD_NUM = 1001",
                 "1;Held;One;1007"},
        // Another person takes the held card.
        LockCase{"CardMovedToAnother", "UPDATE CARDS SET STATUS = 1 WHERE CARD_NUM = 1001",
                 "3;Taker;Three;1001"},
        // The person's row itself.
        LockCase{"PersonRow", "UPDATE USERS SET NAME = NAME WHERE USER_ID = 1", "1;Held;One;1001"}),
    [](const auto& info) { return std::string(info.param.name); });

// A second import, one more session on the same database.
struct SecondImport {
  explicit SecondImport(const std::string& path, TImportProfile& profile)
      : writer(session, profile), row(profile) {
    EXPECT_TRUE(session.ConnectDatabase(Embedded(path)).ok());
  }
  Status Import(const std::string& line) {
    EXPECT_TRUE(row.ParseLine(line).ok());
    return writer.ImportRow(row);
  }
  db::Session session;
  db::Writer writer;
  Row row;
};

// Every department named by a person is the one of its line, whose name the person also
// carries in FNAME.
void ExpectNoWrongDepartment(Probe& probe) {
  EXPECT_EQ(probe.Count("USERS u",
                        "u.DEPT_ID IS NOT NULL AND NOT EXISTS (SELECT 1 FROM "
                        "DEPARTMENTS d WHERE d.DEPT_ID = u.DEPT_ID AND d.NAME = u.FNAME)"),
            0);
}

class TwoImportsTest : public WriterTest {
 protected:
  void SetUp() override {
    WriterTest::SetUp();
    profile_.Id = 0, profile_.LastName = 1, profile_.MiddleName = 2, profile_.Department = 2;
  }
};

struct OverlapCase {
  const char* name;
  const char* first;   // written by the first import, left uncommitted
  const char* second;  // written by the second import meanwhile
  bool secondGetsDepartment;
};

class OverlapTest : public TwoImportsTest, public ::testing::WithParamInterface<OverlapCase> {};

// The first import's new department is not committed yet when the second one needs a new
// department too: the second one computes the same identifier, meets the first one's insert,
// and takes the next identifier: a department of its own name, never a wrong one, never none.
TEST_P(OverlapTest, NoWrongDepartment) {
  const OverlapCase& c = GetParam();
  writer_->SetRowScope(db::RowScope::kSavepoint);
  ASSERT_TRUE(Import(c.first).ok());
  SecondImport second(path_, profile_);
  const Status s = second.Import(c.second);
  EXPECT_TRUE(s.ok()) << s.message();
  session_.tranWrite().Commit();

  ExpectNoWrongDepartment(probe());
  EXPECT_EQ(probe().Value("SELECT DEPT_ID FROM USERS WHERE USER_ID = 1"), "1");
  EXPECT_EQ(probe().Value("SELECT DEPT_ID FROM USERS WHERE USER_ID = 2") != kNull,
            c.secondGetsDepartment);
  if (c.secondGetsDepartment) {
    EXPECT_EQ(probe().Value("SELECT DEPT_ID FROM USERS WHERE USER_ID = 2"), "2");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, OverlapTest,
    ::testing::Values(OverlapCase{"SameNewDepartment", "1;A;Alpha", "2;B;Alpha", true},
                      OverlapCase{"OtherNewDepartment", "1;A;Alpha", "2;B;Beta", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Two imports in two threads at once, each a transaction per row, over the same few new
// departments: rows that could not use a department safely have none, none has a wrong one,
// and every row is either stored or counted as failed. The same name may be stored twice:
// a department is looked up by name and created under MAX + 1 without a lock, so when the
// other import commits the name between this one's look-up and its insert, both keep a row
// of that name. Each row's DEPT_ID still names a department of the row's own name.
TEST_F(TwoImportsTest, ConcurrentRunsNeverStoreAWrongDepartment) {
  const char* departments[] = {"North", "South", "East", "West", "Centre"};
  auto file = [&](int first) {
    std::string text;
    for (int i = 0; i < 150; ++i)
      text += std::to_string(first + i) + ";P" + std::to_string(first + i) + ";" +
              departments[(i * 7 + first) % 5] + "\r\n";
    return text;
  };
  struct Result {
    int32_t records = 0, errors = 0;
    std::string error;
  } results[2];
  auto runOne = [&](int index, int first) {
    SecondImport import(path_, profile_);
    MemoryStream stream(file(first));
    Cp1251Source reader(&stream);
    ImportRun run;
    RunObserver observer;
    const Status ended = run.Run(reader, false, import.row, import.writer, observer);
    results[index].error = ended.message();
    results[index].records = run.Records;
    results[index].errors = run.ErrorCount;
  };
  std::thread a(runOne, 0, 1), b(runOne, 1, 1001);
  a.join();
  b.join();

  for (const Result& r : results) {
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.records, 150);
  }
  EXPECT_EQ(probe().Count("USERS"), 300 - results[0].errors - results[1].errors);
  ExpectNoWrongDepartment(probe());
  EXPECT_EQ(probe().Value("SELECT COUNT(DISTINCT NAME) FROM DEPARTMENTS"), "5");
}

// A database switched to read-only: every row fails and is counted, the run goes on to the
// end, and the file stays sound.
TEST(ReadOnlyDatabaseTest, RowsFailAndNothingIsDamaged) {
  const std::string path = NewDatabase("readonly");
  {
    db::Session writable;
    ASSERT_TRUE(writable.ConnectDatabase(Embedded(path)).ok());
    EXPECT_FALSE(writable.ReadOnly());
  }
  int status = 0;
  const std::string set =
      Shell("gfix -user SYSDBA -password x -mode read_only '" + path + "'", &status);
  ASSERT_EQ(status, 0) << set;

  TImportProfile profile;
  profile.Id = 0, profile.LastName = 1, profile.Department = 2, profile.Card = 3;
  db::Session session;
  // The connect itself succeeds; the session can tell.
  ASSERT_TRUE(session.ConnectDatabase(Embedded(path)).ok());
  EXPECT_TRUE(session.ReadOnly());
  session.PrepareDatabase();
  db::Writer writer(session, profile);
  Row row(profile);
  MemoryStream stream("1;A;D1;11\r\n2;B;D2;12\r\n3;C;D1;13\r\n");
  Cp1251Source reader(&stream);
  ImportRun run;
  RunObserver observer;
  EXPECT_TRUE(run.Run(reader, false, row, writer, observer).ok());
  EXPECT_EQ(run.Records, 3);
  EXPECT_EQ(run.ErrorCount, 3);
  session.DisconnectDatabase();

  const std::string check = Shell("gfix -user SYSDBA -password x -v -full '" + path + "'", &status);
  EXPECT_EQ(status, 0) << check;
  EXPECT_EQ(check, "");
  Probe probe(path);
  EXPECT_EQ(probe.Count("USERS"), 0);
  EXPECT_EQ(probe.Count("DEPARTMENTS"), 0);
}

}  // namespace
}  // namespace lomaxit::test
