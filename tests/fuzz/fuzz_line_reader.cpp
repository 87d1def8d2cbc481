// Any byte sequence, read with any limit, ends; no line is longer than the limit's worth of
// reading and no byte appears that the input did not hold. Read with the limit and the rest
// of every over-long line skipped, the data gives the same lines as read without a limit: each
// line read whole, or cut at the limit; the bytes skipped are exactly the line's bytes (its
// line end not counted) beyond the limit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "import/line_reader.h"

namespace {

using Stop = lomaxit::LineReader::Stop;

// Every line up to the end of the data, none cut: the limit is more than the data.
std::vector<std::string> WholeLines(const std::string& bytes) {
  lomaxit::MemoryStream stream(bytes);
  lomaxit::LineReader reader(&stream);
  std::vector<std::string> lines;
  const int32_t limit = static_cast<int32_t>(bytes.size()) + 1;
  for (size_t calls = 0; calls <= bytes.size() + 1; ++calls) {
    std::string line = reader.ReadLine(limit);
    if (reader.LastStop() == Stop::kLimit) abort();
    if (reader.LastStop() == Stop::kEndOfData && line.empty()) return lines;
    lines.push_back(std::move(line));
  }
  abort();  // every call consumes at least one byte until the data is exhausted
}

// The line-end style by the reader's rule: CR LF unless the first 64 KiB hold a bare LF and no
// CR LF.
bool CrLfRules(const std::string& bytes) {
  const size_t n = std::min(bytes.size(), lomaxit::kStyleWindow);
  bool lf = false;
  for (size_t i = 0; i < n; ++i) {
    if (bytes[i] != '\n') continue;
    if (i > 0 && bytes[i - 1] == '\r') return true;
    lf = true;
  }
  return !lf;
}

// The bytes of the line between `from` and `to` (reader positions), its line end not counted.
int64_t LineBytes(const std::string& bytes, uint64_t from, uint64_t to, Stop stop, bool crLf) {
  uint64_t end = 0;
  if (stop == Stop::kLineEnd) {
    end = 1 + (to >= from + 2 && bytes[to - 2] == '\r' ? 1 : 0);
  } else if (crLf && to > from && bytes[to - 1] == '\r') {
    end = 1;  // a final CR is dropped by the CR LF rules
  }
  if (to < from + end) abort();
  return static_cast<int64_t>(to - from - end);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  const int32_t limit = 1 + data[0] % 64;
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  {
    lomaxit::MemoryStream stream(bytes);
    lomaxit::LineReader reader(&stream);
    size_t total = 0;
    // Every call consumes at least one byte until the data is exhausted.
    for (size_t calls = 0; calls <= bytes.size() + 1; ++calls) {
      std::string line = reader.ReadLine(limit);
      if (line.size() > static_cast<size_t>(limit)) abort();
      total += line.size();
      if (total > bytes.size()) abort();
      if (reader.Position() > stream.Position()) abort();
    }
    if (stream.Position() != bytes.size() || reader.Position() != bytes.size()) abort();
  }

  const std::vector<std::string> whole = WholeLines(bytes);
  lomaxit::MemoryStream stream(bytes);
  lomaxit::LineReader reader(&stream);
  const bool crLf = CrLfRules(bytes);
  size_t i = 0;
  for (;;) {
    const uint64_t from = reader.Position();
    const std::string line = reader.ReadLine(limit);
    const bool atLimit = reader.LastStop() == Stop::kLimit;
    if (reader.LastStop() == Stop::kEndOfData && line.empty()) break;
    if (i >= whole.size()) {
      // Only a last line of dropped bytes, cut at the limit: read whole it is the end of the
      // data.
      if (i != whole.size() || !line.empty() || reader.LastStop() != Stop::kLimit) abort();
      const int64_t skipped = reader.SkipRestOfLine();
      if (reader.LastStop() != Stop::kEndOfData) abort();
      const int64_t n = LineBytes(bytes, from, reader.Position(), reader.LastStop(), crLf);
      if (skipped != std::max<int64_t>(0, n - limit)) abort();
      ++i;
      continue;
    }
    if (atLimit) {
      const int64_t skipped = reader.SkipRestOfLine();
      if (skipped < 0 || reader.LastStop() == Stop::kLimit) abort();
      if (whole[i].compare(0, line.size(), line) != 0) abort();
      if (skipped == 0 && whole[i] != line) abort();
      if (whole[i].size() > line.size() + static_cast<size_t>(skipped)) abort();
      const int64_t n = LineBytes(bytes, from, reader.Position(), reader.LastStop(), crLf);
      if (skipped != std::max<int64_t>(0, n - limit)) abort();
    } else {
      if (whole[i] != line) abort();
      if (LineBytes(bytes, from, reader.Position(), reader.LastStop(), crLf) > limit) abort();
    }
    ++i;
  }
  if (i < whole.size() || i > whole.size() + 1 || reader.Position() != bytes.size()) abort();
  return 0;
}
