#include "cli/utf8_lines.h"

#include "import/cp1251.h"

namespace lomaxit::cli {

bool Utf8LineStream::ReadByte(uint8_t& b) {
  while (pos_ >= buffer_.size()) {
    if (!LoadNext()) return false;
  }
  b = static_cast<uint8_t>(buffer_[pos_++]);
  return true;
}

bool Utf8LineStream::LoadNext() {
  if (ended_) return false;
  std::string raw = reader_.ReadLine(kLineLimit);
  if (produced_ == 0 && raw.starts_with(kUtf8Bom)) raw.erase(0, kUtf8Bom.size());
  if (raw.empty()) {
    // The end of the file, or an empty line, which ends the run all the same.
    ended_ = true;
    return false;
  }
  Line line;
  std::string converted;
  if (!Utf8ToCp1251(raw, &converted, &line.failure)) converted.assign(1, ';');
  line.raw = std::move(raw);
  lines_.emplace(++produced_, std::move(line));
  buffer_ = std::move(converted);
  // A piece of a line longer than the reader's limit goes on without a line end, so that the
  // run splits it where the file's reader did.
  // A bare LF as line end: the run's reader then keeps any CR inside the line as the file's
  // reader did (a converted line never holds an LF).
  if (buffer_.size() < static_cast<size_t>(kLineLimit)) buffer_ += '\n';
  pos_ = 0;
  return true;
}

const Utf8LineStream::Line* Utf8LineStream::Find(int64_t lineNo) const {
  auto it = lines_.find(lineNo);
  return it == lines_.end() ? nullptr : &it->second;
}

void Utf8LineStream::Forget(int64_t lineNo) {
  lines_.erase(lines_.begin(), lines_.upper_bound(lineNo));
}

}  // namespace lomaxit::cli
