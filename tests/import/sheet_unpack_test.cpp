// A sheet's archive entry unpacked side by side, stretch by stretch, gives the rows the entry
// unpacked whole gives, and a damaged entry is refused when the workbook is opened; an
// OpenDocument sheet read in pieces gives the rows it gives read whole.
#include <gtest/gtest.h>
#include <minizip/zip.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "import/sheet.h"

namespace lomaxit {
namespace {

const char* kWorkbook =
    R"(<?xml version="1.0"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="A" sheetId="1" r:id="rId1"/></sheets></workbook>)";
const char* kRels =
    R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="worksheet" Target="worksheets/sheet1.xml"/></Relationships>)";

// Rows of inline strings and numbers, varied enough that deflate ends many blocks in them.
std::string SheetXml(int rows) {
  std::string xml =
      R"(<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)";
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (int r = 1; r <= rows; ++r) {
    xml += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\"><v>" +
           std::to_string(next() % 1000000) + "</v></c><c r=\"B" + std::to_string(r) +
           "\" t=\"inlineStr\"><is><t>Иванов-" + std::to_string(next() % 100000) +
           "</t></is></c><c r=\"C" + std::to_string(r) + "\" t=\"inlineStr\"><is><t>" +
           std::to_string(next()) + " " + std::to_string(next()) + "</t></is></c></row>\n";
  }
  return xml + "</sheetData></worksheet>";
}

// The raw deflate stream of `data`.
std::string Deflate(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The sheet's entry as given: deflated `packed` bytes said to unpack to `size` bytes of CRC
// `crc`, however true that is.
struct SheetEntry {
  std::string packed;
  uLong size = 0;
  uLong crc = 0;
};

SheetEntry TrueEntry(const std::string& xml) {
  return {Deflate(xml), static_cast<uLong>(xml.size()),
          crc32(0, reinterpret_cast<const Bytef*>(xml.data()), static_cast<uInt>(xml.size()))};
}

// Writes `parts` (name, bytes) deflated into a new archive.
std::string WriteArchive(const std::vector<std::pair<std::string, std::string>>& parts) {
  char name[] = "/tmp/lomaxit-unpack-XXXXXX";
  const int fd = mkstemp(name);
  close(fd);
  zipFile zip = zipOpen64(name, APPEND_STATUS_CREATE);
  for (const auto& [part, data] : parts) {
    zip_fileinfo info{};
    zipOpenNewFileInZip(zip, part.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6);
    zipWriteInFileInZip(zip, data.data(), static_cast<unsigned>(data.size()));
    zipCloseFileInZip(zip);
  }
  zipClose(zip, nullptr);
  return name;
}

class Workbook {
 public:
  explicit Workbook(const SheetEntry& sheet) {
    char name[] = "/tmp/lomaxit-unpack-XXXXXX";
    const int fd = mkstemp(name);
    close(fd);
    path_ = name;
    zipFile zip = zipOpen64(path_.c_str(), APPEND_STATUS_CREATE);
    for (const auto& [part, data] :
         {std::pair<const char*, std::string>{"xl/workbook.xml", kWorkbook},
          {"xl/_rels/workbook.xml.rels", kRels}}) {
      zip_fileinfo info{};
      zipOpenNewFileInZip(zip, part, &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6);
      zipWriteInFileInZip(zip, data.data(), static_cast<unsigned>(data.size()));
      zipCloseFileInZip(zip);
    }
    zip_fileinfo info{};
    zipOpenNewFileInZip2(zip, "xl/worksheets/sheet1.xml", &info, nullptr, 0, nullptr, 0, nullptr,
                         Z_DEFLATED, 6, 1);
    zipWriteInFileInZip(zip, sheet.packed.data(), static_cast<unsigned>(sheet.packed.size()));
    zipCloseFileInZipRaw(zip, sheet.size, sheet.crc);
    zipClose(zip, nullptr);
  }
  ~Workbook() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Reading {
  Status opened;
  std::vector<std::string> lines;  // each line's fields, or its status
  Status end;
  int64_t stretches = 0;
};

Reading Read(const std::string& path, const SheetReading& how, const std::string& sheet = "") {
  Reading reading;
  std::unique_ptr<SheetSource> source;
  reading.opened = SheetSource::Open(path, sheet, &source, how);
  if (!reading.opened.ok()) return reading;
  reading.stretches = source->SheetStretches();
  SourceLine line;
  for (;;) {
    source->Next(&line);
    if (line.EndsRun() || EndsReading(line.status)) break;
    std::string fields = line.status.ok() ? "" : line.status.message() + ": ";
    for (const std::string& cell : line.cells) fields += cell + "|";
    reading.lines.push_back(fields);
  }
  reading.end = source->ReadStatus();
  return reading;
}

constexpr SheetReading kWhole{-1};

TEST(SheetUnpackTest, TheStretchesGiveTheRowsTheWholeEntryGives) {
  const std::string xml = SheetXml(6000);
  const Workbook book(TrueEntry(xml));
  const Reading whole = Read(book.path(), kWhole);
  ASSERT_TRUE(whole.opened.ok()) << whole.opened.message();
  ASSERT_EQ(whole.lines.size(), 6000u);
  EXPECT_EQ(whole.stretches, 0);
  struct Case {
    int parsers;
    size_t stretch;
  };
  for (const Case c : {Case{1, 1}, Case{3, 1}, Case{3, 40000}, Case{2, 100000}}) {
    SCOPED_TRACE("parsers " + std::to_string(c.parsers) + ", stretch " + std::to_string(c.stretch));
    const Reading side = Read(book.path(), SheetReading{c.parsers, 4096, c.stretch});
    ASSERT_TRUE(side.opened.ok()) << side.opened.message();
    // Really unpacked in stretches: the entry is over 600 KB, so deflate ended many blocks.
    EXPECT_GE(side.stretches, c.stretch == 1 ? 5 : 2);
    EXPECT_EQ(side.lines, whole.lines);
    EXPECT_TRUE(side.end.ok()) << side.end.message();
  }
}

TEST(SheetUnpackTest, ADamagedEntryIsRefusedWhenTheWorkbookIsOpened) {
  const std::string xml = SheetXml(3000);
  const SheetEntry good = TrueEntry(xml);
  SheetEntry wrongCrc = good;
  wrongCrc.crc ^= 1;
  SheetEntry flipped = good;
  flipped.packed[flipped.packed.size() / 2] ^= 0x10;
  SheetEntry cut = good;
  cut.packed.resize(cut.packed.size() * 3 / 4);
  SheetEntry longer = good;  // says it unpacks to more than it does
  longer.size += 1;
  struct Case {
    const char* name;
    SheetEntry entry;
  };
  for (const Case& c : {Case{"a wrong CRC", wrongCrc}, Case{"a flipped byte", flipped},
                        Case{"data cut short", cut}, Case{"a size too large", longer}}) {
    SCOPED_TRACE(c.name);
    const Workbook book(c.entry);
    const Reading side = Read(book.path(), SheetReading{3, 4096, 1});
    EXPECT_EQ(side.opened.code(), Status::Code::kRejected) << side.opened.message();
    EXPECT_NE(side.opened.message().find("cannot be unpacked"), std::string::npos)
        << side.opened.message();
    EXPECT_TRUE(side.lines.empty());
    const Reading whole = Read(book.path(), kWhole);
    EXPECT_EQ(whole.opened.code(), side.opened.code());
    EXPECT_EQ(whole.opened.message(), side.opened.message());
  }
}

TEST(SheetUnpackTest, AReadingLeftHalfWayStopsItsThreads) {
  const Workbook book(TrueEntry(SheetXml(6000)));
  for (int i = 0; i < 20; ++i) {
    std::unique_ptr<SheetSource> source;
    ASSERT_TRUE(SheetSource::Open(book.path(), "", &source, SheetReading{3, 1024, 1}).ok());
    SourceLine line;
    for (int n = 0; n < i * 10; ++n) {
      source->Next(&line);
      ASSERT_TRUE(line.sheet) << n;
    }
  }  // each source goes with its stretches and pieces still under way
}

// Two tables of OpenDocument rows with what a row can hold: paragraphs, spaces and line breaks,
// shown numbers with leading zeros, dates, repeated and covered cells, a comment's text, a
// table inside a cell, an XML comment holding a row's tag, repeated rows.
std::string OdsContent(int rows) {
  std::string xml =
      R"(<?xml version="1.0" encoding="UTF-8"?><office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:office2="urn:oasis:names:tc:opendocument:xmlns:office:1.0"><office:body><office:spreadsheet>)";
  for (int t = 1; t <= 2; ++t) {
    xml += "<table:table table:name=\"Лист" + std::to_string(t) + "\">";
    for (int r = 1; r <= rows; ++r) {
      const std::string n = std::to_string(r * t);
      xml +=
          r % 50 == 0 ? "<table:table-row table:number-rows-repeated=\"2\">" : "<table:table-row>";
      xml += "<table:table-cell office:value-type=\"float\" office:value=\"" + n + "\"><text:p>" +
             std::string(6 - std::min<size_t>(6, n.size()), '0') + n +
             "</text:p></table:table-cell>";
      xml += "<table:table-cell office:value-type=\"string\"><text:p>Петров<text:s text:c=\"2\"/>" +
             n + "</text:p><text:p>вторая<text:line-break/>строка</text:p></table:table-cell>";
      xml += "<table:table-cell office:value-type=\"date\" office:date-value=\"1990-01-" +
             std::to_string(1 + r % 28) + "\"><text:p>x</text:p></table:table-cell>";
      xml +=
          "<table:table-cell table:number-columns-repeated=\"2\" "
          "office:value-type=\"string\"><text:p>;\"</text:p></table:table-cell>";
      if (r % 7 == 0)
        xml +=
            "<table:table-cell><office:annotation><text:p>заметка</text:p></"
            "office:annotation><text:p>с заметкой</text:p></table:table-cell>";
      // Late in the table, so that most of it is read in pieces before the cut that lands
      // in these sends the rest to be read in turn.
      if (r % 11 == 0 && r > rows - 100)
        xml +=
            "<table:table-cell><table:table><table:table-row><table:table-cell><text:p>внутри</"
            "text:p></table:table-cell></table:table-row></table:table><text:p>снаружи</text:p></"
            "table:table-cell>";
      if (r % 13 == 0 && r > rows - 100) xml += "<!-- <table:table-row> -->";
      xml +=
          "<table:covered-table-cell/><table:table-cell office:value-type=\"percentage\" "
          "office:value=\"0.5\"><text:p>50%</text:p></table:table-cell>";
      xml += "</table:table-row>\n";
    }
    xml += "</table:table>";
  }
  return xml + "</office:spreadsheet></office:body></office:document-content>";
}

TEST(SheetUnpackTest, OpenDocumentRowsInPiecesAreTheRowsReadWhole) {
  const std::string path =
      WriteArchive({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
                    {"content.xml", OdsContent(3000)}});
  for (const char* sheet : {"", "2", "Лист1"}) {
    SCOPED_TRACE(std::string("sheet \"") + sheet + "\"");
    std::unique_ptr<SheetSource> whole, side;
    ASSERT_TRUE(SheetSource::Open(path, sheet, &whole, kWhole).ok());
    ASSERT_TRUE(SheetSource::Open(path, sheet, &side, SheetReading{3, 512, 1}).ok());
    SourceLine a, b;
    int64_t lines = 0;
    for (;; ++lines) {
      whole->Next(&a);
      side->Next(&b);
      ASSERT_EQ(a.cells, b.cells) << "line " << lines;
      ASSERT_EQ(a.text, b.text) << "line " << lines;
      ASSERT_EQ(a.status.message(), b.status.message()) << "line " << lines;
      ASSERT_EQ(a.EndsRun(), b.EndsRun()) << "line " << lines;
      if (a.EndsRun() || EndsReading(a.status)) break;
    }
    EXPECT_GE(lines, 3000);
    EXPECT_EQ(whole->CountRemainingLines(), side->CountRemainingLines());
    EXPECT_TRUE(side->ReadStatus().ok()) << side->ReadStatus().message();
    EXPECT_EQ(whole->SheetPieces().sideBySide, 0);
    // Most of the first table's rows in pieces; from the first cut in the nested table or
    // the comment on, in turn.
    EXPECT_GT(side->SheetPieces().sideBySide, 100);
    EXPECT_GT(side->SheetPieces().inTurn, 0);
    EXPECT_GT(side->SheetStretches(), 2);
  }
  unlink(path.c_str());
}

TEST(SheetUnpackTest, TheFixturesReadInPiecesAreTheFixturesReadWhole) {
  for (const char* name : {"demo-people.ods", "layout.ods", "people.ods", "demo-people.xlsx",
                           "layout.xlsx", "people.xlsx", "date1904.xlsx"}) {
    SCOPED_TRACE(name);
    const std::string path = std::string(LOMAXIT_SHEET_FIXTURES) + "/" + name;
    std::vector<std::string> sheets;
    ASSERT_TRUE(ListSheets(path, &sheets).ok());
    for (size_t n = 1; n <= sheets.size(); ++n) {
      const Reading whole = Read(path, kWhole, std::to_string(n));
      const Reading side = Read(path, SheetReading{2, 1, 1}, std::to_string(n));
      EXPECT_EQ(whole.opened.message(), side.opened.message());
      EXPECT_EQ(whole.lines, side.lines) << "sheet " << n;
      EXPECT_EQ(whole.end.message(), side.end.message());
    }
  }
}

// XML that is not well-formed ends the reading where it is met: the rows before it come first,
// as the lines before a read error of a text file do, however the part was cut for parsing.
TEST(SheetUnpackTest, TheRowsBeforeBrokenXmlComeBeforeItsFailure) {
  const std::string sheet =
      R"(<?xml version="1.0"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)"
      R"(<row r="1"><c><v>1</v></c></row><row r="2"><c><v>2</v></c></row><row r="3"><c><v>3</v></c></row>)"
      R"(<row r="4"><c><v>4</v></x></row><row r="5"><c><v>5</v></c></row></sheetData></worksheet>)";
  const std::string path = WriteArchive({{"xl/workbook.xml", kWorkbook},
                                         {"xl/_rels/workbook.xml.rels", kRels},
                                         {"xl/worksheets/sheet1.xml", sheet}});
  for (const SheetReading& how : {kWhole, SheetReading{2, 1, 0}}) {
    std::unique_ptr<SheetSource> source;
    ASSERT_TRUE(SheetSource::Open(path, "", &source, how).ok());
    SourceLine line;
    for (const char* id : {"1", "2", "3"}) {
      source->Next(&line);
      ASSERT_TRUE(line.status.ok()) << line.status.message();
      ASSERT_EQ(line.cells, std::vector<std::string>{id});
    }
    source->Next(&line);
    EXPECT_EQ(line.status.code(), Status::Code::kIoError);
    EXPECT_NE(line.status.message().find("not well-formed XML (line 1: mismatched tag)"),
              std::string::npos)
        << line.status.message();
    EXPECT_EQ(source->ReadStatus().code(), Status::Code::kIoError);
  }
  unlink(path.c_str());
}

// Numbers in a date format that no spreadsheet shows as a date (before its first day, after
// 31.12.9999, far beyond any) are the numbers the file writes; the others are dates.
TEST(SheetUnpackTest, ADateStyledNumberNoSpreadsheetShowsAsADateIsTheNumber) {
  const std::string sheet =
      R"(<?xml version="1.0"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData><row r="1"><c r="A1" s="1"><v>43831</v></c><c r="B1" s="1"><v>4.1e83</v></c><c r="C1" s="1"><v>-5</v></c><c r="D1" s="1"><v>2958466</v></c><c r="E1" s="1"><v>2958465.5</v></c></row></sheetData></worksheet>)";
  const std::string path = WriteArchive(
      {{"xl/workbook.xml", kWorkbook},
       {"xl/_rels/workbook.xml.rels", kRels},
       {"xl/styles.xml",
        R"(<?xml version="1.0"?><styleSheet><cellXfs count="2"><xf numFmtId="0"/><xf numFmtId="14"/></cellXfs></styleSheet>)"},
       {"xl/worksheets/sheet1.xml", sheet}});
  for (const SheetReading& how : {kWhole, SheetReading{}}) {
    const Reading read = Read(path, how);
    ASSERT_TRUE(read.opened.ok()) << read.opened.message();
    ASSERT_EQ(read.lines.size(), 1u);
    EXPECT_EQ(read.lines[0], "01.01.2020|4.1e83|-5|2958466|31.12.9999|");
  }
  unlink(path.c_str());
}

}  // namespace
}  // namespace lomaxit
