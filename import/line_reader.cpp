#include "import/line_reader.h"

#include <algorithm>

namespace lomaxit {

void LineReader::SettleStyle() {
  if (style_ != Rules::kUnknown) return;
  if (stream_ == nullptr) {
    style_ = Rules::kCrLf;
    return;
  }
  window_.reserve(kStyleWindow);
  uint8_t b;
  while (window_.size() < kStyleWindow && stream_->ReadByte(b)) window_.push_back(b);
  // Bare LFs inside quotes are cells of a CR LF file's records; outside them, more of them
  // than CR LFs make lines of their own (a CR LF header over LF lines). A stray one stays data.
  int64_t crLf = 0, bareLf = 0, cr = 0;
  bool quoted = false;
  for (size_t i = 0; i < window_.size(); ++i) {
    const uint8_t c = window_[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (c == 13) {
      ++cr;
    } else if (c == 10) {
      if (i > 0 && window_[i - 1] == 13)
        ++crLf;
      else if (!quoted)
        ++bareLf;
    }
  }
  const bool anyLf = std::find(window_.begin(), window_.end(), 10) != window_.end();
  crOnly_ = !anyLf && cr >= 2;
  style_ = anyLf && bareLf > crLf ? Rules::kLf : Rules::kCrLf;
}

LineEnds LineReader::Style() {
  SettleStyle();
  if (crOnly_) return LineEnds::kCrOnly;
  return style_ == Rules::kLf ? LineEnds::kLf : LineEnds::kCrLf;
}

std::string_view LineReader::Peek(size_t n, bool* whole) {
  SettleStyle();
  if (stream_ == nullptr) {
    *whole = true;
    return {};
  }
  // The served part of the window goes; a byte read back comes first, as it would be served.
  window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(window_pos_));
  window_pos_ = 0;
  if (has_pushback_) {
    window_.insert(window_.begin(), pushback_);
    has_pushback_ = false;
  }
  uint8_t b;
  while (window_.size() < n && stream_->ReadByte(b)) window_.push_back(b);
  *whole = window_.size() < n;
  return {reinterpret_cast<const char*>(window_.data()), std::min(n, window_.size())};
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

    if (style_ == Rules::kLf) {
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

int64_t LineReader::SkipRestOfLine(int64_t max) {
  if (stop_ != Stop::kLimit || stream_ == nullptr) return 0;
  SettleStyle();
  int64_t skipped = 0;
  uint8_t b;
  std::string run;
  // A CR counts as a byte of the line once something other than the line's LF follows it;
  // a bare LF that the rules drop is a byte of the line too. A CR that ReadLine read last
  // was within its limit: it only arms the LF (cr_seen_).
  bool pendingCr = false;
  // The plain bytes between line-end bytes are passed over a buffer at a time; false once
  // `max` bytes were passed over, the line still going on.
  auto skipRun = [&] {
    run.clear();
    if (const size_t n = TakeRun(run, kStyleWindow); n > 0) {
      skipped += static_cast<int64_t>(n) + (pendingCr ? 1 : 0);
      pendingCr = false;
    }
    return skipped < max;
  };
  if (style_ == Rules::kLf) {
    for (;;) {
      if (!skipRun()) return skipped;  // stop_ stays kLimit
      if (!Next(b)) break;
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

  for (;;) {
    if (!skipRun()) return skipped;  // stop_ stays kLimit
    if (!Next(b)) break;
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
