// A small file imported end to end: line reader, splitter, run loop and writer on a real
// database, with the final state of every table checked.
#include <gtest/gtest.h>

#include "db/access.h"
#include "db/writer.h"
#include "import/line_reader.h"
#include "import/run.h"
#include "import/stream.h"
#include "tests/db/db_test_support.h"
#include "tests/support/testdb.h"

namespace lomaxit::test {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Keeps what the run reports, so that the test can compare the skipped header and each line's
// number and outcome afterwards.
struct Recorder : RunObserver {
  std::vector<std::pair<int64_t, bool>> lines;
  std::string skipped;
  void FirstLineSkipped(const std::string& line) override { skipped = line; }
  void LineDone(int64_t lineNo, const std::string&, const Status& result) override {
    lines.emplace_back(lineNo, result.ok());
  }
};

class ImportFileTest : public WriterTest {};

TEST_F(ImportFileTest, SmallFileEndToEnd) {
  // Field positions count from 0 in the order of the header line below.
  profile_.Id = 0, profile_.LastName = 1, profile_.FirstName = 2, profile_.MiddleName = 3,
  profile_.BirthDay = 4, profile_.Department = 5, profile_.Card = 6, profile_.Acl = 7;
  // The offset is added to the Id in the file: 1 becomes USER_ID 101 and 4 becomes 104.
  profile_.UserIdOffset = 100;
  const std::string kadry = Cp1251("Отдел кадров"), sklad = Cp1251("Склад");
  // Id 2a is rejected before the database is involved, while 31 February fails in the writer and
  // has to be rolled back. Card 12,345 is stored as 12 * 65536 + 345 = 786777. The empty line ends
  // the import, so After must not reach USERS.
  const std::string file =
      Cp1251("Код;Фамилия;Имя;Отчество;Рождение;Отдел;Карта;Доступ") + "\r\n" +  // skipped
      "1;" + Cp1251("Иванов;Иван;Иванович") + ";15.03.1980;" + kadry + ";12,345;" + Cp1251("Офис") +
      "\r\n" +                                                                      // insert
      "2a;Bad;Id;;;;;\r\n" +                                                        // rejected
      "3;Broken;Date;;31.02.1980;" + sklad + ";5;\r\n" +                            // fails
      "4;" + Cp1251("Петров;Пётр") + ";;;" + kadry + ";7;\r\n" +                    // insert
      "1;" + Cp1251("Иванов;Иван;Иванович") + ";16.03.1980;" + sklad + ";7;\r\n" +  // update
      "\r\n" +                                                                      // the end
      "5;After;The;End;;;;\r\n";
  const std::string path = TempDir() + "/people-" + std::to_string(getpid()) + ".txt";
  WriteFile(path, file);

  std::unique_ptr<FileStream> stream;
  ASSERT_TRUE(FileStream::Open(path, &stream).ok());
  Cp1251Source reader(stream.get());
  ImportRun run;
  Recorder recorder;
  // Run returns OK although two lines fail; they are counted in ErrorCount instead.
  EXPECT_TRUE(run.Run(reader, true, row_, *writer_, recorder).ok());

  EXPECT_EQ(recorder.skipped, Cp1251("Код;Фамилия;Имя;Отчество;Рождение;Отдел;Карта;Доступ"));
  EXPECT_EQ(run.Records, 5);
  EXPECT_EQ(run.ErrorCount, 2);
  // The numbers are those of the file: the header took 1, so the first record is 2.
  EXPECT_EQ(recorder.lines, (std::vector<std::pair<int64_t, bool>>{
                                {2, true}, {3, false}, {4, false}, {5, true}, {6, true}}));
  // The probe reads through another connection, so the rows must be committed before the checks
  // below.
  EXPECT_FALSE(session_.tranWrite().InTransaction());

  EXPECT_EQ(
      probe().Rows("SELECT USER_ID, FAMILY, NAME, FNAME, BIRTHDAY, DEPT_ID, ACC_LVL "
                   "FROM USERS ORDER BY USER_ID"),
      (Rows{{"101", Cp1251("Иванов"), Cp1251("Иван"), Cp1251("Иванович"), "1980-03-16", "2", kNull},
            {"104", Cp1251("Петров"), Cp1251("Пётр"), " ", kNull, "1", kNull}}));
  // The failed row's department was rolled back and created again by the update.
  EXPECT_EQ(probe().Rows("SELECT DEPT_ID, PARENT_ID, NAME FROM DEPARTMENTS ORDER BY DEPT_ID"),
            (Rows{{"1", kNull, kadry}, {"2", kNull, sklad}}));
  // The update released 786777 and took card 7 from person 104.
  EXPECT_EQ(probe().Rows("SELECT CARD_NUM, CARD_TYPE, DB_SEG, USER_ID, STATUS FROM CARDS"),
            (Rows{{"7", "0", "1", "101", "1"}}));
}

TEST_F(ImportFileTest, SavepointScopeImportsTheSameAndCommitsOnce) {
  // With no Id field the people are numbered on import: A gets 1 and C gets 2, because the failed
  // B leaves no gap.
  profile_.LastName = 0, profile_.Department = 1, profile_.BirthDay = 2;
  writer_->SetRowScope(db::RowScope::kSavepoint);
  MemoryStream stream("A;D1;\r\nB;D2;99.99.1999\r\nC;D2;\r\n");
  Cp1251Source reader(&stream);
  ImportRun run;
  RunObserver observer;
  EXPECT_TRUE(run.Run(reader, false, row_, *writer_, observer).ok());
  EXPECT_EQ(run.Records, 3);
  EXPECT_EQ(run.ErrorCount, 1);
  // In savepoint scope the run leaves its transaction open for the caller to commit. ASSERT stops
  // the test here because the Commit below needs that transaction.
  ASSERT_TRUE(session_.tranWrite().InTransaction());
  // Uncommitted rows are invisible to the probe, so 0 shows that no row was committed on its own.
  EXPECT_EQ(probe().Count("USERS"), 0);
  session_.tranWrite().Commit();
  EXPECT_EQ(probe().Rows("SELECT USER_ID, FAMILY, DEPT_ID FROM USERS ORDER BY USER_ID"),
            (Rows{{"1", "A", "1"}, {"2", "C", "2"}}));
}

}  // namespace
}  // namespace lomaxit::test
