// Where a run takes its lines from: a Windows-1251 file as it is, or a UTF-8 file decoded
// line by line, or either as the file shows (kAuto). Either way the splitter sees
// Windows-1251 bytes.
//
// All read the file's lines with the line reader's rules (import/line_reader.h) and its
// 32768-byte limit (kLineLimit), counted on the file's bytes of a line without its line end.
// A line of up to 32768 bytes comes whole. A longer line is rejected whole ("the line is
// longer than 32768 bytes"): `text` empty, `raw` its first 32768 bytes at most, the rest read
// up to its line end and dropped, so memory stays bounded whatever its length; reading goes
// on with the next line. None of its bytes is ever handed on as a line of its own. A line that
// has not ended after 64 MiB (kEndlessLine) ends the reading as unreadable input (kIoError). A
// line holding a NUL byte is rejected.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "import/line_reader.h"
#include "import/reject.h"
#include "import/status.h"
#include "import/stream.h"

namespace lomaxit {

struct SourceLine {
  // Windows-1251 bytes without the line end: what the splitter gets. Empty at the end of the
  // data and for an empty line; both end a run.
  std::string text;
  // The file's own bytes of the line, when they differ from `text` (UTF-8 input, or the first
  // 32768 bytes of an over-long line); empty otherwise. Raw() is what a rejects file gets back.
  std::string raw;
  // Rejected, with the reason, when the line is over-long, holds a NUL byte or could not be
  // decoded; `text` is then empty and must not be taken for the end of the data.
  Status status;
  RejectReason reason = RejectReason::kNone;  // with a rejected status
  // A spreadsheet's row (import/sheet.h): its fields, already trimmed, which the splitter
  // takes as they are (Row::ParseCells); `text` is then the row as a semicolon line, as a
  // rejects file gets it. `notWhole` names the columns whose cell is a number that is not
  // whole, `rawNote` what of the row `text` could not hold (a double quote, a character
  // Windows-1251 lacks, each written as "?").
  bool sheet = false;
  std::vector<std::string> cells;
  std::vector<int32_t> notWhole;
  std::string rawNote;

  const std::string& Raw() const { return raw.empty() ? text : raw; }
  bool EndsRun() const { return text.empty() && status.ok() && !sheet; }
};

class LineSource {
 public:
  virtual ~LineSource() = default;
  // Replaces `*line` with the next line, read with the line reader's rules and limit.
  virtual void Next(SourceLine* line) = 0;
  // Reads the rest of the data and returns how many of its lines are not empty: the lines a
  // run would have gone on to, had it not ended at an empty line. An over-long line counts as
  // one; no line is kept. 0 when the data had ended.
  virtual int64_t CountRemainingLines() = 0;
  // Bytes of the file consumed so far, and its size when known; for progress only.
  virtual uint64_t Position() const = 0;
  virtual uint64_t Size() const = 0;
  // The start of the file's bytes, before the first line (LineReader::Head).
  virtual std::string_view Head(bool* whole) = 0;
  // True when Next cannot wait for more input (LineReader::LineBuffered): a caller that holds
  // lines back (to send many in one call) sends them first when it may wait.
  virtual bool LineBuffered() const = 0;
  // OK, or why reading the file failed (kIoError) or stopped (kCancelled: the program was
  // asked to stop). A line either cut off is never handed out: Next gives a line with this
  // status instead, which ends the run (see EndsReading).
  virtual Status ReadStatus() const = 0;
  // OK, or why the file is not read at all (kRejected), from its first bytes: CR-only line
  // ends, or (kAuto) a UTF-16 or UTF-32 byte-order mark. Reads the start ahead, as Head does.
  virtual Status CheckStart() { return Status::OK(); }
  // The line-end style the lines are read with.
  virtual LineEnds LineEndStyle() { return LineEnds::kCrLf; }
};

// The status of a line that is no line: reading failed or was stopped, and the run ends.
inline bool EndsReading(const Status& status) {
  return status.code() == Status::Code::kIoError || status.code() == Status::Code::kCancelled;
}

enum class TextEncoding {
  kAuto,    // decided by the first 64 KiB that hold a byte above 127, see TextSource
  kCp1251,  // the file's bytes are the text: no conversion takes place
  kUtf8,    // converted line by line
};

// "cp1251", "utf-8" (for reports).
const char* EncodingName(TextEncoding encoding);
// "crlf", "lf", "cr".
const char* LineEndsName(LineEnds ends);

// The lines of a file in one of the encodings.
//
// UTF-8: lines are split on the file's own bytes, then converted whole; a line holding a
// character that Windows-1251 has no byte for is rejected with that character named, never
// stored altered. A byte-order mark at the start of the file is dropped.
//
// kAuto: a UTF-16 or UTF-32 byte-order mark is refused (CheckStart). Lines of ASCII alone read
// the same either way and are handed on as they are. At the first line that holds a byte above
// 127, the 64 KiB from that byte on decide (the line's bytes and what the reader holds ahead):
// valid UTF-8 (a sequence cut by the end of the 64 KiB counts as valid; a UTF-8 byte-order
// mark counts, and is dropped) is read as UTF-8 from that line on; anything else as
// Windows-1251, a byte-order mark before bytes that are not UTF-8 staying part of the first
// line.
class TextSource : public LineSource {
 public:
  TextSource(ByteStream* stream, TextEncoding encoding)
      : reader_(stream), asked_(encoding), taken_(encoding) {}
  void Next(SourceLine* line) override;
  int64_t CountRemainingLines() override;
  uint64_t Position() const override { return reader_.Position(); }
  uint64_t Size() const override { return reader_.stream()->Size(); }
  std::string_view Head(bool* whole) override { return reader_.Head(whole); }
  bool LineBuffered() const override { return reader_.LineBuffered(); }
  Status ReadStatus() const override;
  Status CheckStart() override;
  LineEnds LineEndStyle() override { return reader_.Style(); }

  // The encoding the lines are read in: kAuto as long as no line held a byte above 127.
  TextEncoding Encoding() const { return taken_; }
  LineReader& reader() { return reader_; }
  // Why CheckStart refused the file or the reading stopped (ReadStatus); kNone when neither.
  InputFault Fault() const;
  // The byte-order mark CheckStart refused ("UTF-16LE", ...); empty for none.
  std::string_view WideMark() const { return wideMark_; }

 private:
  // The file's bytes of the next line into `*bytes`, with the line reader's limits.
  Status ReadFileLine(std::string* bytes, RejectReason* reason);
  void Decide(std::string_view line, bool lineCut);

  LineReader reader_;
  TextEncoding asked_;
  TextEncoding taken_;
  bool first_ = true;
  Status endless_;                          // a line that never ended: the reading stopped
  InputFault refused_ = InputFault::kNone;  // by CheckStart
  std::string_view wideMark_;
};

class Cp1251Source : public TextSource {
 public:
  explicit Cp1251Source(ByteStream* stream) : TextSource(stream, TextEncoding::kCp1251) {}
};

class Utf8Source : public TextSource {
 public:
  explicit Utf8Source(ByteStream* stream) : TextSource(stream, TextEncoding::kUtf8) {}
};

}  // namespace lomaxit
