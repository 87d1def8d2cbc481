// A sheet's archive entry unpacked side by side, stretch by stretch, gives the rows the entry
// unpacked whole gives, and a damaged entry is refused when the workbook is opened.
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

Reading Read(const std::string& path, const SheetReading& how) {
  Reading reading;
  std::unique_ptr<SheetSource> source;
  reading.opened = SheetSource::Open(path, "", &source, how);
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
    bool wholeSeesIt;  // the whole entry's check (minizip's) tells it too
  };
  for (const Case& c :
       {Case{"a wrong CRC", wrongCrc, true}, Case{"a flipped byte", flipped, true},
        Case{"data cut short", cut, true}, Case{"a size too large", longer, false}}) {
    SCOPED_TRACE(c.name);
    const Workbook book(c.entry);
    const Reading side = Read(book.path(), SheetReading{3, 4096, 1});
    EXPECT_EQ(side.opened.code(), Status::Code::kRejected) << side.opened.message();
    EXPECT_NE(side.opened.message().find("cannot be unpacked"), std::string::npos)
        << side.opened.message();
    EXPECT_TRUE(side.lines.empty());
    if (c.wholeSeesIt) {
      const Reading whole = Read(book.path(), kWhole);
      EXPECT_EQ(whole.opened.code(), side.opened.code());
      EXPECT_EQ(whole.opened.message(), side.opened.message());
    }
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

}  // namespace
}  // namespace lomaxit
