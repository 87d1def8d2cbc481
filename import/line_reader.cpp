#include "import/line_reader.h"

#include <algorithm>

namespace lomaxit {

void LineReader::SettleStyle() {
  if (style_ != Style::kUnknown) return;
  window_.reserve(kStyleWindow);
  uint8_t b;
  while (window_.size() < kStyleWindow && stream_->ReadByte(b)) window_.push_back(b);
  // A CR LF anywhere in the window wins over bare LFs before it: a quoted cell of the first
  // record may hold a bare LF in a CR LF file.
  bool lf = false;
  for (size_t i = 0; i < window_.size(); ++i) {
    if (window_[i] != 10) continue;
    if (i > 0 && window_[i - 1] == 13) {
      style_ = Style::kCrLf;
      return;
    }
    lf = true;
  }
  style_ = lf ? Style::kLf : Style::kCrLf;
}

std::string_view LineReader::Head(bool* whole) {
  SettleStyle();
  *whole = window_.size() < kStyleWindow;
  return {reinterpret_cast<const char*>(window_.data()) + window_pos_,
          window_.size() - window_pos_};
}

void LineReader::ReleaseServedWindow() {
  if (window_pos_ < window_.size()) return;
  // Served: the window's memory is not needed for the rest of the file.
  std::vector<uint8_t>().swap(window_);
  window_pos_ = 0;
}

bool LineReader::Next(uint8_t& b) {
  if (has_pushback_) {
    has_pushback_ = false;
    b = pushback_;
    return true;
  }
  if (window_pos_ < window_.size()) {
    b = window_[window_pos_++];
    ReleaseServedWindow();
    return true;
  }
  return file_ != nullptr ? file_->ReadByte(b) : stream_->ReadByte(b);
}

size_t LineReader::TakeRun(std::string& line, size_t max) {
  if (has_pushback_) return 0;
  if (window_pos_ < window_.size()) {
    const uint8_t* begin = window_.data() + window_pos_;
    const size_t n = PlainRunLength(begin, std::min(window_.size() - window_pos_, max));
    line.append(reinterpret_cast<const char*>(begin), n);
    window_pos_ += n;
    ReleaseServedWindow();
    return n;
  }
  return file_ != nullptr ? file_->TakeUntilLineEnd(line, max) : 0;
}

bool LineReader::LineBuffered() const {
  if (stream_ == nullptr) return true;
  if (window_pos_ < window_.size() &&
      std::find(window_.begin() + static_cast<std::ptrdiff_t>(window_pos_), window_.end(), 10) !=
          window_.end())
    return true;
  return stream_->LineEndBuffered();
}

uint64_t LineReader::Position() const {
  if (stream_ == nullptr) return 0;
  return stream_->Position() - (window_.size() - window_pos_);
}

std::string LineReader::ReadLine(int32_t limit) {
  std::string line;
  stop_ = Stop::kEndOfData;
  cr_seen_ = false;
  if (stream_ == nullptr) return line;
  if (limit <= 0) {
    stop_ = Stop::kLimit;
    return line;
  }
  SettleStyle();
  for (int32_t i = 0; i < limit; ++i) {
    // The bytes up to the next CR or LF are data under both rules: copied at once.
    i += static_cast<int32_t>(TakeRun(line, static_cast<size_t>(limit - i)));
    if (i == limit) break;
    uint8_t b;
    if (!Next(b)) {
      stop_ = Stop::kEndOfData;
      return line;
    }

    if (style_ == Style::kLf) {
      if (b == 10) {
        stop_ = Stop::kLineEnd;
        return line;
      }
      if (b == 13) {
        // Dropped only when the line end follows; otherwise it is data.
        uint8_t next;
        if (!Next(next)) {
          line += '\r';
          stop_ = Stop::kEndOfData;
          return line;
        }
        if (next == 10) {
          stop_ = Stop::kLineEnd;
          return line;
        }
        pushback_ = next;
        has_pushback_ = true;
      }
      line += static_cast<char>(b);
      continue;
    }

    if (b == 13) {
      cr_seen_ = true;
    } else if (b == 10) {
      if (cr_seen_) {
        stop_ = Stop::kLineEnd;
        return line;
      }
    } else {
      line += static_cast<char>(b);
    }
  }
  stop_ = Stop::kLimit;
  return line;
}

int64_t LineReader::SkipRestOfLine() {
  if (stop_ != Stop::kLimit || stream_ == nullptr) return 0;
  SettleStyle();
  int64_t skipped = 0;
  uint8_t b;
  if (style_ == Style::kLf) {
    while (Next(b)) {
      if (b == 10) {
        stop_ = Stop::kLineEnd;
        return skipped;
      }
      if (b == 13) {
        uint8_t next;
        if (!Next(next)) {
          ++skipped;  // a final CR is data by these rules
          break;
        }
        if (next == 10) {
          stop_ = Stop::kLineEnd;
          return skipped;
        }
        pushback_ = next;
        has_pushback_ = true;
      }
      ++skipped;
    }
    stop_ = Stop::kEndOfData;
    return skipped;
  }

  // A CR counts as a byte of the line once something other than the line's LF follows it;
  // a bare LF that the rules drop is a byte of the line too. A CR that ReadLine read last
  // was within its limit: it only arms the LF (cr_seen_).
  bool pendingCr = false;
  while (Next(b)) {
    if (b == 10 && cr_seen_) {
      stop_ = Stop::kLineEnd;
      return skipped;
    }
    if (pendingCr) ++skipped;
    pendingCr = b == 13;
    if (b == 13)
      cr_seen_ = true;
    else
      ++skipped;
  }
  stop_ = Stop::kEndOfData;
  return skipped;
}

}  // namespace lomaxit
