// The first (or a chosen) sheet of an Office Open XML workbook (.xlsx) or an OpenDocument
// spreadsheet (.ods), read row by row as lines: each row a line, each cell a field, the cell's
// text as the spreadsheet shows it, in Windows-1251.
//
// The sheet is streamed out of the archive (unpacked in stretches and parsed in pieces on
// threads side by side, a few pieces ahead of Next), so a large workbook never needs its whole
// document in memory; only the shared strings of a workbook are held. Before the first row is
// handed out the sheet's data is unpacked once to its end (an .ods's XML parsed as far as the
// names of its sheets are needed), so that a damaged archive is told when the file is opened,
// not half way through a run; XML that is not well-formed further on ends the reading where it
// is met, as a read error does. Read in pieces or whole (SheetReading), a file gives the same
// lines and the same failures.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "import/line_source.h"
#include "import/row.h"
#include "import/status.h"

namespace lomaxit {

enum class FileKind {
  kText,  // anything else: read as a text file
  kXlsx,  // a ZIP archive holding xl/workbook.xml
  kOds,   // a ZIP archive holding an OpenDocument spreadsheet's content.xml
  kZip,   // a ZIP archive that is neither
  kOle2,  // the OLE2 container: an Excel 97-2003 workbook or an encrypted one
};

// What the file holds, from its first bytes (and, for a ZIP archive, the names in it). kText
// for a file that cannot be opened: the text path then tells why.
FileKind SniffFile(const std::string& path);
inline bool IsSpreadsheetKind(FileKind kind) {
  return kind != FileKind::kText;
}

// False in a build without the spreadsheet reader (its libraries were not found).
bool SpreadsheetsSupported();

// The names of the workbook's sheets in their order, hidden ones among them (for a choice).
Status ListSheets(const std::string& path, std::vector<std::string>* names);

// How a workbook's sheet and shared strings are parsed. The program keeps the default; the
// tests read the same file both ways and compare.
struct SheetReading {
  // Cut into pieces that this many threads parse side by side (0: one fewer than the machine
  // has cores, at least 1 and at most 8); -1: each part parsed whole by one parser.
  int parsers = 0;
  // A piece's least length in bytes of XML; 0: 64 KiB, or eight times the XML before the first
  // row where that is longer (every piece's parser reads it first).
  size_t piece = 0;
  // With pieces, a sheet's entry is unpacked side by side too, in stretches of at least this
  // many bytes (0: a 64th of the entry, at least 256 KiB), where it holds two or more.
  size_t stretch = 0;
};

class SheetSource : public LineSource {
 public:
  // Opens the sheet `sheet` of `path`: empty for the first one; otherwise a sheet's name, or
  // when no sheet has that name a number counted from 1 (hidden sheets count). kRejected for
  // a file that is no workbook this reads (with what to do), a sheet that does not exist, a
  // workbook without sheets, or a damaged archive.
  static Status Open(const std::string& path, const std::string& sheet,
                     std::unique_ptr<SheetSource>* out, const SheetReading& how = {});
  ~SheetSource() override;

  void Next(SourceLine* line) override;
  int64_t CountRemainingLines() override;
  uint64_t Position() const override;
  uint64_t Size() const override;
  std::string_view Head(bool* whole) override {
    *whole = true;
    return {};
  }
  bool LineBuffered() const override { return true; }
  Status ReadStatus() const override;

  // The name of the sheet being read.
  const std::string& SheetName() const;

  // How much of a part was parsed so far in pieces side by side, and how much in turn (a
  // part's last piece, every piece after a fault, or a part parsed whole, block by block).
  struct PieceCounts {
    int64_t sideBySide = 0;
    int64_t inTurn = 0;
  };
  PieceCounts SheetPieces() const;
  PieceCounts StringPieces() const;  // an .xlsx's shared strings
  // The stretches the sheet's entry is unpacked in side by side; 0 when it is unpacked whole.
  int64_t SheetStretches() const;

  struct Impl;

 private:
  explicit SheetSource(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Splits and validates a line as its source gave it: a spreadsheet's row by its cells
// (Row::ParseCells), a text line by the splitter. A rejected row of a spreadsheet says what
// its rejects-file line could not hold.
Status ParseSourceLine(Row& row, const SourceLine& line);

}  // namespace lomaxit
