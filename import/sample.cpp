#include "import/sample.h"

#include <memory>

#include "import/stream.h"

namespace lomaxit {

Status ReadSample(const std::string& path, TextEncoding encoding, size_t maxLines, Sample* out) {
  std::unique_ptr<FileStream> file;
  if (Status s = FileStream::Open(path, &file); !s.ok()) return s;
  auto source = std::make_unique<TextSource>(file.get(), encoding);
  if (Status s = source->CheckStart(); !s.ok()) return s;

  Sample sample;
  SourceLine line;
  while (sample.lines.size() < maxLines) {
    source->Next(&line);
    if (EndsReading(line.status)) return line.status;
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
    s.reason = line.reason;
    sample.lines.push_back(std::move(s));
  }
  sample.cut = source->Position() < source->Size();
  *out = std::move(sample);
  return Status::OK();
}

}  // namespace lomaxit
