// Reads a text file line by line, byte by byte, with a byte limit per call.
#pragma once

#include <cstdint>
#include <string>

#include "import/stream.h"

namespace lomaxit {

constexpr int32_t kLineLimit = 32768;

// Files are expected to end their lines in CR LF. The style is settled by the file's first
// line end: when that is a bare LF (Linux exports), a bare LF ends every line and a CR just
// before it is dropped; otherwise (CR LF, or no line end at all) a CR is dropped and sets a
// flag for the rest of the call, and an LF ends the line only once the flag is set, so an LF
// inside a quoted spreadsheet cell does not split the record.
class LineReader {
 public:
  explicit LineReader(ByteStream* stream) : stream_(stream) {}

  // One line without its line end. Returns at most `limit` bytes' worth of reading; the rest
  // of a longer line comes with the next call. Empty at the end of the data.
  std::string ReadLine(int32_t limit = kLineLimit);

  ByteStream* stream() const { return stream_; }

 private:
  enum class Style { kUnknown, kCrLf, kLf };
  bool Next(uint8_t& b);

  ByteStream* stream_;
  Style style_ = Style::kUnknown;
  bool prev_was_cr_ = false;  // across calls, to settle the style
  bool has_pushback_ = false;
  uint8_t pushback_ = 0;
};

}  // namespace lomaxit
