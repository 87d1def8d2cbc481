// Where a run takes its lines from: a Windows-1251 file as it is, or a UTF-8 file decoded
// line by line. Either way the splitter sees Windows-1251 bytes.
//
// Both read the file's lines with the line reader's rules (import/line_reader.h) and its
// 32768-byte limit (kLineLimit), counted on the file's bytes of a line without its line end.
// A line of up to 32768 bytes comes whole. A longer line is rejected whole ("the line is
// longer than 32768 bytes"): `text` empty, `raw` its first 32768 bytes at most, the rest read
// up to its line end and dropped, so memory stays bounded whatever its length; reading goes
// on with the next line. None of its bytes is ever handed on as a line of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "import/line_reader.h"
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
  // Rejected, with the reason, when the line is over-long or could not be decoded; `text` is
  // then empty and must not be taken for the end of the data.
  Status status;

  const std::string& Raw() const { return raw.empty() ? text : raw; }
  bool EndsRun() const { return text.empty() && status.ok(); }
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
};

// The status of a line that is no line: reading failed or was stopped, and the run ends.
inline bool EndsReading(const Status& status) {
  return status.code() == Status::Code::kIoError || status.code() == Status::Code::kCancelled;
}

// The file's bytes are the text: no conversion takes place.
class Cp1251Source : public LineSource {
 public:
  explicit Cp1251Source(ByteStream* stream) : reader_(stream) {}
  void Next(SourceLine* line) override;
  int64_t CountRemainingLines() override;
  uint64_t Position() const override { return reader_.Position(); }
  uint64_t Size() const override { return reader_.stream()->Size(); }
  std::string_view Head(bool* whole) override { return reader_.Head(whole); }
  bool LineBuffered() const override { return reader_.LineBuffered(); }
  Status ReadStatus() const override { return reader_.stream()->ReadStatus(); }
  LineReader& reader() { return reader_; }

 private:
  LineReader reader_;
};

// Lines are split on the file's own bytes, then converted whole; a line holding a character
// that Windows-1251 has no byte for is rejected with that character named, never stored
// altered. A byte-order mark at the start of the file is dropped.
class Utf8Source : public LineSource {
 public:
  explicit Utf8Source(ByteStream* stream) : reader_(stream) {}
  void Next(SourceLine* line) override;
  int64_t CountRemainingLines() override;
  uint64_t Position() const override { return reader_.Position(); }
  uint64_t Size() const override { return reader_.stream()->Size(); }
  std::string_view Head(bool* whole) override { return reader_.Head(whole); }
  bool LineBuffered() const override { return reader_.LineBuffered(); }
  Status ReadStatus() const override { return reader_.stream()->ReadStatus(); }

 private:
  LineReader reader_;
  bool first_ = true;
};

}  // namespace lomaxit
