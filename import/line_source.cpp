#include "import/line_source.h"

#include <algorithm>
#include <utility>

#include "import/cp1251.h"

namespace lomaxit {
namespace {

constexpr const char* kTooLong = "the line is longer than 32768 bytes";

struct WideMark {
  std::string_view bytes;
  const char* name;
};
// UTF-32 first: its little-endian mark begins with that of UTF-16.
constexpr WideMark kWideMarks[] = {
    {std::string_view("\xFF\xFE\0\0", 4), "UTF-32LE"},
    {std::string_view("\0\0\xFE\xFF", 4), "UTF-32BE"},
    {"\xFF\xFE", "UTF-16LE"},
    {"\xFE\xFF", "UTF-16BE"},
};

size_t FirstHighByte(std::string_view s) {
  return static_cast<size_t>(
      std::find_if(s.begin(), s.end(), [](char c) { return static_cast<uint8_t>(c) > 127; }) -
      s.begin());
}

}  // namespace

const char* EncodingName(TextEncoding encoding) {
  return encoding == TextEncoding::kUtf8 ? "utf-8" : "cp1251";
}

const char* LineEndsName(LineEnds ends) {
  switch (ends) {
    case LineEnds::kCrLf:
      return "crlf";
    case LineEnds::kLf:
      return "lf";
    case LineEnds::kCrOnly:
      return "cr";
  }
  return "";
}

// A line longer than kLineLimit is rejected: `*bytes` keeps its first kLineLimit bytes at most
// and the rest is passed over. A read error gives its status and no bytes: what came before it
// may be half a line.
Status TextSource::ReadFileLine(std::string* bytes, RejectReason* reason) {
  *reason = RejectReason::kNone;
  if (!endless_.ok()) {
    bytes->clear();
    return endless_;
  }
  *bytes = reader_.ReadLine(kLineLimit);
  bool overLong = false;
  switch (reader_.LastStop()) {
    case LineReader::Stop::kLineEnd:
      return Status::OK();  // nearly every line
    case LineReader::Stop::kLimit:
      overLong = reader_.SkipRestOfLine(kEndlessLine - kLineLimit) > 0;
      if (reader_.LastStop() == LineReader::Stop::kLimit) {
        // No end in sight (a device, a binary file): reading on would never stop.
        bytes->clear();
        endless_ = Status::IoError(
            "the input cannot be read as text: a line goes on for more than 64 MiB without a "
            "line end");
        return endless_;
      }
      if (reader_.LastStop() != LineReader::Stop::kEndOfData) {
        if (!overLong) return Status::OK();
        *reason = RejectReason::kTooLong;
        return Status::Rejected(kTooLong);
      }
      break;
    case LineReader::Stop::kEndOfData:
      break;
  }
  // The data stopped in this line: at its end, or at a failure that may have cut it.
  if (Status read = reader_.stream()->ReadStatus(); !read.ok()) {
    bytes->clear();
    return read;
  }
  if (!overLong) return Status::OK();
  *reason = RejectReason::kTooLong;
  return Status::Rejected(kTooLong);
}

void TextSource::Decide(std::string_view line, bool lineCut) {
  bool whole = false;
  const size_t rest = line.size() < kStyleWindow ? kStyleWindow - line.size() : 0;
  const std::string_view ahead = reader_.Peek(rest, &whole);
  // The line's own bytes and those after its line end are checked apart: a sequence cut by a
  // line end is no sequence.
  const bool utf8 = IsValidUtf8(line, lineCut) && IsValidUtf8(ahead, !whole);
  taken_ = utf8 ? TextEncoding::kUtf8 : TextEncoding::kCp1251;
}

void TextSource::Next(SourceLine* line) {
  line->text.clear();
  line->raw.clear();
  std::string bytes;
  line->status = ReadFileLine(&bytes, &line->reason);
  if (EndsReading(line->status)) return;
  if (taken_ == TextEncoding::kAuto) {
    if (const size_t high = FirstHighByte(bytes); high < bytes.size())
      Decide(std::string_view(bytes).substr(high), line->reason == RejectReason::kTooLong);
  }
  if (taken_ == TextEncoding::kUtf8 && first_ && bytes.starts_with(kUtf8Bom))
    bytes.erase(0, kUtf8Bom.size());
  first_ = false;
  if (!line->status.ok()) {
    line->raw = std::move(bytes);
    return;
  }
  if (const size_t nul = bytes.find('\0'); nul != std::string::npos) {
    line->status = Status::Rejected("the line holds a NUL byte (byte " + std::to_string(nul + 1) +
                                    "); no text holds one: is the file UTF-16?");
    line->reason = RejectReason::kNulByte;
    line->raw = std::move(bytes);
    return;
  }
  if (taken_ != TextEncoding::kUtf8) {
    line->text = std::move(bytes);
    return;
  }
  if (bytes.empty()) return;
  line->raw = std::move(bytes);
  std::string why;
  if (!Utf8ToCp1251(line->raw, &line->text, &why)) {
    line->text.clear();
    line->status = Status::Rejected(why);
    line->reason = RejectReason::kNotConverted;
  }
}

int64_t TextSource::CountRemainingLines() {
  int64_t count = 0;
  SourceLine line;
  for (;;) {
    Next(&line);
    if (EndsReading(line.status)) return count;  // ReadStatus says so
    if (!line.EndsRun())
      ++count;
    else if (reader_.LastStop() == LineReader::Stop::kEndOfData)
      return count;
  }
}

Status TextSource::ReadStatus() const {
  if (!endless_.ok()) return endless_;
  return reader_.stream()->ReadStatus();
}

Status TextSource::CheckStart() {
  bool whole = false;
  const std::string_view head = reader_.Head(&whole);
  if (asked_ == TextEncoding::kAuto) {
    for (const auto& m : kWideMarks)
      if (head.starts_with(m.bytes)) {
        refused_ = InputFault::kWideMark;
        wideMark_ = m.name;
        return Status::Rejected(std::string("the file starts with a ") + m.name +
                                " byte-order mark: it is not read; save it as Windows-1251 or "
                                "UTF-8");
      }
  }
  if (reader_.Style() == LineEnds::kCrOnly) {
    refused_ = InputFault::kCrOnly;
    return Status::Rejected(
        "the file has CR-only line ends (carriage returns and no line feed in its first "
        "64 KiB): it is not read; save it with CR LF line ends");
  }
  return Status::OK();
}

InputFault TextSource::Fault() const {
  if (refused_ != InputFault::kNone) return refused_;
  if (!endless_.ok()) return InputFault::kEndlessLine;
  return reader_.stream()->ReadFault();
}

}  // namespace lomaxit
