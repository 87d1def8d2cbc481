/*
 * Reads the start of a file through the same LineSource interface for workbooks and text, choosing
 * the source by sniffing the file's content. The sample is built locally and moved to `*out` just
 * before OK is returned, so an error return leaves `*out` as it was.
 */
#include "import/sample.h"

#include <memory>

#include "import/sheet.h"
#include "import/stream.h"

namespace lomaxit {

Status ReadSample(const std::string& path, TextEncoding encoding, size_t maxLines, Sample* out,
                  const std::string& sheet) {
  // Declared before `source` so that it is destroyed after the TextSource holding its raw pointer.
  std::unique_ptr<FileStream> file;
  std::unique_ptr<LineSource> source;
  TextSource* text = nullptr;
  const bool workbookFile = IsSpreadsheetKind(SniffFile(path));
  if (workbookFile) {
    std::unique_ptr<SheetSource> workbook;
    if (Status s = SheetSource::Open(path, sheet, &workbook); !s.ok()) return s;
    source = std::move(workbook);
  } else {
    if (Status s = FileStream::Open(path, &file); !s.ok()) return s;
    auto textSource = std::make_unique<TextSource>(file.get(), encoding);
    text = textSource.get();
    source = std::move(textSource);
    if (Status s = source->CheckStart(); !s.ok()) return s;
  }

  Sample sample;
  sample.spreadsheet = workbookFile;
  SourceLine line;
  while (sample.lines.size() < maxLines) {
    source->Next(&line);
    if (EndsReading(line.status)) return line.status;
    if (line.EndsRun()) {
      // An empty line that is not the end of the data ends a run early.
      // (A sheet's XML holds more than its rows: there, a row that is not empty must follow.)
      if (workbookFile ? source->CountRemainingLines() > 0 : source->Position() < source->Size())
        sample.endedAtEmptyLine = true;
      if (text != nullptr) sample.encoding = text->Encoding();
      *out = std::move(sample);
      return Status::OK();
    }
    SampleLine s;
    // Taken before the push: with two lines kept, the next is number 3.
    s.number = static_cast<int64_t>(sample.lines.size()) + 1;
    s.text = line.text;
    s.status = line.status;
    s.reason = line.reason;
    if (line.sheet) sample.cells.push_back({std::move(line.cells), std::move(line.notWhole)});
    sample.lines.push_back(std::move(s));
  }
  if (workbookFile) {
    // Reads one row past the limit; the count, which uses up the source, runs only if that row
    // ends a run. With three rows kept, a blank fourth and a filled fifth still set `cut`.
    source->Next(&line);
    sample.cut = !line.EndsRun() || source->CountRemainingLines() > 0;
  } else {
    sample.cut = source->Position() < source->Size();
    sample.encoding = text->Encoding();
  }
  *out = std::move(sample);
  return Status::OK();
}

}  // namespace lomaxit
