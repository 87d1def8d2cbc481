// The editor's model: lines split as the import splits them, the mapping, and each line's
// verdict, without a screen.
#include "import/profile_preview.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "import/cp1251.h"
#include "tests/import/test_util.h"

namespace lomaxit {
namespace {

std::string W(std::string_view utf8) {
  return Utf8ToCp1251Replacing(utf8);
}

// Builds a sample without a file: the lines are numbered from 1, converted to Windows-1251 and
// marked as read without error. Row index i in the model is therefore line i + 1.
Sample SampleOf(std::initializer_list<const char*> lines) {
  Sample s;
  int64_t n = 0;
  for (const char* l : lines) s.lines.push_back({++n, W(l), Status::OK()});
  return s;
}

// A catalog that knows a fixed set of names and counts the questions.
class FixedCatalog : public NameCatalog {
 public:
  // Knows a single department and always gives a definite answer, so any other name counts as new.
  std::optional<bool> DepartmentExists(const std::string& name) override {
    ++asked;
    return name == W("Склад");
  }
  // Shows all three answers: yes for one name, no answer for the name that stands for a lost
  // connection, and no for the rest.
  std::optional<bool> AccessLevelExists(const std::string& name) override {
    ++asked;
    if (name == W("Нет связи")) return std::nullopt;
    return name == W("Офис");
  }
  // Counts both kinds of question, so a test can show that the model asked nothing.
  int asked = 0;
};

// Covers the split into fields and the rule that a column has at most one key and a key at most
// one column.
TEST(ProfilePreview, SplitsAsTheImportAndMapsColumnByColumn) {
  ProfilePreview model;
  model.SetSample(SampleOf({"Таб. №;ФИО;Карта", "17;\"Петров; Иван\";12,345;", "a;;b;;;"}));
  EXPECT_EQ(model.LineCount(), 3u);
  // The third line ends in extra semicolons and the second in one, yet the count stays 3: empty
  // fields at the end do not widen the table.
  EXPECT_EQ(model.ColumnCount(), 3);
  EXPECT_EQ(model.Field(1, 1), W("Петров; Иван"));
  EXPECT_EQ(model.Field(2, 2), "b");
  // A column or a line beyond the sample reads as empty text, so callers need no range check of
  // their own.
  EXPECT_EQ(model.Field(2, 150), "");
  EXPECT_EQ(model.Field(9, 0), "");

  model.Assign(0, "Id");
  model.Assign(1, "FullName");
  model.Assign(2, "Card");
  EXPECT_EQ(model.KeyOfColumn(1), "FullName");
  // A key moves: it leaves the column it had, and the new column loses its own key.
  model.Assign(2, "FullName");
  EXPECT_EQ(model.profile().FullName, 2);
  EXPECT_EQ(model.profile().Card, -1);
  EXPECT_EQ(model.KeyOfColumn(1), "");
  // An empty key frees the column, and FullName goes back to -1 because it has no other column.
  model.Assign(2, "");
  EXPECT_EQ(model.profile().FullName, -1);
  EXPECT_TRUE(model.KeysOutsideTheFile().empty());

  TImportProfile p;
  // Columns 5 and 120 do not exist in a sample of three columns. SetProfile keeps them anyway, and
  // the model lists their keys so that they can be shown.
  p.LastName = 5;
  p.Phone = 120;
  model.SetProfile(p);
  EXPECT_EQ(model.KeysOutsideTheFile(), (std::vector<std::string>{"LastName", "Phone"}));
}

// Each line of the sample brings out one rule, or a few at once in the third line. The issues are
// compared as whole lists, so their order counts too.
TEST(ProfilePreview, VerdictsFollowTheImportsRules) {
  ProfilePreview model;
  model.SetSample(SampleOf({
      "Таб;Фамилия;Имя;Отчество;ФИО;Индекс;Город;Адрес;Дата;Карта;Отдел;Доступ",
      "1;Петров;;;;123;Москва;ул. Тверская, 1;03.04.1980;12,345;Склад;Офис",
      "2;;;;Сидоров Пётр Ильич;;;;03/04/1980;70000,1;Цех;Офис",
      "3a;Петров;;;;;;;;;;",
      "4;;Иван;;;;;;;;;",
      "5;Петров;;;;;;;;65535,65535;;",
      "6;Петров;;;;;;;;;;Гости",
      "7;Петров;;;;;;;;;;Нет связи",
  }));
  TImportProfile p;
  p.Id = 0, p.LastName = 1, p.FirstName = 2, p.MiddleName = 3, p.FullName = 4, p.Zip = 5;
  p.City = 6, p.Address = 7, p.BirthDay = 8, p.Card = 9, p.Department = 10, p.Acl = 11;
  model.SetProfile(p);
  FixedCatalog catalog;
  // The model gets a bare pointer to a local object, so the catalog must stay alive while lines
  // are being judged with it.
  model.SetCatalog(&catalog);

  const std::vector<PreviewRow> rows = model.JudgeAll();
  ASSERT_EQ(rows.size(), 8u);
  // The first line is taken for a header and skipped unless the model is told otherwise.
  EXPECT_EQ(rows[0].verdict, Verdict::kSkipped);

  EXPECT_EQ(rows[1].verdict, Verdict::kFine);
  EXPECT_EQ(rows[1].lastName, W("Петров"));
  EXPECT_EQ(rows[1].firstName, " ");
  EXPECT_EQ(rows[1].middleName, " ");
  EXPECT_EQ(rows[1].address, W("123, Москва, ул. Тверская, 1"));
  // The part before the comma is the high half of the code: 12 * 65536 + 345 = 786777.
  EXPECT_EQ(rows[1].cardCode, 786777);
  EXPECT_EQ(rows[1].birthDay, "03.04.1980");
  EXPECT_EQ(rows[1].lineNumber, 2);

  // Warnings do not stop the judging: the names are still split from the full name, and all three
  // findings are gathered. 70000 is above 65535, the largest value half a card code can hold.
  EXPECT_EQ(rows[2].verdict, Verdict::kWarning);
  EXPECT_EQ(rows[2].lastName, W("Сидоров"));
  EXPECT_EQ(rows[2].firstName, W("Пётр"));
  EXPECT_EQ(rows[2].middleName, W("Ильич"));
  EXPECT_EQ(rows[2].issues,
            (std::vector<Issue>{{Finding::kMonthFirstDate, "BirthDay", "03/04/1980"},
                                {Finding::kCardWraps, "Card", "70000,1"},
                                {Finding::kNewDepartment, "Department", W("Цех")}}));

  // "3a" is no integer, and the bad identifier ends the work on the line. The last name stays
  // empty although the line has one.
  EXPECT_EQ(rows[3].verdict, Verdict::kRejected);
  EXPECT_EQ(rows[3].issues, (std::vector<Issue>{{Finding::kBadId, "Id", "3a"}}));
  EXPECT_EQ(rows[3].lastName, "");
  // A first name alone is not enough. The issue names no key and no value, because the lack
  // belongs to the line and not to one column.
  EXPECT_EQ(rows[4].issues, (std::vector<Issue>{{Finding::kNoName, "", ""}}));
  EXPECT_EQ(rows[5].issues, (std::vector<Issue>{{Finding::kBadCard, "Card", "65535,65535"}}));
  EXPECT_EQ(rows[6].issues,
            (std::vector<Issue>{{Finding::kUnknownAccessLevel, "Acl", W("Гости")}}));
  // A database that does not answer says nothing against the line.
  EXPECT_EQ(rows[7].verdict, Verdict::kFine);

  // Without the skip the header line is judged too: "Таб" is no identifier.
  model.SetSkipFirstLine(false);
  EXPECT_EQ(model.Judge(0).verdict, Verdict::kRejected);
  EXPECT_EQ(model.Judge(0).issues.front().finding, Finding::kBadId);
  // Without a catalog nothing is asked of a database.
  model.SetCatalog(nullptr);
  const int asked = catalog.asked;
  EXPECT_EQ(model.Judge(2).issues.size(), 2u);
  EXPECT_EQ(catalog.asked, asked);
}

// A catalog whose server refuses one date.
class DateCatalog : public NameCatalog {
 public:
  std::optional<bool> DepartmentExists(const std::string& name) override {
    asked.push_back(name);
    return true;
  }
  std::optional<bool> AccessLevelExists(const std::string&) override { return true; }
  std::optional<Status> DateAccepted(const std::string& text) override {
    if (text == "31.02.1985") return Status::Failed("conversion error from string \"31.02.1985\"");
    return Status::OK();
  }
  std::vector<std::string> asked;
};

TEST(ProfilePreview, TheServerDecidesTheDates) {
  ProfilePreview model;
  model.SetSample(SampleOf(
      {"1;Петров;15.03.1980;;Склад", "2;Сидоров;15.03.1980;31.02.1985;Цех", "3;Иванов;;;Цех"}));
  model.SetSkipFirstLine(false);
  TImportProfile p;
  p.Id = 0, p.LastName = 1, p.BirthDay = 2, p.Deactivate = 3, p.Department = 4;
  model.SetProfile(p);

  // Without a database nothing says whether the server takes a date: noted, not held against
  // the line.
  PreviewRow fine = model.Judge(1);
  EXPECT_EQ(fine.verdict, Verdict::kFine);
  EXPECT_TRUE(fine.issues.empty());
  EXPECT_EQ(fine.notes,
            (std::vector<Issue>{{Finding::kDateUnchecked, "BirthDay", "15.03.1980"},
                                {Finding::kDateUnchecked, "Deactivate", "31.02.1985"}}));
  EXPECT_TRUE(model.Judge(2).notes.empty());  // no date, nothing to note

  DateCatalog catalog;
  model.SetCatalog(&catalog);
  const PreviewRow checked = model.Judge(0);
  EXPECT_EQ(checked.verdict, Verdict::kFine);
  EXPECT_TRUE(checked.notes.empty());
  const PreviewRow refused = model.Judge(1);
  EXPECT_EQ(refused.verdict, Verdict::kRejected);
  EXPECT_EQ(refused.issues, (std::vector<Issue>{{Finding::kDateRefused, "Deactivate", "31.02.1985",
                                                 "conversion error from string \"31.02.1985\""}}));
  EXPECT_EQ(refused.lastName, "");  // not stored
  // The row fails before its look-ups: the department of the refused line is not asked.
  EXPECT_EQ(catalog.asked, (std::vector<std::string>{W("Склад")}));
}

TEST(ProfilePreview, AnUnreadableLineIsRejectedWithTheReadersReason) {
  importtest::ScratchDir dir;
  const std::string path = dir.File("u.txt");
  importtest::WriteBytes(path, "ФИО\r\nПетров €\r\nПетров 😀\r\n\r\nСидоров\r\n");
  Sample sample;
  ASSERT_TRUE(ReadSample(path, TextEncoding::kUtf8, 200, &sample).ok());
  EXPECT_TRUE(sample.endedAtEmptyLine);
  ProfilePreview model;
  model.SetSample(sample);
  TImportProfile p;
  p.FullName = 0;
  model.SetProfile(p);
  ASSERT_EQ(model.LineCount(), 3u);
  EXPECT_EQ(model.Judge(1).verdict, Verdict::kFine);
  const PreviewRow bad = model.Judge(2);
  EXPECT_EQ(bad.verdict, Verdict::kRejected);
  ASSERT_EQ(bad.issues.size(), 1u);
  EXPECT_EQ(bad.issues[0].finding, Finding::kUnreadable);
  EXPECT_NE(bad.issues[0].detail.find("U+1F600"), std::string::npos) << bad.issues[0].detail;
}

TEST(ProfilePreview, ASampleStopsAtItsLimit) {
  importtest::ScratchDir dir;
  const std::string path = dir.File("many.txt");
  std::string text;
  for (int i = 0; i < 250; ++i) text += "line " + std::to_string(i) + "\r\n";
  importtest::WriteBytes(path, text);
  Sample sample;
  ASSERT_TRUE(ReadSample(path, TextEncoding::kCp1251, 200, &sample).ok());
  EXPECT_EQ(sample.lines.size(), 200u);
  EXPECT_TRUE(sample.cut);
  EXPECT_EQ(sample.lines.back().text, "line 199");
  EXPECT_EQ(sample.lines.back().number, 200);
  EXPECT_EQ(ReadSample(dir.File("none.txt"), TextEncoding::kCp1251, 200, &sample).code(),
            Status::Code::kIoError);
}

}  // namespace
// The editor's sample reads as the import will: the encoding decided the same way, a file the
// import refuses refused, and a line with a NUL byte or an identifier the offset carries out
// of range rejected with a finding of its own.
TEST(ProfilePreview, TheSampleReadsAsTheImportWill) {
  importtest::ScratchDir dir;
  const std::string utf8 = dir.File("utf8.txt");
  importtest::WriteBytes(utf8, "\xEF\xBB\xBFId;ФИО\r\n1;Пётр\r\n" + std::string("2;Iv\0an\r\n", 9) +
                                   "2147483647;Иван\r\n");
  Sample sample;
  ASSERT_TRUE(ReadSample(utf8, TextEncoding::kAuto, 200, &sample).ok());
  ASSERT_EQ(sample.lines.size(), 4u);
  EXPECT_EQ(sample.lines[0].text, "Id;\xD4\xC8\xCE");
  EXPECT_EQ(sample.lines[1].text, "1;\xCF\xB8\xF2\xF0");
  // The encoding the run's line source took, for the editor to show.
  EXPECT_EQ(sample.encoding, TextEncoding::kUtf8);
  EXPECT_FALSE(sample.spreadsheet);
  ProfilePreview model;
  model.SetSample(sample);
  TImportProfile p;
  p.Id = 0;
  p.FullName = 1;
  p.UserIdOffset = 1;
  model.SetProfile(p);
  EXPECT_EQ(model.Judge(1).verdict, Verdict::kFine);
  const PreviewRow nul = model.Judge(2);
  EXPECT_EQ(nul.verdict, Verdict::kRejected);
  ASSERT_EQ(nul.issues.size(), 1u);
  EXPECT_EQ(nul.issues[0].finding, Finding::kNulByte);
  const PreviewRow range = model.Judge(3);
  EXPECT_EQ(range.verdict, Verdict::kRejected);
  ASSERT_EQ(range.issues.size(), 1u);
  EXPECT_EQ(range.issues[0].finding, Finding::kIdOutOfRange);
  EXPECT_EQ(range.issues[0].detail, "2147483647");

  const std::string crOnly = dir.File("cr.txt");
  importtest::WriteBytes(crOnly, "Id;Name\r1;A\r");
  EXPECT_EQ(ReadSample(crOnly, TextEncoding::kAuto, 200, &sample).code(), Status::Code::kRejected);
}

}  // namespace lomaxit
