// The spreadsheet reader on workbooks LibreOffice wrote (tests/fixtures/sheets/make-fixtures):
// cells as the sheet shows them, the same fields from .xlsx and .ods, and the file's errors.
#include "import/sheet.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "import/cp1251.h"
#include "import/profile.h"
#include "import/row.h"
#include "import/sample.h"

namespace lomaxit {
namespace {

std::string Fixture(const std::string& name) {
  return std::string(LOMAXIT_SHEET_FIXTURES) + "/" + name;
}

struct ReadRow {
  std::vector<std::string> cells;  // UTF-8, trailing empty cells dropped
  std::string text;                // the rejects-file line, UTF-8
  Status status;
  RejectReason reason = RejectReason::kNone;
  std::vector<int32_t> notWhole;
};

std::vector<ReadRow> ReadAll(const std::string& name, const std::string& sheet = "") {
  std::unique_ptr<SheetSource> source;
  const Status opened = SheetSource::Open(Fixture(name), sheet, &source);
  EXPECT_TRUE(opened.ok()) << name << ": " << opened.message();
  std::vector<ReadRow> rows;
  if (!opened.ok()) return rows;
  SourceLine line;
  for (;;) {
    source->Next(&line);
    if (line.EndsRun() || EndsReading(line.status)) break;
    ReadRow r;
    for (const std::string& c : line.cells) r.cells.push_back(Cp1251ToUtf8(c));
    while (!r.cells.empty() && r.cells.back().empty()) r.cells.pop_back();
    r.text = Cp1251ToUtf8(line.text);
    r.status = line.status;
    r.reason = line.reason;
    r.notWhole = line.notWhole;
    rows.push_back(std::move(r));
  }
  EXPECT_TRUE(source->ReadStatus().ok()) << source->ReadStatus().message();
  return rows;
}

using Cells = std::vector<std::string>;

// Both formats of the same CSV, read by Calc's type detection in a Russian locale.
class PeopleTest : public ::testing::TestWithParam<const char*> {};

TEST_P(PeopleTest, CellsAreWhatTheSheetShows) {
  const std::vector<ReadRow> rows = ReadAll(GetParam());
  ASSERT_EQ(rows.size(), 7u);
  const std::vector<Cells> expected = {
      {"Id", "Фамилия", "Имя", "Отчество", "Карта", "Дата рождения", "Отдел", "Примечание"},
      // A text column keeps its leading zeros; a date shows as DD.MM.YYYY.
      {"1", "Иванов", "Иван", "Иванович", "000123", "31.01.1990", "Отдел кадров", "обычный"},
      // A quote is part of the field.
      {"2", "Петрова", "Анна", "Сергеевна", "004567", "01.12.1985", "ООО \"Ромашка\"",
       "в кавычках"},
      // So is a semicolon; an empty cell keeps its place.
      {"3", "Сидоров", "Пётр", "", "12,345", "15.06.2001", "Склад; точка", "с запятой"},
      // A line break in a cell is a space; a leap day.
      {"4", "Кузнецов", "Олег", "", "", "29.02.2000", "Цех № 2", "перенос строки"},
      // A number that is not whole as written; a formula as its value.
      {"5", "Смирнова", "Ёлка", "", "", "1.5", "Смирнова Ёлка", "формула"},
      {"6", "Ли", "Мин", "", "", "", "Отдел ?", "иероглиф"},
  };
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].cells, expected[i]) << "row " << i + 1;
  for (size_t i = 0; i < 6; ++i) EXPECT_TRUE(rows[i].status.ok()) << rows[i].status.message();
  EXPECT_EQ(rows[5].notWhole, std::vector<int32_t>{5});
  EXPECT_TRUE(rows[1].notWhole.empty());

  // The rejects-file line: a field with a semicolon quoted, a double quote written as "?".
  EXPECT_EQ(rows[2].text, "2;Петрова;Анна;Сергеевна;004567;01.12.1985;ООО ?Ромашка?;в кавычках");
  EXPECT_EQ(rows[3].text, "3;Сидоров;Пётр;;12,345;15.06.2001;\"Склад; точка\";с запятой");

  // A character Windows-1251 lacks rejects its line with the character named.
  EXPECT_EQ(rows[6].status.code(), Status::Code::kRejected);
  EXPECT_EQ(rows[6].reason, RejectReason::kNotConverted);
  EXPECT_NE(rows[6].status.message().find("U+6F22"), std::string::npos) << rows[6].status.message();
  EXPECT_NE(rows[6].status.message().find("written as \"?\""), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Formats, PeopleTest, ::testing::Values("people.xlsx", "people.ods"));

class LayoutTest : public ::testing::TestWithParam<const char*> {};

TEST_P(LayoutTest, FormatsMergedCellsAndSheets) {
  const std::vector<ReadRow> rows = ReadAll(GetParam());
  ASSERT_EQ(rows.size(), 4u);
  // A format of zeros keeps its leading zeros; a date-time shows its date; a merged cell's
  // value is in its top-left cell only.
  EXPECT_EQ(rows[1].cells, (Cells{"7", "Орлов Ян", "000042", "Общий отдел", "05.03.2024", "0.25"}));
  EXPECT_EQ(rows[2].cells, (Cells{"8.5", "Лисина Ива", "", "", "06.03.2024"}));
  EXPECT_EQ(rows[3].cells, (Cells{"9", "Щукин Лев", "12.5", "Склад"}));
  EXPECT_EQ(rows[1].notWhole, std::vector<int32_t>{5});
  EXPECT_EQ(rows[2].notWhole, std::vector<int32_t>{0});
  EXPECT_EQ(rows[3].notWhole, std::vector<int32_t>{2});

  // A name first, then a number counted from 1; hidden sheets count.
  const std::vector<std::pair<std::string, std::string>> choices = {
      {"Второй", "Быков Ян"}, {"3", "Быков Ян"}, {"Скрытый", ""}, {"2", ""}, {"1", "Орлов Ян"}};
  for (const auto& [choice, second] : choices) {
    const std::vector<ReadRow> chosen = ReadAll(GetParam(), choice);
    ASSERT_FALSE(chosen.empty()) << choice;
    if (second.empty())
      EXPECT_EQ(chosen[0].cells, Cells{"скрытый"}) << choice;
    else
      EXPECT_EQ(chosen[1].cells.at(1), second) << choice;
  }
  std::unique_ptr<SheetSource> source;
  const Status missing = SheetSource::Open(Fixture(GetParam()), "Нет", &source);
  EXPECT_EQ(missing.code(), Status::Code::kRejected);
  EXPECT_NE(missing.message().find("\"Люди\", \"Скрытый\", \"Второй\""), std::string::npos)
      << missing.message();
  EXPECT_EQ(SheetSource::Open(Fixture(GetParam()), "4", &source).code(), Status::Code::kRejected);
}

INSTANTIATE_TEST_SUITE_P(Formats, LayoutTest, ::testing::Values("layout.xlsx", "layout.ods"));

TEST_P(LayoutTest, TheSheetsAreListedInTheirOrder) {
  std::vector<std::string> names;
  ASSERT_TRUE(ListSheets(Fixture(GetParam()), &names).ok());
  EXPECT_EQ(names, (std::vector<std::string>{"Люди", "Скрытый", "Второй"}));
  EXPECT_EQ(ListSheets(Fixture("old.xls"), &names).code(), Status::Code::kRejected);
}

TEST(SheetTest, NumbersThatAreNotWholeRejectOnlyTheIdAndCardColumns) {
  TImportProfile profile;
  profile.Id = 0;
  profile.FullName = 1;
  profile.Card = 2;
  Row row(profile);
  const std::vector<ReadRow> rows = ReadAll("layout.xlsx");
  ASSERT_EQ(rows.size(), 4u);
  auto parse = [&](const ReadRow& r) {
    std::vector<std::string> cells;
    for (const std::string& c : r.cells) cells.push_back(Utf8ToCp1251Replacing(c));
    return row.ParseCells(cells, r.notWhole);
  };
  EXPECT_TRUE(parse(rows[1]).ok());  // 0.25 is in no column of the profile
  const Status id = parse(rows[2]);
  EXPECT_EQ(row.Reason(), RejectReason::kSheetNumber);
  EXPECT_NE(id.message().find("format the Id column as text"), std::string::npos) << id.message();
  const Status card = parse(rows[3]);
  EXPECT_EQ(row.Reason(), RejectReason::kSheetNumber);
  EXPECT_NE(card.message().find("format the Card column as text"), std::string::npos);
}

// A profile maps a sheet by the same column numbers as a text file of the same rows: the row's
// own semicolon line, split by the splitter, gives the fields the cells gave (a double quote,
// which the line writes as "?", aside).
TEST(SheetTest, TheCellsAreTheFieldsOfTheSameRowsAsText) {
  TImportProfile none;
  Row cells(none), text(none);
  for (const char* name : {"people.xlsx", "people.ods", "layout.xlsx", "layout.ods"}) {
    std::unique_ptr<SheetSource> source;
    ASSERT_TRUE(SheetSource::Open(Fixture(name), "", &source).ok()) << name;
    SourceLine line;
    for (int n = 1;; ++n) {
      source->Next(&line);
      if (line.EndsRun()) break;
      (void)cells.ParseCells(line.cells, {});
      (void)text.ParseLine(line.text);
      bool quote = false;
      for (const std::string& c : line.cells) quote = quote || c.find('"') != std::string::npos;
      if (!quote)
        EXPECT_EQ(cells.RowFields, text.RowFields) << name << " row " << n;
      else
        EXPECT_NE(cells.RowFields, text.RowFields) << name << " row " << n;
    }
  }
}

TEST(SheetTest, DatesOfThe1904SystemAndFormulasWithoutTheirValue) {
  const std::vector<ReadRow> dates = ReadAll("date1904.xlsx");
  ASSERT_EQ(dates.size(), 7u);
  EXPECT_EQ(dates[1].cells.at(5), "01.02.1994");  // the serial of 31.01.1990, counted from 1904
  const std::vector<ReadRow> formula = ReadAll("formula-without-value.xlsx");
  ASSERT_EQ(formula.size(), 7u);
  EXPECT_TRUE(formula[4].status.ok());
  EXPECT_EQ(formula[5].status.code(), Status::Code::kRejected);
  EXPECT_EQ(formula[5].reason, RejectReason::kSheetFormula);
  EXPECT_NE(formula[5].status.message().find("cell 6 is a formula"), std::string::npos)
      << formula[5].status.message();
}

TEST(SheetTest, TheFileIsKnownByItsContent) {
  const std::vector<std::pair<std::string, FileKind>> kinds = {
      {"people.xlsx", FileKind::kXlsx}, {"people.ods", FileKind::kOds},
      {"old.xls", FileKind::kOle2},     {"plain.zip", FileKind::kZip},
      {"people.csv", FileKind::kText},  {"layout.fods", FileKind::kText},
  };
  for (const auto& [name, kind] : kinds) EXPECT_EQ(SniffFile(Fixture(name)), kind) << name;
}

#ifndef _WIN32
// A pipe is read once, from its first byte: looking for a workbook takes nothing from it.
TEST(SheetTest, APipeIsNotLookedInto) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "PK\x03\x04rest", 8), 8);
  close(fds[1]);
  const std::string path = "/dev/fd/" + std::to_string(fds[0]);
  EXPECT_EQ(SniffFile(path), FileKind::kText);
  char bytes[16] = {};
  EXPECT_EQ(read(fds[0], bytes, sizeof bytes), 8);
  EXPECT_EQ(std::string(bytes, 2), "PK");
  close(fds[0]);
}
#endif

TEST(SheetTest, FilesThatCannotBeReadSayWhy) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"old.xls", "save it as an Excel workbook (.xlsx)"},
      {"no-sheets.xlsx", "the workbook has no sheet"},
      {"truncated.xlsx", "the archive is damaged"},
      {"damaged-sheet.xlsx", "damaged"},
      {"plain.zip", "neither an Excel workbook (.xlsx) nor an OpenDocument spreadsheet"},
  };
  for (const auto& [name, words] : cases) {
    std::unique_ptr<SheetSource> source;
    const Status s = SheetSource::Open(Fixture(name), "", &source);
    EXPECT_EQ(s.code(), Status::Code::kRejected) << name;
    EXPECT_NE(s.message().find(words), std::string::npos) << name << ": " << s.message();
    EXPECT_EQ(source, nullptr) << name;
  }
}

// XML that breaks after the rows the archive holds whole: the rows before it come, then the
// reading ends as a read error does, never as the end of the sheet.
TEST(SheetTest, BrokenXmlEndsTheReadingAsAReadError) {
  std::unique_ptr<SheetSource> source;
  ASSERT_TRUE(SheetSource::Open(Fixture("broken-xml.xlsx"), "", &source).ok());
  SourceLine line;
  int rows = 0;
  for (;;) {
    source->Next(&line);
    if (line.EndsRun() || EndsReading(line.status)) break;
    ++rows;
  }
  EXPECT_EQ(line.status.code(), Status::Code::kIoError) << line.status.message();
  EXPECT_NE(line.status.message().find("not well-formed"), std::string::npos);
  EXPECT_EQ(source->ReadStatus().code(), Status::Code::kIoError);
  EXPECT_LE(rows, 7);
}

TEST(SheetTest, TheSampleReadsASpreadsheetAsTheRunDoes) {
  Sample sample;
  ASSERT_TRUE(ReadSample(Fixture("people.ods"), TextEncoding::kAuto, 3, &sample).ok());
  ASSERT_EQ(sample.lines.size(), 3u);
  ASSERT_EQ(sample.cells.size(), 3u);
  EXPECT_EQ(Cp1251ToUtf8(sample.cells[2].cells.at(6)), "ООО \"Ромашка\"");
  EXPECT_TRUE(sample.cut);
  Sample second;
  ASSERT_TRUE(ReadSample(Fixture("layout.xlsx"), TextEncoding::kAuto, 10, &second, "Второй").ok());
  ASSERT_EQ(second.lines.size(), 2u);
  EXPECT_FALSE(second.cut);
  EXPECT_EQ(ReadSample(Fixture("old.xls"), TextEncoding::kAuto, 10, &second).code(),
            Status::Code::kRejected);
}

}  // namespace
}  // namespace lomaxit
