// The profile guess: header words, value checks, the written profile and the demo file.
#include "import/profile_guess.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "import/cp1251.h"
#include "import/profile_writer.h"
#include "import/sample.h"
#include "tests/import/test_util.h"

namespace lomaxit {
namespace {

// Takes a table's header and data lines through to a saved profile, starting with the reading of a
// single header and the check of a column's values. Whole guesses follow, in which a column is
// mapped only when its words name one key, no other column claims that key and its values fit the
// key's form. Each column left out must be explained in the text FormatProfile makes from the
// guess. The writer tests then save such text and load it back, and the last test compares a guess
// over the demo data with the stored demo profile. W turns the UTF-8 literals into Windows-1251,
// the form in which the guess takes its input.
std::string W(std::string_view utf8) {
  return Utf8ToCp1251Replacing(utf8);
}

TEST(ProfileGuess, HeaderWords) {
  struct Case {
    const char* header;  // UTF-8, converted to Windows-1251 for the guess
    const char* key;     // "" when no key or several
  };
  // Spelling variants of one key differ in case, dots, underscores, hyphens and surrounding
  // blanks, so the reading must not depend on them. Longer headers show which word wins: "Номер
  // паспорта" is DocNumber although a number word alone gives Id.
  const Case cases[] = {
      // The identifier: a personnel-number stem needs a number word in any spelling.
      {"Таб. №", "Id"},
      {"Табельный номер", "Id"},
      {"ТАБ.НОМЕР", "Id"},
      {"таб N", "Id"},
      {"Таб.#", "Id"},
      {"№", "Id"},
      {"№ п/п", "Id"},
      {"No.", "Id"},
      {"Employee No.", "Id"},
      {"Personnel Nr", "Id"},
      {"User ID", "Id"},
      {"ID", "Id"},
      // The same stem without a number word is the time-attendance mark.
      {"Табель", "TAMark"},
      {"Учёт рабочего времени", "TAMark"},
      {"Фамилия", "LastName"},
      {"  фамилия  ", "LastName"},
      {"Last name", "LastName"},
      {"LAST_NAME", "LastName"},
      {"LastName", "LastName"},
      {"Surname", "LastName"},
      {"Имя", "FirstName"},
      {"First Name", "FirstName"},
      {"Отчество", "MiddleName"},
      {"Middle-name", "MiddleName"},
      {"ФИО", "FullName"},
      {"Ф.И.О.", "FullName"},
      {"ф. и. о.", "FullName"},
      {"Фамилия Имя Отчество", "FullName"},
      {"Фамилия, имя", "FullName"},
      {"Full name", "FullName"},
      {"Name", "FullName"},
      {"Сотрудник", "FullName"},
      {"Код", "Code"},
      {"Комментарий", "Code"},
      {"Вид документа", "DocKind"},
      {"Серия паспорта", "DocSer"},
      {"Серия", "DocSer"},
      {"Номер паспорта", "DocNumber"},
      {"№ паспорта", "DocNumber"},
      {"Passport No", "DocNumber"},
      {"Кем выдан", "DocPlace"},
      {"Место выдачи", "DocPlace"},
      {"Адрес регистрации", "DocAddress"},
      {"Прописка", "DocAddress"},
      {"Телефон", "Phone"},
      {"Тел.", "Phone"},
      {"Phone", "Phone"},
      {"Мобильный", "MobilePhone"},
      {"Мобильный телефон", "MobilePhone"},
      {"Сотовый тел.", "MobilePhone"},
      {"Mobile phone", "MobilePhone"},
      {"Дата рождения", "BirthDay"},
      {"Д.Р.", "BirthDay"},
      {"Date of birth", "BirthDay"},
      {"Место рождения", "BirthPlace"},
      {"Place of birth", "BirthPlace"},
      {"Адрес", "Address"},
      {"Улица", "Address"},
      {"Город", "City"},
      {"Населённый пункт", "City"},
      {"Район", "Area"},
      {"Область", "Region"},
      {"Страна", "Country"},
      {"Индекс", "Zip"},
      {"Почтовый индекс", "Zip"},
      {"Postal code", "Zip"},
      {"Должность", "Position"},
      {"Job title", "Position"},
      {"Подразделение", "Department"},
      {"Отдел", "Department"},
      {"Dept.", "Department"},
      {"Дата активации", "Activate"},
      {"Действует с", "Activate"},
      {"Valid from", "Activate"},
      {"Дата деактивации", "Deactivate"},
      {"Действует по", "Deactivate"},
      {"Дата увольнения", "Deactivate"},
      {"Valid until", "Deactivate"},
      {"Карта", "Card"},
      {"Номер карты", "Card"},
      {"№ пропуска", "Card"},
      {"Card No.", "Card"},
      {"Уровень доступа", "Acl"},
      {"Access level", "Acl"},
      // Nothing, or two keys equally.
      {"Примечание врача", "Code"},
      {"Стаж", ""},
      {"Дата", ""},
      {"", ""},
      {"Код подразделения", ""},  // Code and Department
      {"Серия и номер паспорта", ""},
  };
  for (const Case& c : cases) {
    const HeaderReading r = ReadHeader(W(c.header));
    // An empty key stands both for a header that says nothing and for a tie, so this comparison
    // cannot tell the two apart.
    EXPECT_EQ(r.key, c.key) << c.header << " (words: " << r.words << ")";
  }
  const HeaderReading tied = ReadHeader(W("Код подразделения"));
  // The vectors are compared element by element, so the order of the tied keys counts as well.
  EXPECT_EQ(tied.tied, (std::vector<std::string>{"Code", "Department"}));
}

TEST(ProfileGuess, ValueChecks) {
  struct Case {
    ValueForm form;
    std::vector<std::string> values;
    int checked, passed;
    bool fits;
  };
  const std::vector<std::string> tenInts = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"};
  std::vector<std::string> nineIntsOneWord = tenInts;
  // One bad value in ten is tolerated: 9 of 10 still fits.
  nineIntsOneWord[4] = "5a";  // ("x5" would read as hex)
  // Of the three values changed here the empty one is not counted at all, which leaves 9 checked.
  // "2a" and "3 3" fail, so 7 of 9 pass, and that is too few to fit.
  std::vector<std::string> eightInts = tenInts;
  eightInts[1] = "2a";
  eightInts[2] = "";
  eightInts[3] = "3 3";
  // The checks look at form more than meaning: "2023-13-01" passes as a date despite its month 13,
  // while mixed separators and a five-digit year fail. For cards, "65535,65535" and "-1" fail
  // because both read as code -1, the result that also marks text that is no card number. A column
  // of empty values has 0 of 0 and fits, so missing data never speaks against a header.
  const Case cases[] = {
      {ValueForm::kInteger, tenInts, 10, 10, true},
      {ValueForm::kInteger, nineIntsOneWord, 10, 9, true},
      {ValueForm::kInteger, eightInts, 9, 7, false},
      {ValueForm::kInteger, {"$1F", " 12", "-4", "99999999999"}, 4, 3, false},
      {ValueForm::kInteger, {"", ""}, 0, 0, true},
      {ValueForm::kDate, {"09.03.1957", "1957-03-09", "3/9/57", "2023-13-01"}, 4, 4, true},
      {ValueForm::kDate, {"09.03.1957", "9.3", "1957", "09.03.19577"}, 4, 1, false},
      {ValueForm::kDate, {"09.03.1957", "09/03-1957"}, 2, 1, false},
      {ValueForm::kCard, {"100,00002", "12/345", "6553603", "$1F"}, 4, 4, true},
      {ValueForm::kCard, {"12 345", "65535,65535", "-1", "1,2,3", "7"}, 5, 1, false},
      {ValueForm::kAny, {"anything", "", "at all"}, 2, 2, true},
  };
  for (const Case& c : cases) {
    const ValueCheck check = CheckValues(c.form, c.values);
    // The first value serves as the label of a failure, so every case needs at least one value,
    // even if it is an empty string.
    EXPECT_EQ(check.checked, c.checked) << c.values.front();
    EXPECT_EQ(check.passed, c.passed) << c.values.front();
    EXPECT_EQ(check.Fits(), c.fits) << c.values.front();
  }
  // Two values of this list are bad; the one reported must be the earlier, with its zero-based
  // place in the list.
  const ValueCheck bad = CheckValues(ValueForm::kInteger, eightInts);
  EXPECT_EQ(bad.firstBad, "2a");
  EXPECT_EQ(bad.firstBadIndex, 1u);

  // This mapping ties the two halves of the guess together: the key found in the header decides
  // which check the values must pass. A key such as Phone accepts every text, so its words alone
  // decide.
  EXPECT_EQ(ValueFormOf("Id"), ValueForm::kInteger);
  EXPECT_EQ(ValueFormOf("Deactivate"), ValueForm::kDate);
  EXPECT_EQ(ValueFormOf("Card"), ValueForm::kCard);
  EXPECT_EQ(ValueFormOf("Phone"), ValueForm::kAny);
}

TEST(ProfileGuess, ValuesOverruleTheWords) {
  // "Дата рождения" over names, "Карта" over words: the words alone would map both.
  const std::string header = W("Фамилия;Дата рождения;Карта;Таб. №");
  std::vector<std::string> data;
  // Each line ends in its own number, so the fourth column holds the integers 0 to 4 and is the
  // only one of the three checked columns whose values fit.
  for (int i = 0; i < 5; ++i)
    data.push_back(W("Петров;не помнит;отдел ") + std::to_string(i) + ";" + std::to_string(i));
  const ProfileGuess g = GuessProfile(header, data, "f.txt");
  EXPECT_EQ(g.profile.LastName, 0);
  EXPECT_EQ(g.profile.BirthDay, -1);
  EXPECT_EQ(g.profile.Card, -1);
  EXPECT_EQ(g.profile.Id, 3);
  // The searched literals below are not passed through W: the profile text is UTF-8 although the
  // header came in as Windows-1251.
  const std::string text = FormatProfile(g.profile, g.comments);
  EXPECT_NE(
      text.find("; Not placed: column 1 \"Дата рождения\": the words say BirthDay, but only 0 "
                "of 5 values are dates (\"не помнит\" in line 2 is not)"),
      std::string::npos)
      << text;
  // The reason must stand directly above the key it explains, with CRLF line ends, so the search
  // spans both lines.
  EXPECT_NE(text.find("; Id: column 3 \"Таб. №\": таб* + a number word; 5 of 5 values are "
                      "integers\r\nId=3\r\n"),
            std::string::npos)
      << text;
}

TEST(ProfileGuess, TwoHeadersOfOneKeyAreBothReportedAndNeitherTaken) {
  // The columns are 0 ФИО, 1 and 2 the two phones, 3 Стаж, 4 without a header and 5 Должность. The
  // empty header still takes up a number; otherwise Position would come out as 4.
  const ProfileGuess g = GuessProfile(W("ФИО;Телефон;Тел.;Стаж;;Должность"),
                                      {W("Петров Иван;1;2;3;;инженер")}, "f.txt");
  EXPECT_EQ(g.profile.FullName, 0);
  EXPECT_EQ(g.profile.Phone, -1);
  EXPECT_EQ(g.profile.Position, 5);
  EXPECT_TRUE(g.HasName());
  const std::string text = FormatProfile(g.profile, g.comments);
  EXPECT_NE(text.find("; Not placed: column 1 \"Телефон\" and column 2 \"Тел.\" both say Phone; "
                      "neither is taken"),
            std::string::npos)
      << text;
  const ProfileGuess three = GuessProfile(W("Телефон;Тел.;Phone;ФИО"), {}, "f.txt");
  EXPECT_EQ(three.profile.Phone, -1);
  // Three claimants change the wording from "both" and "neither" to "all" and "none". The trailing
  // entries are raw text here; the leading "; " is added by FormatProfile.
  EXPECT_EQ(three.comments.trailing,
            (std::vector<std::string>{"Not placed: column 0 \"Телефон\", column 1 \"Тел.\" and "
                                      "column 2 \"Phone\" all say Phone; none is taken"}));
  // The text searched here is still that of the first guess, the one with six columns.
  EXPECT_NE(text.find("; Not placed: column 3 \"Стаж\": no attribute is known by these words"),
            std::string::npos);
  EXPECT_NE(text.find("; Not placed: column 4 has no header"), std::string::npos);
}

TEST(ProfileGuess, WithoutANameColumnTheHeadingSaysSo) {
  const ProfileGuess g =
      GuessProfile(W("Имя;Отчество;Карта"), {W("Иван;Петрович;12,345")}, "f.txt");
  // A first name and a patronymic do not make a name column, just as ParseLine refuses a line that
  // has neither last nor full name. The other columns are mapped all the same.
  EXPECT_FALSE(g.HasName());
  EXPECT_EQ(g.profile.FirstName, 0);
  EXPECT_EQ(g.profile.Card, 2);
  EXPECT_NE(FormatProfile(g.profile, g.comments).find("No column of last names or full names"),
            std::string::npos);
}

TEST(ProfileGuess, QuotedHeadersAreSplitAsTheImportSplits) {
  // A plain cut at each semicolon would give three headers and put the card in column 2. With no
  // data lines there are no values to object, so the words decide alone.
  const ProfileGuess g = GuessProfile(W("\"Фамилия; имя\";\"Карта\""), {}, "f.txt");
  EXPECT_EQ(g.profile.FullName, 0);
  EXPECT_EQ(g.profile.Card, 1);
}

TEST(ProfileWriter, TheWrittenProfileLoadsAsItWasWritten) {
  importtest::ScratchDir dir;
  TImportProfile p;
  p.Id = 3;
  p.FullName = 0;
  p.Card = 150;
  p.Acl = 1;
  p.UserIdOffset = 1000;
  p.GroupId = 2;
  ProfileComments comments;
  // A line break inside a comment must start a new commented line; otherwise "second" would land
  // in the file as a bare line.
  comments.heading = {"first\nsecond"};
  // This text and the trailing "Id=7" look like profile syntax on purpose. If either were read as
  // data, the loaded profile would differ from p.
  comments.keys["Card"] = "why [Columns] Card=9";
  comments.trailing = {"Id=7"};
  const std::string path = dir.File("p.profile");
  ASSERT_TRUE(SaveProfile(path, p, comments).ok());
  const std::string text = importtest::ReadBytes(path);
  // The keys appear by rising column number, 0, 1, 3 and 150, and not in the order they were set.
  // Unmapped keys are left out.
  EXPECT_EQ(text,
            "; first\r\n; second\r\n[Columns]\r\nFullName=0\r\nAcl=1\r\nId=3\r\n"
            "; why [Columns] Card=9\r\nCard=150\r\n; Id=7\r\n\r\n[Options]\r\n"
            "UserIdOffset=1000\r\nGroupId=2\r\n");
  TImportProfile loaded;
  loaded.Phone = 4;  // a key the file leaves out reads as -1
  loaded.LoadProfile(path);
  EXPECT_EQ(loaded, p);
  // After a successful save no file with the added suffix may remain beside the profile.
  EXPECT_FALSE(std::filesystem::exists(path + ".new"));
}

TEST(ProfileWriter, AFailedWriteSaysWhy) {
  importtest::ScratchDir dir;
  // The scratch directory exists but this folder in it does not, so the write cannot succeed. The
  // message has to carry the path.
  const Status s = SaveProfile(dir.File("no-such-folder/p.profile"), TImportProfile{}, {});
  EXPECT_EQ(s.code(), Status::Code::kIoError);
  EXPECT_NE(s.message().find("no-such-folder"), std::string::npos);
}

TEST(ProfileGuess, DemoFileGivesTheDemoProfile) {
  Sample sample;
  ASSERT_TRUE(ReadSample(LOMAXIT_DEMO_DIR "/people.txt", TextEncoding::kCp1251, 201, &sample).ok());
  // 201 lines are the header and 200 data lines. The assertion stops the test before lines[0] is
  // used on a shorter sample.
  ASSERT_EQ(sample.lines.size(), 201u);
  std::vector<std::string> data;
  for (size_t i = 1; i < sample.lines.size(); ++i) data.push_back(sample.lines[i].text);
  const ProfileGuess g = GuessProfile(sample.lines[0].text, data, "people.txt");
  TImportProfile demo;
  demo.LoadProfile(LOMAXIT_DEMO_DIR "/people.profile");
  // Comparing member by member first puts the name of the differing key into the failure, which
  // the comparison of whole profiles below does not do.
  for (const ProfileColumn& c : kProfileColumns)
    EXPECT_EQ(g.profile.*c.member, demo.*c.member) << c.key;
  EXPECT_EQ(g.profile, demo);
}

}  // namespace
}  // namespace lomaxit
