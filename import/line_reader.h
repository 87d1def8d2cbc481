// Reads a text file line by line, byte by byte, with a byte limit per call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "import/stream.h"

namespace lomaxit {

constexpr int32_t kLineLimit = 32768;

// How many bytes at the start of the data settle the line-end style.
constexpr size_t kStyleWindow = 65536;

// A line that has not ended after this many bytes is no line of a text file (a device such as
// /dev/zero, a binary file): the run ends there instead of reading on for ever.
constexpr int64_t kEndlessLine = int64_t{64} << 20;

// How the data ends its lines, as settled by its first 64 KiB.
enum class LineEnds {
  kCrLf,    // CR LF (also when the window holds no line end at all)
  kLf,      // bare LF
  kCrOnly,  // two or more CRs and no LF: not read at all (LineSource::CheckStart)
};

// Files are expected to end their lines in CR LF. The style is settled once, by the first
// 64 KiB (kStyleWindow bytes) of the data, before the first line is handed out:
// - no CR LF in that window (both bytes inside it), but line feeds (Linux exports): the LF
//   rules. A bare LF ends every line and a CR just before it is dropped; a CR elsewhere is data.
// - CR LFs there: the line feeds with no CR just before them that stand outside double quotes
//   (a quote toggles, as the splitter's rule, and the state carries across line ends) are
//   counted. More of them than CR LFs (a CR LF header over LF lines): the LF rules. Otherwise
//   the CR LF rules: a CR is dropped and sets a flag for the rest of the call, and an LF ends
//   the line only once the flag is set; a bare LF before that is dropped, so an LF inside a
//   quoted spreadsheet cell, or a stray one, does not split the record.
// - no line end at all in the window: the CR LF rules (kCrOnly when it holds two CRs or more).
// The window is read ahead from the stream and served before the stream's further bytes.
class LineReader {
 public:
  explicit LineReader(ByteStream* stream)
      : stream_(stream), file_(dynamic_cast<FileStream*>(stream)) {}

  // The style the reader follows (settled on the first call).
  LineEnds Style();

  // Why the last ReadLine (or SkipRestOfLine) stopped.
  enum class Stop { kLineEnd, kEndOfData, kLimit };

  // One line without its line end. Returns at most `limit` bytes' worth of reading (a dropped
  // CR or LF counts); the rest of a longer line comes with the next call. Empty at the end of
  // the data. LastStop() then tells which of the three ended the call.
  std::string ReadLine(int32_t limit = kLineLimit);

  // After a ReadLine that stopped at its limit: reads on to the end of that line with the
  // same line-end state (a CR read just before the limit still arms the LF) and stores
  // nothing. Returns how many of the line's file bytes it passed over: a bare CR or LF the
  // rules drop counts, the line end (its LF and a CR just before it) does not. So 0 means the
  // line was no longer than the limit. After any other stop it reads nothing and returns 0.
  // It stops after about `max` bytes (LastStop() then stays kLimit).
  int64_t SkipRestOfLine(int64_t max = kEndlessLine);

  Stop LastStop() const { return stop_; }

  // The start of the data, up to kStyleWindow bytes, as read ahead to settle the line-end style
  // (so before the first line is read); `*whole` is set when the data ended inside it. Looking
  // at the start here, instead of opening the file again, leaves a pipe's bytes to the lines.
  std::string_view Head(bool* whole);

  // The next bytes the reader will serve, up to `n` of them, read ahead without being
  // consumed; `*whole` is set when the data ends inside them. For the encoding's decision.
  std::string_view Peek(size_t n, bool* whole);

  // Bytes of the stream handed out so far (a byte read back for the LF rules counts); the
  // read-ahead window is not counted until it is served. For progress.
  uint64_t Position() const;

  ByteStream* stream() const { return stream_; }

  // True when reading the next line cannot wait for more input (ByteStream::LineEndBuffered).
  bool LineBuffered() const;

 private:
  enum class Rules { kUnknown, kCrLf, kLf };
  void SettleStyle();
  bool Next(uint8_t& b);
  void ReleaseServedWindow();
  // Appends the bytes before the next CR or LF, at most `max`, from the window or the file's
  // buffer; 0 when a CR or LF (or a byte read back) is next, or only ReadByte can say.
  size_t TakeRun(std::string& line, size_t max);

  ByteStream* stream_;
  // The same stream when it is a file: its bytes are then taken without a virtual call each,
  // which is most of the cost of reading a large file.
  FileStream* file_;
  Rules style_ = Rules::kUnknown;
  bool crOnly_ = false;          // the window held two CRs or more and no LF
  std::vector<uint8_t> window_;  // the read-ahead start of the data, until served
  size_t window_pos_ = 0;
  bool has_pushback_ = false;
  uint8_t pushback_ = 0;
  // The state of the line being read, kept for SkipRestOfLine.
  Stop stop_ = Stop::kEndOfData;
  bool cr_seen_ = false;  // CR LF rules: a CR came in this line, so an LF ends it
};

}  // namespace lomaxit
