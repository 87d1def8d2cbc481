// Any bytes read as a workbook end, and every row they give is one the splitter could have
// made: at most 100 fields, each trimmed, none holding a line break; the rejects-file line holds
// no double quote. The first byte chooses what the rest is: a whole file (0), the sheet XML of
// an .xlsx (1) or the content.xml of an .ods (2), the other parts being a plain workbook's.
#include <minizip/zip.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "import/sheet.h"

namespace {

using Parts = std::vector<std::pair<const char*, std::string>>;

bool WriteZip(const std::string& path, const Parts& parts) {
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (zip == nullptr) return false;
  for (const auto& [name, data] : parts) {
    zip_fileinfo info{};
    if (zipOpenNewFileInZip(zip, name, &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 1) !=
        ZIP_OK)
      break;
    zipWriteInFileInZip(zip, data.data(), static_cast<unsigned>(data.size()));
    zipCloseFileInZip(zip);
  }
  return zipClose(zip, nullptr) == ZIP_OK;
}

const char* kWorkbook =
    R"(<?xml version="1.0"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><workbookPr date1904="false"/><sheets><sheet name="A" sheetId="1" r:id="rId1"/></sheets></workbook>)";
const char* kRels =
    R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="worksheet" Target="worksheets/sheet1.xml"/></Relationships>)";
const char* kStyles =
    R"(<?xml version="1.0"?><styleSheet><numFmts count="2"><numFmt numFmtId="164" formatCode="000000"/><numFmt numFmtId="165" formatCode="DD.MM.YYYY"/></numFmts><cellXfs count="3"><xf numFmtId="0"/><xf numFmtId="164"/><xf numFmtId="165"/></cellXfs></styleSheet>)";
const char* kShared =
    R"(<?xml version="1.0"?><sst><si><t>Иванов</t></si><si><r><t>a;</t></r><r><t xml:space="preserve"> "b"
</t></r></si></sst>)";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  char name[] = "/tmp/fuzz-sheet-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return 0;
  close(fd);
  const std::string path = name;
  switch (data[0] % 3) {
    case 0: {
      std::ofstream(path, std::ios::binary).write(body.data(), static_cast<long>(body.size()));
      break;
    }
    case 1:
      WriteZip(path, {{"xl/workbook.xml", kWorkbook},
                      {"xl/_rels/workbook.xml.rels", kRels},
                      {"xl/styles.xml", kStyles},
                      {"xl/sharedStrings.xml", kShared},
                      {"xl/worksheets/sheet1.xml", std::string(body)}});
      break;
    default:
      WriteZip(path, {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
                      {"content.xml", std::string(body)}});
      break;
  }
  std::unique_ptr<lomaxit::SheetSource> source;
  if (lomaxit::SheetSource::Open(path, "", &source).ok()) {
    lomaxit::SourceLine line;
    for (int i = 0; i < 10000; ++i) {
      source->Next(&line);
      if (line.EndsRun() || lomaxit::EndsReading(line.status)) break;
      if (line.cells.size() > 100) abort();
      for (const std::string& cell : line.cells) {
        if (!cell.empty() &&
            (static_cast<uint8_t>(cell.front()) <= 32 || static_cast<uint8_t>(cell.back()) <= 32))
          abort();
        if (cell.find_first_of("\r\n") != std::string::npos) abort();
      }
      if (line.text.find('"') != std::string::npos && line.text.find(';') == std::string::npos)
        abort();
    }
    (void)source->CountRemainingLines();
  }
  unlink(path.c_str());
  return 0;
}
