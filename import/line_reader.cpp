#include "import/line_reader.h"

namespace lomaxit {

bool LineReader::Next(uint8_t& b) {
  if (has_pushback_) {
    has_pushback_ = false;
    b = pushback_;
    return true;
  }
  return stream_->ReadByte(b);
}

std::string LineReader::ReadLine(int32_t limit) {
  std::string line;
  if (stream_ == nullptr) return line;
  bool crSeen = false;
  for (int32_t i = 0; i < limit; ++i) {
    uint8_t b;
    if (!Next(b)) return line;

    if (style_ == Style::kUnknown && b == 10) style_ = prev_was_cr_ ? Style::kCrLf : Style::kLf;
    prev_was_cr_ = b == 13;

    if (style_ == Style::kLf) {
      if (b == 10) return line;
      if (b == 13) {
        // Dropped only when the line end follows; otherwise it is data.
        uint8_t next;
        if (!Next(next)) {
          line += '\r';
          return line;
        }
        if (next == 10) return line;
        pushback_ = next;
        has_pushback_ = true;
        prev_was_cr_ = false;
      }
      line += static_cast<char>(b);
      continue;
    }

    if (b == 13) {
      crSeen = true;
    } else if (b == 10) {
      if (crSeen) return line;
    } else {
      line += static_cast<char>(b);
    }
  }
  return line;
}

}  // namespace lomaxit
