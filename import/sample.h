// The first lines of a text file, read as a run reads them: for the profile guess and the
// editor's preview.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "import/line_source.h"
#include "import/status.h"

namespace lomaxit {

struct SampleLine {
  int64_t number = 0;  // 1 for the file's first line
  std::string text;    // Windows-1251, without the line end; empty when `status` rejects it
  Status status;       // why the line reader or the decoder refused the line
  RejectReason reason = RejectReason::kNone;
};

// A spreadsheet's row: its fields and what else of it the run sees (SourceLine).
struct SampleCells {
  std::vector<std::string> cells;
  std::vector<int32_t> notWhole;
};

struct Sample {
  std::vector<SampleLine> lines;
  // True when reading stopped at an empty line, which ends a run as the end of the file does.
  bool endedAtEmptyLine = false;
  // True when `maxLines` were read and the file may hold more.
  bool cut = false;
  // For a spreadsheet, the cells of each line (as many as `lines`); empty for a text file.
  std::vector<SampleCells> cells;
  // A text file's encoding as the run's line source took it (TextSource::Encoding): with
  // kAuto, still kAuto when no line read held a byte above 127.
  TextEncoding encoding = TextEncoding::kAuto;
  bool spreadsheet = false;
};

// Reads up to `maxLines` lines of `path` in `encoding` as a run reads them (UTF-8 converted to
// Windows-1251; kAuto decided as the run decides), up to the first empty line or the end of
// the file. IoError when the file cannot be opened or read; kRejected when a run would not
// read it at all (LineSource::CheckStart). A spreadsheet (import/sheet.h) is read as a run reads
// it, its sheet `sheet` (empty: the first).
Status ReadSample(const std::string& path, TextEncoding encoding, size_t maxLines, Sample* out,
                  const std::string& sheet = "");

}  // namespace lomaxit
