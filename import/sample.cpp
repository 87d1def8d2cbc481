/*
 * Collects a file's first lines with their statuses in a local Sample, which is moved to the
 * caller only on success, so a read error leaves the caller's object as it was.
 */
#include "import/sample.h"

#include <memory>

#include "import/stream.h"

namespace lomaxit {

Status ReadSample(const std::string& path, bool utf8, size_t maxLines, Sample* out) {
  std::unique_ptr<FileStream> file;
  if (Status s = FileStream::Open(path, &file); !s.ok()) return s;
  // Declared after the file whose raw pointer it takes, so it is destroyed first.
  std::unique_ptr<LineSource> source;
  if (utf8)
    source = std::make_unique<Utf8Source>(file.get());
  else
    source = std::make_unique<Cp1251Source>(file.get());

  Sample sample;
  SourceLine line;
  while (sample.lines.size() < maxLines) {
    source->Next(&line);
    if (line.status.code() == Status::Code::kIoError) return line.status;
    if (line.EndsRun()) {
      // An empty line that is not the end of the data ends a run early.
      if (source->Position() < source->Size()) sample.endedAtEmptyLine = true;
      *out = std::move(sample);
      return Status::OK();
    }
    SampleLine s;
    s.number = static_cast<int64_t>(sample.lines.size()) + 1;
    s.text = line.text;
    s.status = line.status;
    sample.lines.push_back(std::move(s));
  }
  // Reached when the limit is met; a source size of 0 leaves this false.
  sample.cut = source->Position() < source->Size();
  *out = std::move(sample);
  return Status::OK();
}

}  // namespace lomaxit
