// Writing rows: person lookup, insert and update with their values, cuts and NULL rules,
// departments and access levels, row scope and failures.
#include "db/writer.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "db/access.h"
#include "tests/db/db_test_support.h"
#include "tests/support/testdb.h"

namespace lomaxit::test {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// A line of the full profile below, one member per column.
struct Person {
  // The order of these members is the column order of the imported line, so it has to agree with
  // Line() and with the numbers in FullProfile(). A member left empty becomes an empty field, not
  // a missing one.
  std::string id, last, first, middle, code, docSer, docNumber, docPlace, phone, mobile, birthDay,
      zip, country, region, area, city, address, position, department, taMark, activate, deactivate,
      card, acl;

  // Joins the members in column order and puts a semicolon after each one, the last included, so
  // an empty member still holds its place. Nothing is quoted here: a value with a semicolon in it
  // would shift every column after it.
  std::string Line() const {
    // The position in this array is the column number that FullProfile() assigns: id is 0,
    // department 18, acl 23. Adding or moving an entry means changing both places, or values land
    // in the wrong columns without a compile error.
    const std::string* f[] = {&id,         &last,     &first,    &middle,     &code,     &docSer,
                              &docNumber,  &docPlace, &phone,    &mobile,     &birthDay, &zip,
                              &country,    &region,   &area,     &city,       &address,  &position,
                              &department, &taMark,   &activate, &deactivate, &card,     &acl};
    std::string line;
    for (const std::string* s : f) line += *s + ";";
    return line;
  }
};

// Fills in just the identifier and the last name; the other 22 fields stay empty and go through
// the import as empty columns. Tests then set the one field they are about.
Person Named(std::string id, std::string last) {
  Person p;
  p.id = std::move(id);
  p.last = std::move(last);
  return p;
}

// Maps each column of Person::Line() by its zero-based position. Settings that are not columns,
// such as GroupId, keep their defaults and are set by the test that needs them.
TImportProfile FullProfile() {
  TImportProfile p;
  p.Id = 0, p.LastName = 1, p.FirstName = 2, p.MiddleName = 3, p.Code = 4, p.DocSer = 5,
  p.DocNumber = 6, p.DocPlace = 7, p.Phone = 8, p.MobilePhone = 9, p.BirthDay = 10, p.Zip = 11,
  p.Country = 12, p.Region = 13, p.Area = 14, p.City = 15, p.Address = 16, p.Position = 17,
  p.Department = 18, p.TAMark = 19, p.Activate = 20, p.Deactivate = 21, p.Card = 22, p.Acl = 23;
  return p;
}

// The text ends in an open comparison, so the caller appends the identifier. The order of the
// selected columns is the order in which tests list their expected values. GROUP and POSITION are
// quoted because they are also SQL keywords.
const char* kUserColumns =
    "SELECT FAMILY, NAME, FNAME, \"GROUP\", PHONE, MOBIL_PHONE, PASP_SERIES, PASP_NUMBER, "
    "PASP_COMMENT, BIRTHDAY, COMMENT, ADDRESS, \"POSITION\", TA_MARK, ACTIVATE, DEACTIVATE, "
    "DEPT_ID, ACC_LVL FROM USERS WHERE USER_ID = ";

class WriterRowTest : public WriterTest {
 protected:
  // Reads through the probe rather than the writer's session, so it shows what has been committed.
  // An unknown identifier gives no rows, which differs from any expected row.
  Rows User(int32_t id) { return probe().Rows(kUserColumns + std::to_string(id)); }
  Rows UserIds() { return probe().Rows("SELECT USER_ID FROM USERS ORDER BY USER_ID"); }
  // Everything the import may have written, for "nothing stays" checks.
  std::string Snapshot() {
    // Flattens three queries into one string, with a bar after each value and a newline after each
    // row, so two states can be compared with a single equality.
    std::string s;
    // Each query is sorted by its key. Without that, the same data returned in another order would
    // look like a change.
    for (const char* sql : {"SELECT USER_ID, FAMILY, NAME, FNAME, PHONE, BIRTHDAY, DEPT_ID "
                            "FROM USERS ORDER BY USER_ID",
                            "SELECT * FROM DEPARTMENTS ORDER BY DEPT_ID",
                            "SELECT CARD_NUM, CARD_TYPE, DB_SEG, USER_ID, STATUS FROM CARDS "
                            "ORDER BY CARD_NUM"})
      for (const auto& row : probe().Rows(sql)) {
        for (const auto& v : row) s += v + "|";
        s += "\n";
      }
    return s;
  }
};

// One line with every column filled, followed through to USERS, DEPARTMENTS and the report.
// Identifier 17 is not in the table yet, so the row is an insert.
TEST_F(WriterRowTest, InsertAllColumns) {
  profile_ = FullProfile();
  // The group comes from the profile and not from the line; it is the "2" in the fourth place of
  // the expected row.
  profile_.GroupId = 2;
  Person p{"17",
           Cp1251("Петров"),
           Cp1251("Иван"),
           Cp1251("Сергеевич"),
           "C-17",
           "AB 12",
           "345678",
           Cp1251("ОВД Центр"),
           "+7 1",
           "+7 2",
           "15.03.1980",
           "101000",
           "RU",
           "Reg",
           "Area",
           "Moscow",
           "Tverskaya 1",
           "Engineer",
           Cp1251("Отдел кадров"),
           "TA1",
           "01.01.2020",
           "2030-12-31",
           "12,345",
           Cp1251("Офис")};
  ASSERT_TRUE(Import(p.Line()).ok());
  // Derived values to look for: the six address parts are joined with a comma and a space,
  // 15.03.1980 is stored as 1980-03-15, and the last two values are the identifiers of the new
  // department (1) and of the found access level (2).
  EXPECT_EQ(User(17), (Rows{{Cp1251("Петров"), Cp1251("Иван"), Cp1251("Сергеевич"), "2", "+7 1",
                             "+7 2", "AB 12", "345678", Cp1251("ОВД Центр"), "1980-03-15", "C-17",
                             "101000, RU, Reg, Area, Moscow, Tverskaya 1", "Engineer", "TA1",
                             "2020-01-01", "2030-12-31", "1", "2"}}));
  EXPECT_EQ(probe().Rows("SELECT DEPT_ID, PARENT_ID, NAME FROM DEPARTMENTS"),
            (Rows{{"1", kNull, Cp1251("Отдел кадров")}}));
  const db::RowReport& r = writer_->LastReport();
  EXPECT_TRUE(r.inserted);
  EXPECT_EQ(r.userId, 17);
  EXPECT_EQ(r.departmentsCreated, std::vector<std::string>{Cp1251("Отдел кадров")});
  EXPECT_TRUE(r.cardAssigned);
  // The two halves of "12,345" are combined as 12 * 65536 + 345 = 786432 + 345 = 786777.
  EXPECT_EQ(r.cardCode, 786777);
  // Zero means that the card was not taken from another person; compare the test where card 10
  // moves and this field is 2.
  EXPECT_EQ(r.cardMovedFrom, 0);
}

TEST_F(WriterRowTest, InsertUnderTheRowIdentifierPlusOffset) {
  UseStatementPath();  // counts the statements that ran
  struct Case {
    std::string id;
    int32_t offset, expected;
  };
  // A leading dollar sign marks a hexadecimal number, so $1F is 16 + 15 = 31. Negative identifiers
  // are kept as they are. The last case reaches the largest int32_t exactly: 2147483646 + 1 =
  // 2147483647.
  const Case cases[] = {
      {"7", 0, 7}, {"5", 1000, 1005}, {"$1F", 0, 31}, {"-3", 0, -3}, {"2147483646", 1, 2147483647}};
  // With 500 already present, an identifier taken from the highest one would be 501 in the first
  // case, so a result of 7 shows that the line's own number was used.
  probe().Exec("INSERT INTO USERS (USER_ID, FAMILY) VALUES (500, 'Highest')");
  profile_.Id = 0;
  profile_.LastName = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " + " + std::to_string(c.offset));
    profile_.UserIdOffset = c.offset;
    ASSERT_TRUE(Import(c.id + ";Name" + c.id).ok());
    EXPECT_EQ(writer_->LastReport().userId, c.expected);
    EXPECT_TRUE(writer_->LastReport().inserted);
    EXPECT_EQ(
        probe().Value("SELECT FAMILY FROM USERS WHERE USER_ID = " + std::to_string(c.expected)),
        "Name" + c.id);
    EXPECT_EQ(StatementsOn("MAX("), 0);  // the highest identifier is not read
  }
}

// No Id column is mapped, so the writer has to number new persons itself. In an empty table the
// first gets 1; after an outside insert of 41 the next gets 42.
TEST_F(WriterRowTest, InsertWithoutIdTakesHighestPlusOne) {
  UseStatementPath();  // counts the statements that ran
  profile_.LastName = 0;
  ASSERT_TRUE(Import("First").ok());
  ASSERT_TRUE(Import("Second").ok());
  EXPECT_EQ(UserIds(), (Rows{{"1"}, {"2"}}));
  probe().Exec("INSERT INTO USERS (USER_ID, FAMILY) VALUES (41, 'Other')");
  ASSERT_TRUE(Import("Third").ok());
  EXPECT_EQ(writer_->LastReport().userId, 42);
  // The count covers the statements of the last import, not of all three, so 1 means one reading
  // for this row.
  EXPECT_EQ(StatementsOn("SELECT MAX(USER_ID) AS MAX_ID FROM USERS"), 1);
}

// Guards against keeping the highest identifiers in memory between rows. Each step changes a table
// behind the writer's back, both upwards and downwards, and the next row must follow the table as
// it is now.
TEST_F(WriterRowTest, HighestIsReadAfreshWhateverOtherClientsDidMeanwhile) {
  profile_.LastName = 0;
  profile_.Department = 1;
  ASSERT_TRUE(Import("First;D1").ok());
  ASSERT_TRUE(Import("Second;D2").ok());  // 2 and 2: the last highest values are now known
  // The steps build on each other and can't be reordered. Users: 90 is added, so 91; both are
  // deleted, the highest is 2 again, so 3, then 4 and 5. Departments: 3, 4, then 3 again after the
  // deletion, and 71 after the outside 70.
  struct Step {
    const char* outside;  // what another client does before the next row
    const char* line;
    int32_t userId;
    const char* deptOfRow;
  } steps[] = {
      {"INSERT INTO USERS (USER_ID, FAMILY) VALUES (90, 'Other')", "Third;D3", 91, "3"},
      {"DELETE FROM USERS WHERE USER_ID >= 90", "Fourth;D4", 3, "4"},
      {"DELETE FROM DEPARTMENTS WHERE DEPT_ID >= 3", "Fifth;D5", 4, "3"},
      {"INSERT INTO DEPARTMENTS (DEPT_ID, NAME) VALUES (70, 'Other')", "Sixth;D6", 5, "71"},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.outside);
    probe().Exec(st.outside);
    ASSERT_TRUE(Import(st.line).ok());
    EXPECT_EQ(writer_->LastReport().userId, st.userId);
    // The department is read back through the person's DEPT_ID, which checks the new department's
    // number and the link to it at once.
    EXPECT_EQ(
        probe().Value("SELECT DEPT_ID FROM USERS WHERE USER_ID = " + std::to_string(st.userId)),
        st.deptOfRow);
  }
}

// An update replaces the whole set of imported columns, including those that the profile does not
// map. Old values are not kept for missing columns, so leaving a column out of a profile clears
// it.
TEST_F(WriterRowTest, UpdateOverwritesAllEighteenColumns) {
  probe().Exec("INSERT INTO DEPARTMENTS (DEPT_ID, NAME) VALUES (3, 'Old department')");
  // Every imported column starts with a non-empty value, so one that the update skipped would show
  // its old content below. PHOTO_FILE is there as the column that must survive.
  probe().Exec(
      "INSERT INTO USERS (USER_ID, FAMILY, NAME, FNAME, \"GROUP\", PHONE, MOBIL_PHONE, "
      "PASP_SERIES, PASP_NUMBER, PASP_COMMENT, BIRTHDAY, COMMENT, ADDRESS, \"POSITION\", TA_MARK, "
      "ACTIVATE, DEACTIVATE, DEPT_ID, ACC_LVL, PHOTO_FILE) VALUES (9, 'Old', 'Old', 'Old', 1, "
      "'1', '2', 'S', 'N', 'P', '1970-01-01', 'C', 'A', 'Pos', 'T', '2000-01-01', '2001-01-01', "
      "3, 4, 'photo.jpg')");
  profile_.Id = 0;
  profile_.LastName = 1;
  profile_.FirstName = 2;
  profile_.Card = 3;
  profile_.GroupId = 2;
  ASSERT_TRUE(Import("9;New;;").ok());
  EXPECT_FALSE(writer_->LastReport().inserted);
  // Three kinds of "nothing" appear here: missing name parts become a single space, other texts,
  // TA_MARK included, become an empty string, and dates, department and access level become NULL.
  // The group is 2 from the profile.
  EXPECT_EQ(User(9), (Rows{{"New", " ", " ", "2", "", "", "", "", "", kNull, "", "", "", "", kNull,
                            kNull, kNull, kNull}}));
  // Columns the import does not know keep their values.
  EXPECT_EQ(probe().Value("SELECT PHOTO_FILE FROM USERS WHERE USER_ID = 9"), "photo.jpg");
  EXPECT_EQ(probe().Count("USERS"), 1);
}

// The person is found by identifier, so the names in the line are new data and not a search key.
// The full name is split at its spaces into FAMILY, NAME and FNAME in that order.
TEST_F(WriterRowTest, UpdateTakesTheRowsNamesAndCreatesItsDepartment) {
  probe().Exec("INSERT INTO USERS (USER_ID, FAMILY, NAME, FNAME) VALUES (4, 'A', 'B', 'C')");
  profile_.Id = 0;
  profile_.FullName = 1;
  profile_.Department = 2;
  ASSERT_TRUE(Import("4;" + Cp1251("Сидоров Пётр Ильич") + ";" + Cp1251("Склад")).ok());
  EXPECT_EQ(probe().Rows("SELECT FAMILY, NAME, FNAME, DEPT_ID FROM USERS"),
            (Rows{{Cp1251("Сидоров"), Cp1251("Пётр"), Cp1251("Ильич"), "1"}}));
  EXPECT_EQ(probe().Value("SELECT NAME FROM DEPARTMENTS WHERE DEPT_ID = 1"), Cp1251("Склад"));
}

// Four columns are shortened instead of refused: PASP_SERIES and PASP_NUMBER to 8, POSITION to 128
// and TA_MARK to 16. Phone and comment texts are treated differently, as the next test shows.
TEST_F(WriterRowTest, TextsAreCutToTheirWidths) {
  struct Case {
    std::string docSer, docNumber, position, taMark;
    std::string storedSer, storedNumber, storedPosition, storedMark;
  };
  // 120 + 10 + 70 = 200 characters, with the Cyrillic word across the limit: the cut at 128 keeps
  // its first eight letters. In code page 1251 a letter is one byte, so substr counts characters
  // here.
  const std::string p200 = std::string(120, 'p') + Cp1251("ДолжностьЖ") + std::string(70, 'q');
  const std::string cyr20 = Cp1251("АБВГДЕЖЗИЙКЛМНОПРСТ");
  // The first case is over every limit, the second exactly at three of them and must come back
  // unchanged, and the third repeats the cut with Cyrillic text and leaves two columns empty.
  const Case cases[] = {
      {"1234567890", "ABCDEFGHI", p200, "ABCDEFGHIJKLMNOPQRST", "12345678", "ABCDEFGH",
       p200.substr(0, 128), "ABCDEFGHIJKLMNOP"},
      {"12345678", "1", std::string(128, 'x'), std::string(16, 't'), "12345678", "1",
       std::string(128, 'x'), std::string(16, 't')},
      {Cp1251("АБВГДЕЖЗИЙ"), "", "", cyr20, Cp1251("АБВГДЕЖЗ"), "", "", cyr20.substr(0, 16)},
  };
  profile_ = FullProfile();
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.docSer);
    Person p;
    // A fresh identifier for each case makes each one an insert, so no stored value can be left
    // over from the case before.
    p.id = std::to_string(++id);
    p.last = "Cut";
    p.docSer = c.docSer;
    p.docNumber = c.docNumber;
    p.position = c.position;
    p.taMark = c.taMark;
    ASSERT_TRUE(Import(p.Line()).ok());
    EXPECT_EQ(probe().Rows("SELECT PASP_SERIES, PASP_NUMBER, \"POSITION\", TA_MARK FROM USERS "
                           "WHERE USER_ID = " +
                           p.id),
              (Rows{{c.storedSer, c.storedNumber, c.storedPosition, c.storedMark}}));
  }
}

// Texts that are not cut must make the whole row fail, on both the insert and the update side. The
// department is created before the person is written, so the failure has to undo work already
// done.
TEST_F(WriterRowTest, TextLongerThanItsColumnFailsTheRowAndNothingStays) {
  profile_ = FullProfile();
  probe().Exec("INSERT INTO USERS (USER_ID, FAMILY, PHONE) VALUES (2, 'Kept', 'old phone')");
  struct Case {
    std::string name;
    Person person;
  };
  Person tooLongPhone = Named("1", "New");
  tooLongPhone.phone = std::string(33, '9');  // PHONE is 32 wide and not cut
  tooLongPhone.department = "Created for nothing";
  tooLongPhone.card = "77";
  // Identifier 2 exists, so this row takes the update branch. Its comment text of 256 characters
  // is the value that does not fit.
  Person tooLongUpdate = Named("2", "Kept");
  tooLongUpdate.code = std::string(256, 'c');
  tooLongUpdate.department = "Also for nothing";
  const Case cases[] = {{"insert", tooLongPhone}, {"update", tooLongUpdate}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, right before the import, so the comparison covers this one row.
    const std::string before = Snapshot();
    Status st = Import(c.person.Line());
    EXPECT_FALSE(st.ok());
    EXPECT_NE(st.message().find("truncation"), std::string::npos) << st.message();
    EXPECT_TRUE(st.HasServerCode(335544321)) << st.message();  // isc_arith_except
    EXPECT_EQ(Snapshot(), before);
    // The unchanged snapshot alone would not be enough: uncommitted work is invisible to the
    // probe, so the writer's own transaction has to be checked as well.
    EXPECT_FALSE(session_.tranWrite().InTransaction());
  }
}

// The date text is judged by the server. Accepted forms must give the same day in all three date
// columns; a refused form must fail the row from whichever of the three it stands in.
TEST_F(WriterRowTest, DateTextsAcceptedAndRefused) {
  profile_ = FullProfile();
  struct Case {
    std::string text, stored;
  };
  // With dots the day comes first: 03.04.1980 is 3 April, not 4 March. An empty text is not an
  // error and is stored as NULL.
  const Case accepted[] = {{"15.03.1980", "1980-03-15"}, {"15.3.1980", "1980-03-15"},
                           {"1980-03-15", "1980-03-15"}, {"15-MAR-1980", "1980-03-15"},
                           {"03.04.1980", "1980-04-03"}, {"", kNull}};
  int id = 0;
  for (const Case& c : accepted) {
    SCOPED_TRACE(c.text);
    Person p = Named(std::to_string(++id), "Dated");
    p.birthDay = p.activate = p.deactivate = c.text;
    ASSERT_TRUE(Import(p.Line()).ok());
    EXPECT_EQ(
        probe().Rows("SELECT BIRTHDAY, ACTIVATE, DEACTIVATE FROM USERS WHERE USER_ID = " + p.id),
        (Rows{{c.stored, c.stored, c.stored}}));
  }
  // One text has a valid form but names a day that does not exist. With slashes the server reads
  // the month first, so 15/03/1980 asks for month 15.
  for (const std::string text : {"31.02.1980", "15/03/1980", "19800315", "someday"}) {
    // Only one column is bad at a time; the other two stay empty and would be accepted. A failure
    // is therefore due to the column named in the trace.
    for (int column = 0; column < 3; ++column) {
      SCOPED_TRACE(text + " in date column " + std::to_string(column));
      Person p = Named("100", "Refused");
      // A department and a card give the failing row something to leave behind, so the snapshot
      // comparison has a real effect to check.
      p.department = "Dept of a failed row";
      p.card = "5";
      (column == 0 ? p.birthDay : column == 1 ? p.activate : p.deactivate) = text;
      const std::string before = Snapshot();
      Status st = Import(p.Line());
      EXPECT_FALSE(st.ok());
      EXPECT_NE(st.message().find("conversion error"), std::string::npos) << st.message();
      EXPECT_EQ(Snapshot(), before);
    }
  }
}

// Each text goes into four columns that are used in different ways: as lookup keys for the person
// and the department, and as plain stored values. Stored text must equal the input character for
// character.
TEST_F(WriterRowTest, ApostrophesAndSqlLookingTextAreStoredLiterally) {
  profile_.LastName = 0;
  profile_.FirstName = 1;
  profile_.Code = 2;
  profile_.Department = 3;
  const std::string texts[] = {"O'Brien", "'; DROP TABLE USERS; --",
                               "Robert'); DELETE FROM CARDS; --", "a\\b%_?:x", "x' OR '1'='1"};
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    // Quoted fields, so that the semicolons stay inside them.
    const std::string q = "\"" + t + "\"";
    // Wrapping in double quotes is enough because none of the texts contains one itself.
    const std::string line = q + ";" + q + ";" + q + ";" + q;
    ASSERT_TRUE(Import(line).ok());
    const std::string& expected = t;
    // The join reaches the department through DEPT_ID, so a wrong link would return another name
    // or no row.
    Rows stored = probe().Rows(
        "SELECT U.FAMILY, U.NAME, U.COMMENT, D.NAME FROM USERS U "
        "JOIN DEPARTMENTS D ON D.DEPT_ID = U.DEPT_ID WHERE U.USER_ID = " +
        std::to_string(writer_->LastReport().userId));
    EXPECT_EQ(stored, (Rows{{expected, expected, expected, expected}}));
    // A second import finds the person by these names.
    ASSERT_TRUE(Import(line).ok());
    EXPECT_FALSE(writer_->LastReport().inserted);
  }
  // Five texts, each imported twice, give five persons: the second import of each was an update.
  // It also shows that the table is still there.
  EXPECT_EQ(probe().Count("USERS"), 5);
}

// Without an Id column the three names are the key. The space that stands for a missing part must
// be used both when storing and when searching, otherwise the second import would insert the
// person again.
TEST_F(WriterRowTest, MatchByNameWithSingleSpaceForMissingParts) {
  struct Case {
    std::string name;
    TImportProfile profile;
    std::string line;
    Rows stored;
  };
  TImportProfile lastOnly;
  lastOnly.LastName = 0;
  TImportProfile twoWords;
  twoWords.FullName = 0;
  TImportProfile threeColumns;
  threeColumns.LastName = 0, threeColumns.FirstName = 1, threeColumns.MiddleName = 2;
  // Each case reaches the missing part in another way: unmapped columns, a full name with too few
  // words, and a mapped but empty column. For "Petrov Ivan" the second word is stored in both NAME
  // and FNAME.
  const Case cases[] = {
      {"last name only", lastOnly, "Ivanov", {{"Ivanov", " ", " "}}},
      {"full name of two words", twoWords, "Petrov Ivan", {{"Petrov", "Ivan", "Ivan"}}},
      {"empty middle column", threeColumns, "Sidorov;Petr;", {{"Sidorov", "Petr", " "}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    profile_ = c.profile;
    ASSERT_TRUE(Import(c.line).ok());
    // Stops here if the row was not an insert, since the identifier read next is what the second
    // import is compared with.
    ASSERT_TRUE(writer_->LastReport().inserted);
    const int32_t id = writer_->LastReport().userId;
    EXPECT_EQ(
        probe().Rows("SELECT FAMILY, NAME, FNAME FROM USERS WHERE USER_ID = " + std::to_string(id)),
        c.stored);
    ASSERT_TRUE(Import(c.line).ok());
    EXPECT_FALSE(writer_->LastReport().inserted);
    EXPECT_EQ(writer_->LastReport().userId, id);
  }
  EXPECT_EQ(probe().Count("USERS"), 3);
}

// When the names fit two persons, the row still goes to a single one. The test accepts either, and
// then requires the phone and the card to be on that same person and the other to be untouched.
TEST_F(WriterRowTest, TwoPersonsWithTheSameNamesOnlyOneIsUpdated) {
  probe().Exec(
      "INSERT INTO USERS (USER_ID, FAMILY, NAME, FNAME, PHONE) "
      "VALUES (10, 'Twin', 'A', 'B', 'ten')");
  probe().Exec(
      "INSERT INTO USERS (USER_ID, FAMILY, NAME, FNAME, PHONE) "
      "VALUES (11, 'Twin', 'A', 'B', 'eleven')");
  profile_.LastName = 0, profile_.FirstName = 1, profile_.MiddleName = 2, profile_.Phone = 3;
  profile_.Card = 4;
  ASSERT_TRUE(Import("Twin;A;B;new;99").ok());
  const int32_t updated = writer_->LastReport().userId;
  ASSERT_TRUE(updated == 10 || updated == 11) << updated;
  // The two identifiers add up to 21, so for 10 the other one is 21 - 10 = 11.
  const int32_t other = updated == 10 ? 21 - updated : 10;
  EXPECT_EQ(probe().Value("SELECT PHONE FROM USERS WHERE USER_ID = " + std::to_string(updated)),
            "new");
  EXPECT_EQ(probe().Value("SELECT PHONE FROM USERS WHERE USER_ID = " + std::to_string(other)),
            other == 10 ? "ten" : "eleven");
  EXPECT_EQ(probe().Rows("SELECT CARD_NUM, USER_ID FROM CARDS"),
            (Rows{{"99", std::to_string(updated)}}));
  EXPECT_EQ(probe().Count("USERS"), 2);
}

// Follows the department numbers over several rows: 1 for the first, 2 for Storage although an
// earlier attempt had failed, and 8 after an outside insert of 7.
TEST_F(WriterRowTest, DepartmentsCreatedFoundAndRecreatedAfterAFailedRow) {
  profile_.Id = 0, profile_.LastName = 1, profile_.Department = 2, profile_.BirthDay = 3;
  const std::string sales = Cp1251("Продажи");
  // Empty table: MAX+1 is 1.
  ASSERT_TRUE(Import("1;A;" + sales + ";").ok());
  EXPECT_EQ(writer_->LastReport().departmentsCreated, std::vector<std::string>{sales});
  // Found the second time: no MAX, no insert.
  ASSERT_TRUE(Import("2;B;" + sales + ";").ok());
  EXPECT_TRUE(writer_->LastReport().departmentsCreated.empty());
  EXPECT_EQ(StatementsOn("DEPARTMENTS"), 1);
  // A failing row takes its new department with it; the next row creates it again with the
  // same identifier.
  ASSERT_FALSE(Import("3;C;Storage;31.02.1980").ok());
  // The bad date is met when the person is written, after Storage was created, so this shows that
  // the department was rolled back too.
  EXPECT_EQ(probe().Count("DEPARTMENTS", "NAME = 'Storage'"), 0);
  ASSERT_TRUE(Import("4;D;Storage;").ok());
  probe().Exec("INSERT INTO DEPARTMENTS (DEPT_ID, NAME) VALUES (7, 'Seven')");
  ASSERT_TRUE(Import("5;E;Eight;").ok());
  EXPECT_EQ(probe().Rows("SELECT DEPT_ID, PARENT_ID, NAME FROM DEPARTMENTS ORDER BY DEPT_ID"),
            (Rows{{"1", kNull, sales},
                  {"2", kNull, "Storage"},
                  {"7", kNull, "Seven"},
                  {"8", kNull, "Eight"}}));
  // Person 3 is absent because that row failed. Persons 1 and 2 share department 1, which was
  // created once.
  EXPECT_EQ(probe().Rows("SELECT USER_ID, DEPT_ID FROM USERS ORDER BY USER_ID"),
            (Rows{{"1", "1"}, {"2", "1"}, {"4", "2"}, {"5", "8"}}));
}

TEST_F(WriterRowTest, DepartmentEdgeCases) {
  UseStatementPath();  // counts the statements that ran
  profile_.Id = 0, profile_.LastName = 1, profile_.Department = 2;
  // Empty name: no statement on DEPARTMENTS, DEPT_ID NULL.
  ASSERT_TRUE(Import("1;A;").ok());
  EXPECT_EQ(StatementsOn("DEPARTMENTS"), 0);
  // A department whose identifier is 0 counts as not found: another one is created.
  probe().Exec("INSERT INTO DEPARTMENTS (DEPT_ID, NAME) VALUES (0, 'Zero')");
  ASSERT_TRUE(Import("2;B;Zero").ok());
  // The highest identifier was 0, so the second Zero gets 0 + 1 = 1; that is the department of
  // person 2 in the list below.
  EXPECT_EQ(probe().Count("DEPARTMENTS", "NAME = 'Zero'"), 2);
  // A name too long for the NAME column fails the row with the server's reason: nothing is
  // created, and the person is not written with an empty department.
  const std::string longName(101, 'n');
  const Status tooLong = Import("3;C;" + longName);
  EXPECT_EQ(tooLong.code(), Status::Code::kFailed);
  EXPECT_NE(tooLong.message().find("string right truncation"), std::string::npos)
      << tooLong.message();
  EXPECT_EQ(probe().Count("DEPARTMENTS"), 2);
  // The same identifier without the long name goes through, so the failed attempt left neither a
  // person nor an open failure behind.
  ASSERT_TRUE(Import("3;C;").ok());
  // Two departments of the same name: the first the server returns is used.
  probe().Exec("INSERT INTO DEPARTMENTS (DEPT_ID, NAME) VALUES (20, 'Twin')");
  probe().Exec("INSERT INTO DEPARTMENTS (DEPT_ID, NAME) VALUES (21, 'Twin')");
  ASSERT_TRUE(Import("4;D;Twin").ok());
  // The last cell is read from the table itself and so always agrees; it just completes the list.
  // The actual check for person 4 is the comparison with 20 and 21 that follows.
  EXPECT_EQ(probe().Rows("SELECT USER_ID, DEPT_ID FROM USERS ORDER BY USER_ID"),
            (Rows{{"1", kNull},
                  {"2", "1"},
                  {"3", kNull},
                  {"4", probe().Value("SELECT DEPT_ID FROM USERS WHERE USER_ID = 4")}}));
  const std::string twin = probe().Value("SELECT DEPT_ID FROM USERS WHERE USER_ID = 4");
  EXPECT_TRUE(twin == "20" || twin == "21") << twin;
}

// Unlike departments, access levels are looked up but not created: an unknown name gives NULL and
// the row still succeeds. An empty name does not even cause a query.
TEST_F(WriterRowTest, AccessLevelsFoundOrNull) {
  UseStatementPath();  // counts the statements that ran
  profile_.Id = 0, profile_.LastName = 1, profile_.Acl = 2;
  struct Case {
    std::string name;
    std::string stored;
    int statements;
  };
  const Case cases[] = {{Cp1251("Офис"), "2", 1},
                        {Cp1251("Склад"), "3", 1},
                        {"No such level", kNull, 1},
                        {Cp1251("офис"), kNull, 1},  // no case folding
                        {"", kNull, 0}};
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Import(std::to_string(++id) + ";A;" + c.name).ok());
    EXPECT_EQ(probe().Value("SELECT ACC_LVL FROM USERS WHERE USER_ID = " + std::to_string(id)),
              c.stored);
    EXPECT_EQ(StatementsOn("ACC_LEVELS"), c.statements);
  }
  EXPECT_EQ(probe().Count("ACC_LEVELS"), 4);  // nothing created
}

// Pins the sequence for a new person and then for a known one. Department and access level come
// before USERS because their identifiers are stored in the person's row; the card work follows
// once the person is written.
TEST_F(WriterRowTest, StatementsRunInTheirOrder) {
  UseStatementPath();  // counts the statements that ran
  profile_.Id = 0, profile_.LastName = 1, profile_.Department = 2, profile_.Acl = 3,
  profile_.Card = 4;
  ASSERT_TRUE(Import("1;A;Dept;" + Cp1251("Офис") + ";10").ok());
  const std::vector<std::string> insertRow = {
      "SELECT USER_ID FROM USERS WHERE USER_ID = ?",
      "SELECT DEPT_ID FROM DEPARTMENTS WHERE NAME = ?",
      "SELECT MAX(DEPT_ID) AS MAX_ID FROM DEPARTMENTS",
      "INSERT INTO DEPARTMENTS (DEPT_ID, PARENT_ID, NAME) VALUES (?, NULL, ?)",
      "SELECT ACC_LVL FROM ACC_LEVELS WHERE ACL_NAME = ?",
      "INSERT INTO USERS",
      // The stored columns of CARDS, once per writer.
      "SELECT TRIM(TRAILING FROM rf.RDB$FIELD_NAME)",
      // The person's cards of STATUS 1, read whole and locked (none here: nothing to delete).
      "SELECT CAST(\"CARD_NUM\" AS VARCHAR(64)), CAST(\"CARD_TYPE\" AS VARCHAR(64)), "
      "CAST(\"DB_SEG\" AS VARCHAR(64)), CAST(\"USER_ID\" AS VARCHAR(64)), "
      "CAST(\"STATUS\" AS VARCHAR(64)), CAST(\"ISSUED_AT\" AS VARCHAR(64)) FROM CARDS WHERE "
      "USER_ID = ? AND STATUS = 1 WITH LOCK",
      "SELECT * FROM CARDS WHERE CARD_NUM = ?",
      "INSERT INTO CARDS (CARD_NUM, CARD_TYPE, DB_SEG, USER_ID, STATUS) VALUES (?, 0, 1, ?, 1)",
  };
  // Must stop the test on a mismatch, since the loop indexes statements() by the length of the
  // expected list.
  ASSERT_EQ(statements().size(), insertRow.size());
  // rfind with position 0 matches only at the start, so each entry is a prefix and the tail of a
  // long statement is left unchecked.
  for (size_t i = 0; i < insertRow.size(); ++i)
    EXPECT_EQ(statements()[i].rfind(insertRow[i], 0), 0u) << statements()[i];

  probe().Exec("INSERT INTO USERS (USER_ID, FAMILY) VALUES (2, 'Holder')");
  // Card 10 is the one row in CARDS, so no condition is needed. It now belongs to person 2, which
  // makes the next import move it back instead of inserting it.
  probe().Exec("UPDATE CARDS SET USER_ID = 2");
  ASSERT_TRUE(Import("1;A;Dept;" + Cp1251("Офис") + ";10").ok());
  // Shorter than the first list: the department exists, so there is no MAX and no insert, and the
  // columns of CARDS were already read by this writer.
  const std::vector<std::string> updateRow = {
      "SELECT USER_ID FROM USERS WHERE USER_ID = ?",
      "SELECT DEPT_ID FROM DEPARTMENTS WHERE NAME = ?",
      "SELECT ACC_LVL FROM ACC_LEVELS WHERE ACL_NAME = ?",
      "UPDATE USERS SET FAMILY = ?",
      "SELECT CAST(\"CARD_NUM\" AS VARCHAR(64)),",
      "SELECT * FROM CARDS WHERE CARD_NUM = ?",
      "UPDATE CARDS SET USER_ID = ?, STATUS = 1 WHERE CARD_NUM = ?",
  };
  ASSERT_EQ(statements().size(), updateRow.size());
  for (size_t i = 0; i < updateRow.size(); ++i)
    EXPECT_EQ(statements()[i].rfind(updateRow[i], 0), 0u) << statements()[i];
  EXPECT_EQ(writer_->LastReport().cardMovedFrom, 2);
  // Every value is a parameter: no statement text holds a value of the row.
  for (const auto& s : statements()) EXPECT_EQ(s.find("Dept'"), std::string::npos);
}

// What a row changed, for the journal, as the statements that changed it read it: the same
// from the procedure and from the statement path.
TEST_F(WriterRowTest, WhatARowChangedComesBackFromBothPaths) {
  // Each path must report the person's values before and after, the released cards and the card's
  // previous holder. The same expectations run for both, so a difference between the paths fails
  // the test.
  profile_.Id = 0, profile_.LastName = 1, profile_.Department = 2, profile_.BirthDay = 3,
  profile_.Card = 4;
  const std::vector<std::string>& names = db::Writer::UserColumnNames();
  // Finds a value by column name, so the test does not depend on the order of the list. An unknown
  // name would give names.size(), which is outside before and after.
  auto at = [&](const char* column) {
    return static_cast<size_t>(std::find(names.begin(), names.end(), column) - names.begin());
  };
  for (const bool statements : {false, true}) {
    SCOPED_TRACE(statements ? "statements" : "procedure");
    // Both passes start from empty tables; otherwise rows of the first pass would change what the
    // second one finds.
    probe().Exec("DELETE FROM CARDS");
    probe().Exec("DELETE FROM USERS");
    probe().Exec("DELETE FROM DEPARTMENTS");
    probe().Exec(
        "INSERT INTO USERS (USER_ID, FAMILY, BIRTHDAY, PHONE) VALUES (1, 'Old', '1970-01-02', "
        "'555')");
    // Card 300 is the person's active card and has to be released. Card 400 belongs to holder 2
    // with status 2, and both numbers must come back as its previous state.
    probe().Exec(
        "INSERT INTO CARDS (CARD_NUM, CARD_TYPE, DB_SEG, USER_ID, STATUS) VALUES (300, 5, 7, 1, "
        "1)");
    probe().Exec(
        "INSERT INTO CARDS (CARD_NUM, CARD_TYPE, DB_SEG, USER_ID, STATUS) VALUES (400, 5, 7, 2, "
        "2)");
    if (statements)
      UseStatementPath();
    else
      writer_->SetOptions(db::WriterOptions{});

    // The card field "0,400" means 0 * 65536 + 400 = 400, the card of the other holder.
    ASSERT_TRUE(Import("1;New;Dept;03.04.1980;0,400").ok());
    const db::RowReport& r = writer_->LastReport();
    const db::RowChanges& j = r.journal;
    ASSERT_TRUE(j.userWritten);
    EXPECT_FALSE(r.inserted);
    ASSERT_EQ(j.before.size(), names.size());
    ASSERT_EQ(j.after.size(), names.size());
    EXPECT_EQ(j.before[at("FAMILY")], std::optional<std::string>("Old"));
    EXPECT_EQ(j.before[at("PHONE")], std::optional<std::string>("555"));
    EXPECT_EQ(j.before[at("BIRTHDAY")], std::optional<std::string>("1970-01-02"));
    EXPECT_EQ(j.before[at("DEPT_ID")], std::nullopt);
    EXPECT_EQ(j.after[at("FAMILY")], std::optional<std::string>("New"));
    // Phone is not mapped in this profile, so the update empties it: 555 before, an empty string
    // after. NULL would be a different result and is reported as nullopt.
    EXPECT_EQ(j.after[at("PHONE")], std::optional<std::string>(""));
    EXPECT_EQ(j.after[at("BIRTHDAY")], std::optional<std::string>("1980-04-03"));
    EXPECT_EQ(j.after[at("DEPT_ID")],
              std::optional<std::string>(probe().Value("SELECT DEPT_ID FROM DEPARTMENTS")));
    EXPECT_EQ(r.departmentsCreated, std::vector<std::string>{"Dept"});
    ASSERT_EQ(j.released.size(), 1u);
    EXPECT_EQ(j.released[0].number, 300);
    EXPECT_EQ(j.released[0].type, std::optional<int32_t>(5));
    EXPECT_EQ(j.released[0].segment, std::optional<int32_t>(7));
    EXPECT_EQ(j.previousHolder, std::optional<int32_t>(2));
    EXPECT_EQ(j.previousStatus, std::optional<int32_t>(2));

    // A new person without a card: there is nothing to report as "before", while "after" still has
    // an entry for each column, with nullopt for a NULL.
    ASSERT_TRUE(Import("5;Fresh;;;").ok());
    const db::RowChanges& k = writer_->LastReport().journal;
    EXPECT_TRUE(writer_->LastReport().inserted);
    EXPECT_TRUE(k.before.empty());
    ASSERT_EQ(k.after.size(), names.size());
    EXPECT_EQ(k.after[at("FAMILY")], std::optional<std::string>("Fresh"));
    EXPECT_EQ(k.after[at("BIRTHDAY")], std::nullopt);
    EXPECT_TRUE(k.released.empty());
    EXPECT_EQ(k.previousHolder, std::nullopt);
  }
}

// Work that the caller left uncommitted on the write transaction is kept, not rolled back, when
// the next row begins. The probe sees department 50, so it really was committed.
TEST_F(WriterRowTest, TransactionLeftOpenIsCommittedFirst) {
  profile_.LastName = 0;
  session_.tranWrite().StartTransaction();
  session_.qryWrite().SetSQL("INSERT INTO DEPARTMENTS (DEPT_ID, NAME) VALUES (50, 'Left open')");
  session_.qryWrite().ExecSQL();
  ASSERT_TRUE(Import("Somebody").ok());
  EXPECT_EQ(probe().Count("DEPARTMENTS", "DEPT_ID = 50"), 1);
  EXPECT_FALSE(session_.tranWrite().InTransaction());
}

// The caller must be able to tell the cause from the Status by text, server code and SQLSTATE, and
// go on with the same session.
TEST_F(WriterRowTest, FailedRowReturnsTheServerTextAndLeavesNoTransaction) {
  profile_.Id = 0, profile_.LastName = 1, profile_.BirthDay = 2;
  Status st = Import("1;A;not a date");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("conversion error"), std::string::npos) << st.message();
  // The server's own error travels in the Status: isc_convert_error, SQLSTATE 22018.
  EXPECT_TRUE(st.HasServerCode(335544334)) << st.message();
  EXPECT_EQ(st.sqlState(), "22018") << st.message();
  EXPECT_FALSE(session_.tranWrite().InTransaction());
  // The session goes on with the next row.
  EXPECT_TRUE(Import("1;A;01.02.2003").ok());
  EXPECT_EQ(probe().Value("SELECT BIRTHDAY FROM USERS WHERE USER_ID = 1"), "2003-02-01");
}

// In this scope the writer does not commit: rows gather in one transaction that the caller ends. A
// failed row is undone alone, and its identifiers become free for the next row.
TEST_F(WriterRowTest, SavepointScopeKeepsOneTransactionOpen) {
  profile_.Id = 0, profile_.LastName = 1, profile_.Department = 2, profile_.BirthDay = 3;
  writer_->SetRowScope(db::RowScope::kSavepoint);
  ASSERT_TRUE(Import("1;A;D1;").ok());
  EXPECT_TRUE(session_.tranWrite().InTransaction());
  ASSERT_FALSE(Import("2;B;D2;31.02.1980").ok());  // undone to its savepoint
  EXPECT_TRUE(session_.tranWrite().InTransaction());
  ASSERT_TRUE(Import("3;C;D3;").ok());
  // The probe has its own connection and can't see uncommitted rows, which is why the next query
  // goes through the writer's session.
  EXPECT_EQ(probe().Count("USERS"), 0);  // nothing committed yet
  // Inside the caller's transaction the failed row left nothing, the others everything.
  db::Query& q = session_.qryWrite();
  q.SetSQL("SELECT COUNT(*) AS N, MAX(DEPT_ID) AS D FROM USERS");
  q.Open();
  EXPECT_EQ(q.FieldByName("N").AsInteger(), 2);
  EXPECT_EQ(q.FieldByName("D").AsInteger(), 2);  // D2 was undone, so D3 took 2
  q.Close();
  session_.tranWrite().Commit();
  EXPECT_EQ(probe().Rows("SELECT USER_ID, DEPT_ID FROM USERS ORDER BY USER_ID"),
            (Rows{{"1", "1"}, {"3", "2"}}));
  EXPECT_EQ(probe().Rows("SELECT NAME FROM DEPARTMENTS ORDER BY DEPT_ID"), (Rows{{"D1"}, {"D3"}}));

  // A dry run: the caller rolls everything back.
  ASSERT_TRUE(Import("4;D;D4;").ok());
  // The rollback takes back person 4 alone; persons 1 and 3 were committed above, so two remain.
  session_.tranWrite().Rollback();
  EXPECT_EQ(probe().Count("USERS"), 2);
}

// A connection that breaks in the middle of a row must come back as a Status of its own kind, not
// as an exception, and must leave no transaction marked as open.
TEST_F(WriterRowTest, ARowOnALostConnectionSaysSoAndIsUndone) {
  profile_.Id = 0, profile_.LastName = 1;
  // Cut the writer's connection from outside just before the row's first statement.
  bool cut = false;
  // The hook acts on the first statement and the flag turns it off afterwards. Deleting from
  // MON$ATTACHMENTS makes a Firebird server close those connections; the condition spares the
  // probe's own.
  session_.database().SetStatementHook([&](const std::string&) {
    if (cut) return;
    cut = true;
    probe().Exec(
        "DELETE FROM MON$ATTACHMENTS WHERE MON$SYSTEM_FLAG = 0 AND "
        "MON$ATTACHMENT_ID <> CURRENT_CONNECTION");
  });
  // Parsing and importing are called separately here so that the check for exceptions covers the
  // import alone.
  ASSERT_TRUE(row_.ParseLine("1;Lost").ok());
  Status result;
  EXPECT_NO_THROW(result = writer_->ImportRow(row_));
  EXPECT_EQ(result.code(), Status::Code::kConnectionLost) << result.message();
  EXPECT_FALSE(result.message().empty());
  // The server's codes travel in the Status, and they are a lost connection's.
  EXPECT_FALSE(result.serverCodes().empty());
  // Builds an error from the returned codes and asks it to classify them, which shows that the
  // codes are complete enough for a caller to do the same.
  EXPECT_TRUE(db::Error("", result.serverCodes()).IsConnectionLost()) << result.message();
  EXPECT_FALSE(session_.tranWrite().InTransaction());
  session_.DisconnectDatabase();  // never fails, even now
  EXPECT_EQ(probe().Count("USERS"), 0);
}

}  // namespace
}  // namespace lomaxit::test
