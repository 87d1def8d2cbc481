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
#include "tests/fuzz/workbook_parts.h"

namespace {

using lomaxit::fuzz::kRels;
using lomaxit::fuzz::kShared;
using lomaxit::fuzz::kStyles;
using lomaxit::fuzz::kWorkbook;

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
