// Card assignment: every way a card can end up, the special codes, failing card statements
// and a card row locked by another connection.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "db/access.h"
#include "db/statement_path.h"
#include "db/writer.h"
#include "import/run.h"
#include "import/stream.h"
#include "tests/db/db_test_support.h"
#include "tests/support/testdb.h"

namespace lomaxit::test {
namespace {

using Rows = std::vector<std::vector<std::string>>;

constexpr int32_t kA = 1;  // another person
constexpr int32_t kB = 2;  // the person of the row

class CardTest : public WriterTest {
 protected:
  void SetUp() override {
    WriterTest::SetUp();
    probe().Exec("INSERT INTO USERS (USER_ID, FAMILY, NAME, FNAME) VALUES (1, 'A', ' ', ' ')");
    probe().Exec("INSERT INTO USERS (USER_ID, FAMILY, NAME, FNAME) VALUES (2, 'B', ' ', ' ')");
    profile_.Id = 0;
    profile_.LastName = 1;
    profile_.Card = 2;
  }
  Rows Cards() {
    return probe().Rows(
        "SELECT CARD_NUM, CARD_TYPE, DB_SEG, USER_ID, STATUS FROM CARDS ORDER BY CARD_NUM");
  }
  // A holder of 0 stores NULL: a card row without a holder.
  void AddCard(int32_t num, int32_t holder, int32_t status) {
    probe().Exec(
        "INSERT INTO CARDS (CARD_NUM, CARD_TYPE, DB_SEG, USER_ID, STATUS, ISSUED_AT) "
        "VALUES (" +
        std::to_string(num) + ", 5, 7, " + (holder == 0 ? "NULL" : std::to_string(holder)) + ", " +
        std::to_string(status) + ", '2001-01-01 00:00:00')");
  }
};

TEST_F(CardTest, HowACardEndsUp) {
  struct Card {
    int32_t num, holder, status;
  };
  using Change = db::RowReport::CardChange;
  struct Case {
    std::string name;
    std::vector<Card> before;
    Rows after;
    int32_t movedFrom;
    int keptIssue;  // cards whose row survived (issue date of 2001 kept)
    // What the report says of the card's row when comparing (the dry run's plan); without
    // comparing, a replaced row reads as a new one.
    Change change;
  };
  const Case cases[] = {
      {"no row with the code", {}, {{"100", "0", "1", "2", "1"}}, 0, 0, Change::kNew},
      {"held by another person with STATUS 1",
       {{100, kA, 1}, {200, kA, 1}},
       {{"100", "5", "7", "2", "1"}, {"200", "5", "7", "1", "1"}},
       kA,
       2,
       Change::kMoved},
      {"held by another person with another STATUS",
       {{100, kA, 3}},
       {{"100", "5", "7", "2", "1"}},
       kA,
       1,
       Change::kMoved},
      {"held by the person with STATUS 1: deleted and inserted anew",
       {{100, kB, 1}},
       {{"100", "0", "1", "2", "1"}},
       0,
       0,
       Change::kReplaced},
      {"held by the person with another STATUS",
       {{100, kB, 2}},
       {{"100", "5", "7", "2", "1"}},
       0,
       1,
       Change::kReactivated},
      {"a row without a holder: kept and made the person's",
       {{100, 0, 0}},
       {{"100", "5", "7", "2", "1"}},
       0,
       1,
       Change::kTakenOver},
      {"the person's other cards with STATUS 1 are deleted",
       {{300, kB, 1}, {301, kB, 1}},
       {{"100", "0", "1", "2", "1"}},
       0,
       0,
       Change::kNew},
      {"the person's other cards with another STATUS stay",
       {{300, kB, 0}, {301, kB, 2}},
       {{"100", "0", "1", "2", "1"}, {"300", "5", "7", "2", "0"}, {"301", "5", "7", "2", "2"}},
       0,
       2,
       Change::kNew},
  };
  for (const bool compare : {false, true}) {
    db::WriterOptions options;
    options.compare = compare;
    writer_->SetOptions(options);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (compare ? " (comparing)" : ""));
      probe().Exec("DELETE FROM CARDS");
      for (const Card& card : c.before) AddCard(card.num, card.holder, card.status);
      ASSERT_TRUE(Import("2;B;100").ok());
      EXPECT_EQ(Cards(), c.after);
      EXPECT_EQ(probe().Count("CARDS", "ISSUED_AT = '2001-01-01 00:00:00'"), c.keptIssue);
      const db::RowReport& r = writer_->LastReport();
      EXPECT_TRUE(r.cardAssigned);
      EXPECT_EQ(r.cardCode, 100);
      EXPECT_EQ(r.cardMovedFrom, c.movedFrom);
      EXPECT_EQ(r.cardChange, !compare && c.change == Change::kReplaced ? Change::kNew : c.change);
    }
  }
}

// USER_ID 0 is a person like any other: a card row without a holder (NULL) is not theirs, and
// their card moves to another person as anyone's does; with and without comparing.
TEST_F(CardTest, ACardOfUserIdZeroIsTheirsAndAnUnheldCardIsNobodys) {
  using Change = db::RowReport::CardChange;
  probe().Exec("INSERT INTO USERS (USER_ID, FAMILY, NAME, FNAME) VALUES (0, 'Zero', ' ', ' ')");
  for (const bool compare : {false, true}) {
    SCOPED_TRACE(compare ? "comparing" : "writing");
    db::WriterOptions options;
    options.compare = compare;
    writer_->SetOptions(options);
    probe().Exec("DELETE FROM CARDS");
    AddCard(100, 0, 1);  // no holder
    ASSERT_TRUE(Import("0;Zero;100").ok());
    EXPECT_EQ(writer_->LastReport().cardChange, Change::kTakenOver);
    EXPECT_EQ(Cards(), (Rows{{"100", "5", "7", "0", "1"}}));
    ASSERT_TRUE(Import("2;B;100").ok());
    EXPECT_EQ(writer_->LastReport().cardChange, Change::kMoved);
    EXPECT_EQ(writer_->LastReport().cardMovedFrom, 0);  // from USER_ID 0
    EXPECT_EQ(Cards(), (Rows{{"100", "5", "7", "2", "1"}}));
  }
}

TEST_F(CardTest, EmptyCardFieldReleasesTheCardsWithStatusOne) {
  UseStatementPath();  // counts the statements that ran
  AddCard(300, kB, 1);
  AddCard(301, kB, 2);
  AddCard(400, kA, 1);
  ASSERT_TRUE(Import("2;B;").ok());
  EXPECT_EQ(Cards(), (Rows{{"301", "5", "7", "2", "2"}, {"400", "5", "7", "1", "1"}}));
  EXPECT_FALSE(writer_->LastReport().cardAssigned);
  // Read whole under a lock, then deleted one by one: the journal knows each row it takes.
  EXPECT_EQ(statements().back(), "DELETE FROM CARDS WHERE CARD_NUM = ?");
  EXPECT_EQ(StatementsOn("CARDS"), 2);
  ASSERT_EQ(writer_->LastReport().journal.released.size(), 1u);
  EXPECT_EQ(writer_->LastReport().journal.released[0].number, 300);
  EXPECT_EQ(writer_->LastReport().journal.released[0].type, std::optional<int32_t>(5));
  EXPECT_EQ(writer_->LastReport().journal.released[0].segment, std::optional<int32_t>(7));
}

// A card row the row deletes (here the person's own card of STATUS 1, deleted and inserted
// anew) is handed to the journal with every stored column, those the import never writes among
// them, as text; a computed column is the server's and is left out. The same from the
// procedure and from the statements.
TEST_F(CardTest, AReleasedCardIsJournaledWithEveryStoredColumn) {
  probe().Exec(
      "ALTER TABLE CARDS ADD FLAGS INTEGER DEFAULT 0, ADD PIN CHAR(3) CHARACTER SET OCTETS, "
      "ADD NOTE VARCHAR(20), ADD TWICE COMPUTED BY (FLAGS * 2)");
  using Column = std::tuple<std::string, std::string, std::optional<std::string>>;
  const std::vector<Column> expected = {
      {"CARD_NUM", "INTEGER", "300"},
      {"CARD_TYPE", "INTEGER", "5"},
      {"DB_SEG", "INTEGER", "7"},
      {"USER_ID", "INTEGER", "2"},
      {"STATUS", "INTEGER", "1"},
      {"ISSUED_AT", "TIMESTAMP", "2001-01-01 00:00:00.0000"},
      {"FLAGS", "INTEGER", "7"},
      {"PIN", "CHAR(3) CHARACTER SET OCTETS", std::string("\0:\xFF", 3)},
      {"NOTE", "VARCHAR(20) CHARACTER SET WIN1251", std::nullopt},
  };
  for (const bool statements : {false, true}) {
    SCOPED_TRACE(statements ? "statements" : "procedure");
    if (statements) UseStatementPath();
    probe().Exec("DELETE FROM CARDS");
    AddCard(300, kB, 1);
    probe().Exec("UPDATE CARDS SET FLAGS = 7, PIN = x'003AFF'");
    ASSERT_TRUE(Import("2;B;300").ok());
    EXPECT_EQ(StatementsOn("WITH LOCK"), statements ? 1 : 0);  // the path it says it took
    // Deleted and inserted anew: the columns the import does not write took their defaults.
    EXPECT_EQ(probe().Value("SELECT FLAGS FROM CARDS WHERE CARD_NUM = 300"), "0");
    const db::RowChanges& j = writer_->LastReport().journal;
    ASSERT_EQ(j.released.size(), 1u);
    EXPECT_EQ(j.released[0].number, 300);
    std::vector<Column> got;
    for (const db::StoredValue& v : j.released[0].columns)
      got.emplace_back(v.column, v.type, v.value);
    EXPECT_EQ(got, expected);
  }
}

TEST_F(CardTest, NoCardColumnRunsNoStatementOnCards) {
  UseStatementPath();  // counts the statements that ran
  AddCard(300, kB, 1);
  profile_.Card = -1;
  ASSERT_TRUE(Import("2;B;100").ok());
  ASSERT_TRUE(Import("9;New;100").ok());
  EXPECT_EQ(StatementsOn("CARDS"), 0);
  EXPECT_EQ(Cards(), (Rows{{"300", "5", "7", "2", "1"}}));
}

TEST_F(CardTest, CodeMinusOneRunsNothing) {
  AddCard(300, kB, 1);
  db::RunFacts facts;
  db::StatementPath path(session_, profile_, facts);
  db::RowReport report;
  session_.tranWrite().StartTransaction();
  ClearStatements();
  path.StoreCard(kB, -1, report);
  EXPECT_TRUE(statements().empty());
  session_.tranWrite().Commit();
  EXPECT_EQ(Cards(), (Rows{{"300", "5", "7", "2", "1"}}));
}

TEST_F(CardTest, NegativeCodeIsStoredAndFoundAsItIs) {
  // 40000 * 65536 + 5 does not fit in a signed 32-bit integer: it is stored negative.
  ASSERT_TRUE(Import("2;B;40000,5").ok());
  EXPECT_EQ(writer_->LastReport().cardCode, -1673527291);
  EXPECT_EQ(Cards(), (Rows{{"-1673527291", "0", "1", "2", "1"}}));
  ASSERT_TRUE(Import("1;A;40000/5").ok());
  EXPECT_EQ(writer_->LastReport().cardMovedFrom, kB);
  EXPECT_EQ(Cards(), (Rows{{"-1673527291", "0", "1", "1", "1"}}));
}

TEST_F(CardTest, TheLaterRowOfTwoGetsTheCard) {
  ASSERT_TRUE(Import("2;B;12,345").ok());
  ASSERT_TRUE(Import("1;A;12,345").ok());
  EXPECT_EQ(Cards(), (Rows{{"786777", "0", "1", "1", "1"}}));
  // The same person again with the same card: deleted and inserted anew, still one row.
  ASSERT_TRUE(Import("1;A;12,345").ok());
  EXPECT_EQ(Cards(), (Rows{{"786777", "0", "1", "1", "1"}}));
  EXPECT_EQ(writer_->LastReport().cardMovedFrom, 0);
}

// Counts rows through the run loop, as the window and the command line do.
struct CountingObserver : RunObserver {
  std::vector<Status> results;
  void LineDone(int64_t, const std::string&, const Status& result) override {
    results.push_back(result);
  }
};

TEST_F(CardTest, FailingCardStatementLeavesNothingAndCountsOneError) {
  // A rule of this test database only: card 666 cannot be stored.
  probe().Exec("ALTER TABLE CARDS ADD CONSTRAINT NO_CARD_666 CHECK (CARD_NUM <> 666)");
  profile_.Department = 2;
  profile_.Phone = 3;
  profile_.Card = 4;
  AddCard(300, kB, 1);
  MemoryStream stream(
      "7;New person;New department;555;666\r\n"  // insert, then card fails
      "2;B;Other department;556;666\r\n");       // update, then card fails
  Cp1251Source reader(&stream);
  ImportRun run;
  CountingObserver observer;
  EXPECT_TRUE(run.Run(reader, false, row_, *writer_, observer).ok());
  EXPECT_EQ(run.Records, 2);
  EXPECT_EQ(run.ErrorCount, 2);
  ASSERT_EQ(observer.results.size(), 2u);
  for (const Status& s : observer.results)
    EXPECT_NE(s.message().find("NO_CARD_666"), std::string::npos) << s.message();

  EXPECT_EQ(probe().Count("USERS", "USER_ID = 7"), 0);
  EXPECT_EQ(probe().Rows("SELECT FAMILY, PHONE, DEPT_ID FROM USERS WHERE USER_ID = 2"),
            (Rows{{"B", kNull, kNull}}));
  EXPECT_EQ(probe().Count("DEPARTMENTS"), 0);
  EXPECT_EQ(Cards(), (Rows{{"300", "5", "7", "2", "1"}}));  // the release was undone too
}

TEST_F(CardTest, CardLockedByAnotherConnectionFailsTheRowAtOnce) {
  AddCard(100, kA, 1);
  // A second client holds the card row with an uncommitted change.
  db::Database other;
  other.Connect(Embedded(path_));
  db::Transaction otherTran(other);
  db::Query otherQuery(other, otherTran);
  otherTran.StartTransaction();
  otherQuery.SetSQL("UPDATE CARDS SET STATUS = 4 WHERE CARD_NUM = 100");
  otherQuery.ExecSQL();

  profile_.Phone = 3;
  auto start = std::chrono::steady_clock::now();
  Status st = Import("2;B;100;new phone");
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_FALSE(st.ok());
  EXPECT_LT(seconds, 10.0);  // a waiting lock would wait until the holder ends
  EXPECT_NE(st.message().find("conflict"), std::string::npos) << st.message();
  EXPECT_EQ(probe().Value("SELECT PHONE FROM USERS WHERE USER_ID = 2"), kNull);
  EXPECT_FALSE(session_.tranWrite().InTransaction());

  otherTran.Rollback();
  ASSERT_TRUE(Import("2;B;100;new phone").ok());
  EXPECT_EQ(Cards(), (Rows{{"100", "5", "7", "2", "1"}}));
  EXPECT_EQ(probe().Value("SELECT PHONE FROM USERS WHERE USER_ID = 2"), "new phone");
}

}  // namespace
}  // namespace lomaxit::test
