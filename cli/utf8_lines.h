// The lines of a UTF-8 file, converted to Windows-1251, as a byte stream for the import run.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "import/line_reader.h"
#include "import/stream.h"

namespace lomaxit::cli {

// Reads the raw file line by line and hands the run each line converted to Windows-1251 and
// ended by a line feed, so that the run sees the same lines, in the same numbering, as in the file.
// A line that does not convert is handed on as ";", which the splitter always rejects; its
// reason is kept here for the report, and nothing of it is ever stored. A byte-order mark at
// the start of the file is dropped. Reading ends at the first empty line, as the run's does.
class Utf8LineStream : public ByteStream {
 public:
  explicit Utf8LineStream(ByteStream* raw) : raw_(raw), reader_(raw) {}

  bool ReadByte(uint8_t& b) override;
  uint64_t Position() const override { return raw_->Position(); }
  uint64_t Size() const override { return raw_->Size(); }

  struct Line {
    std::string raw;      // the file's own bytes, without the line end (and the mark)
    std::string failure;  // why it did not convert; empty when it did
  };
  // Line `lineNo` (from 1, in the order handed out), or nullptr once forgotten.
  const Line* Find(int64_t lineNo) const;
  // Drops the lines up to `lineNo`; the run is done with them.
  void Forget(int64_t lineNo);

 private:
  bool LoadNext();

  ByteStream* raw_;
  LineReader reader_;
  std::string buffer_;
  size_t pos_ = 0;
  int64_t produced_ = 0;
  bool ended_ = false;
  std::map<int64_t, Line> lines_;
};

}  // namespace lomaxit::cli
