#include "import/line_source.h"

#include <utility>

#include "import/cp1251.h"

namespace lomaxit {
namespace {

// The file's bytes of the next line into `*bytes`. A line longer than kLineLimit is
// rejected: `*bytes` keeps its first kLineLimit bytes at most and the rest is passed over. A
// read error gives its status and no bytes: what came before it may be half a line.
Status ReadFileLine(LineReader& reader, std::string* bytes) {
  *bytes = reader.ReadLine(kLineLimit);
  bool overLong = false;
  switch (reader.LastStop()) {
    case LineReader::Stop::kLineEnd:
      return Status::OK();  // nearly every line
    case LineReader::Stop::kLimit:
      overLong = reader.SkipRestOfLine() > 0;
      if (reader.LastStop() != LineReader::Stop::kEndOfData)
        return overLong ? Status::Rejected("the line is longer than 32768 bytes") : Status::OK();
      break;
    case LineReader::Stop::kEndOfData:
      break;
  }
  // The data stopped in this line: at its end, or at a failure that may have cut it.
  if (Status read = reader.stream()->ReadStatus(); !read.ok()) {
    bytes->clear();
    return read;
  }
  return overLong ? Status::Rejected("the line is longer than 32768 bytes") : Status::OK();
}

// The lines left that a run would not take for its end; `dropBom` for a UTF-8 file not read
// yet.
int64_t CountLinesLeft(LineReader& reader, bool dropBom) {
  int64_t count = 0;
  std::string bytes;
  for (;;) {
    const Status st = ReadFileLine(reader, &bytes);
    if (EndsReading(st)) return count;  // the source's ReadStatus says so
    if (dropBom && bytes.starts_with(kUtf8Bom)) bytes.erase(0, kUtf8Bom.size());
    dropBom = false;
    if (!st.ok() || !bytes.empty())
      ++count;
    else if (reader.LastStop() == LineReader::Stop::kEndOfData)
      return count;
  }
}

}  // namespace

void Cp1251Source::Next(SourceLine* line) {
  std::string bytes;
  line->status = ReadFileLine(reader_, &bytes);
  line->text.clear();
  line->raw.clear();
  if (line->status.ok())
    line->text = std::move(bytes);
  else if (!EndsReading(line->status))
    line->raw = std::move(bytes);
}

int64_t Cp1251Source::CountRemainingLines() {
  return CountLinesLeft(reader_, false);
}

void Utf8Source::Next(SourceLine* line) {
  line->status = ReadFileLine(reader_, &line->raw);
  if (first_ && line->raw.starts_with(kUtf8Bom)) line->raw.erase(0, kUtf8Bom.size());
  first_ = false;
  line->text.clear();
  if (!line->status.ok() || line->raw.empty()) return;
  std::string reason;
  if (!Utf8ToCp1251(line->raw, &line->text, &reason)) {
    line->text.clear();
    line->status = Status::Rejected(reason);
  }
}

int64_t Utf8Source::CountRemainingLines() {
  const bool dropBom = first_;
  first_ = false;
  return CountLinesLeft(reader_, dropBom);
}

}  // namespace lomaxit
