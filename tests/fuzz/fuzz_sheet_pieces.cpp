// A workbook read whole by one parser and read in pieces side by side gives the same Open
// status, the same lines and the same end; abort() on any difference. The first byte chooses
// the pieces: bits 0-1 the parsers (1-4), bits 2-4 a piece's least length (1 byte to 4 KiB);
// bit 6 the workbook: an .xlsx or an .ods; bit 5 what the rest is: for an .xlsx the sheet XML
// (the other parts a plain workbook's, as in fuzz_sheet) or the shared strings (the sheet a
// plain one that shows them), for an .ods its content.xml read as the first sheet or as the
// second. With bit 7 the sheet's entry is also unpacked side by side, from every deflate block
// on, and the second byte chooses how the archive is deflated (bits 0-1 the level, 2-3 the
// memory, which bounds a block's length, 4-6 the strategy), so that small parts end many blocks.
//
// The lines are compared up to the first that ends the reading (the rows met before a failure
// come before it either way), and so are the lines a run ending at the first empty line did not
// go on to. With FUZZ_SHEET_PIECES_SHOW set, each input tells what the reading in pieces took
// (lines, pieces side by side and in turn, stretches), to check that a seed reaches them.
#include <minizip/zip.h>
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

struct Deflating {
  int level = 1, memory = 8, strategy = Z_DEFAULT_STRATEGY;
};

// The parts deflated as `how` says, but an .ods's mimetype: stored, as an office suite writes it.
bool WriteZip(const std::string& path, const Parts& parts, const Deflating& how) {
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (zip == nullptr) return false;
  for (const auto& [name, data] : parts) {
    zip_fileinfo info{};
    const bool stored = std::string_view(name) == "mimetype";
    if (zipOpenNewFileInZip3(zip, name, &info, nullptr, 0, nullptr, 0, nullptr,
                             stored ? 0 : Z_DEFLATED, stored ? 0 : how.level, 0, -MAX_WBITS,
                             how.memory, how.strategy, nullptr, 0) != ZIP_OK)
      break;
    zipWriteInFileInZip(zip, data.data(), static_cast<unsigned>(data.size()));
    zipCloseFileInZip(zip);
  }
  return zipClose(zip, nullptr) == ZIP_OK;
}

// Shows the first strings, one row each.
const char* kSheet =
    R"(<?xml version="1.0"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData><row><c t="s"><v>0</v></c><c t="s"><v>1</v></c></row><row><c t="s"><v>2</v></c><c t="s"><v>3</v></c></row><row><c t="s"><v>4</v></c><c t="s"><v>5</v></c><c t="s"><v>6</v></c><c t="s"><v>7</v></c></row></sheetData></worksheet>)";

std::string Describe(const lomaxit::Status& s) {
  return std::to_string(static_cast<int>(s.code())) + " " + s.message();
}

std::string Describe(const lomaxit::SourceLine& l) {
  std::string out = Describe(l.status) + "|" + std::to_string(static_cast<int>(l.reason)) + "|" +
                    (l.sheet ? "s" : "-") + (l.EndsRun() ? "e" : "-") + "|" + l.text + "|" + l.raw +
                    "|" + l.rawNote + "|";
  for (const std::string& c : l.cells) out += c + "\x1f";
  out += "|";
  for (const int32_t c : l.notWhole) out += std::to_string(c) + ",";
  return out;
}

struct Reading {
  std::string open, end, remaining;
  std::vector<std::string> lines;
  lomaxit::SheetSource::PieceCounts sheet, strings;
  int64_t stretches = 0;
};

// The lines up to the first that ends the reading.
Reading Read(const std::string& path, const std::string& sheet, const lomaxit::SheetReading& how) {
  Reading r;
  std::unique_ptr<lomaxit::SheetSource> source;
  const lomaxit::Status opened = lomaxit::SheetSource::Open(path, sheet, &source, how);
  r.open = Describe(opened);
  if (!opened.ok()) return r;
  lomaxit::SourceLine line;
  for (int i = 0; i < 3000; ++i) {
    source->Next(&line);
    r.lines.push_back(Describe(line));
    if (lomaxit::EndsReading(line.status)) break;
  }
  r.end = Describe(source->ReadStatus());
  r.sheet = source->SheetPieces();
  r.strings = source->StringPieces();
  r.stretches = source->SheetStretches();
  // As a run reads: up to the first line that ends it, then the lines it did not go on to.
  if (lomaxit::SheetSource::Open(path, sheet, &source, how).ok()) {
    for (int i = 0; i < 3000; ++i) {
      source->Next(&line);
      if (line.EndsRun() || lomaxit::EndsReading(line.status)) break;
    }
    const int64_t more = source->CountRemainingLines();
    r.remaining = std::to_string(more) + " " + Describe(source->ReadStatus());
  }
  return r;
}

void Differs(const char* what, const std::string& ref, const std::string& got) {
  std::fprintf(stderr, "the readings differ (%s):\n  whole:  %s\n  pieces: %s\n", what, ref.c_str(),
               got.c_str());
  abort();
}

void Compare(const std::vector<std::string>& ref, const std::vector<std::string>& got,
             const char* what) {
  for (size_t i = 0; i < ref.size() || i < got.size(); ++i) {
    const std::string a = i < ref.size() ? ref[i] : "(none)";
    const std::string b = i < got.size() ? got[i] : "(none)";
    if (a != b) Differs(what, a, b);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr size_t kPieces[8] = {1, 2, 7, 30, 100, 400, 1500, 4096};
  lomaxit::SheetReading pieces;
  pieces.parsers = 1 + (data[0] & 3);
  pieces.piece = kPieces[(data[0] >> 2) & 7];
  const bool other = (data[0] & 0x20) != 0;
  const bool ods = (data[0] & 0x40) != 0;
  Deflating deflating;
  size_t head = 1;
  if ((data[0] & 0x80) != 0) {
    if (size < 2) return 0;
    static constexpr int kLevels[4] = {0, 1, 6, 9};
    static constexpr int kMemory[4] = {1, 2, 4, 8};
    static constexpr int kStrategies[8] = {
        Z_DEFAULT_STRATEGY, Z_FILTERED,         Z_HUFFMAN_ONLY,    Z_RLE, Z_FIXED,
        Z_DEFAULT_STRATEGY, Z_DEFAULT_STRATEGY, Z_DEFAULT_STRATEGY};
    pieces.stretch = 1;
    deflating.level = kLevels[data[1] & 3];
    deflating.memory = kMemory[(data[1] >> 2) & 3];
    deflating.strategy = kStrategies[(data[1] >> 4) & 7];
    head = 2;
  }
  const std::string body(reinterpret_cast<const char*>(data) + head, size - head);
  char name[] = "/tmp/fuzz-sheet-pieces-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return 0;
  close(fd);
  const std::string path = name;
  if (ods)
    WriteZip(
        path,
        {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}, {"content.xml", body}},
        deflating);
  else
    WriteZip(path,
             {{"xl/workbook.xml", kWorkbook},
              {"xl/_rels/workbook.xml.rels", kRels},
              {"xl/styles.xml", kStyles},
              {"xl/sharedStrings.xml", other ? body : kShared},
              {"xl/worksheets/sheet1.xml", other ? kSheet : body}},
             deflating);
  const std::string sheet = ods && other ? "2" : "";
  const Reading ref = Read(path, sheet, {.parsers = -1});
  const Reading got = Read(path, sheet, pieces);
  unlink(path.c_str());
  if (ref.sheet.sideBySide != 0 || ref.strings.sideBySide != 0 || ref.stretches != 0)
    Differs("the whole part's reading took pieces or stretches side by side", "", "");
  if (ref.open != got.open) Differs("Open", ref.open, got.open);
  Compare(ref.lines, got.lines, "a line");
  if (ref.end != got.end) Differs("ReadStatus", ref.end, got.end);
  if (ref.remaining != got.remaining) Differs("CountRemainingLines", ref.remaining, got.remaining);
  if (std::getenv("FUZZ_SHEET_PIECES_SHOW") != nullptr)
    std::fprintf(stderr, "%s: %zu lines, sheet %lld/%lld pieces, %lld stretches\n",
                 ods ? "ods" : "xlsx", got.lines.size(),
                 static_cast<long long>(got.sheet.sideBySide),
                 static_cast<long long>(got.sheet.inTurn), static_cast<long long>(got.stretches));
  return 0;
}
