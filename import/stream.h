// Byte sources for the line reader. The reader asks for one byte at a time; FileStream buffers
// underneath so that this stays cheap, and MemoryStream serves tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "import/status.h"

namespace lomaxit {

// How many of the `n` bytes at `p` come before the first CR or LF (all of them when neither
// is there). The LF is looked for first: a CR, if any, lies before it, so neither search runs
// past the line.
inline size_t PlainRunLength(const uint8_t* p, size_t n) {
  if (const void* lf = std::memchr(p, '\n', n))
    n = static_cast<size_t>(static_cast<const uint8_t*>(lf) - p);
  if (const void* cr = std::memchr(p, '\r', n))
    n = static_cast<size_t>(static_cast<const uint8_t*>(cr) - p);
  return n;
}

// Why an input was not read, or not to its end, as a value: a front end tells it in its own
// words, the status's message being the English of the command line and the log.
enum class InputFault {
  kNone,
  kCannotOpen,   // the system refused to open it (Status::systemError says why)
  kReadFailed,   // a read failed (Status::systemError says why)
  kCut,          // a regular file became shorter while it was read
  kEndlessLine,  // a line without a line end in 64 MiB (kEndlessLine)
  kCrOnly,       // CR-only line ends: not read at all
  kWideMark,     // a UTF-16 or UTF-32 byte-order mark: not read at all (TextSource::WideMark)
  kSpreadsheet,  // a workbook that cannot be read (import/sheet.h, which says why)
};

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // False at the end of the data or on a read error; both end the line being read, and
  // ReadStatus tells them apart.
  virtual bool ReadByte(uint8_t& b) = 0;
  // OK, or why reading failed (then no more bytes come): a failure must not pass for the end
  // of the data, which would end a run as if the whole file had been read.
  virtual Status ReadStatus() const { return Status::OK(); }
  // What ReadStatus's failure was: kReadFailed, or kCut for a file that became shorter.
  virtual InputFault ReadFault() const {
    return ReadStatus().code() == Status::Code::kIoError ? InputFault::kReadFailed
                                                         : InputFault::kNone;
  }
  // Bytes consumed so far, and the total size when known (0 otherwise); for progress only.
  virtual uint64_t Position() const = 0;
  virtual uint64_t Size() const { return 0; }
  // True when reading on to the next line end cannot wait for more input: a line end is
  // already in memory, or the bytes come from memory or a regular file. A pipe that has not
  // yet given the next line end may wait; a caller holding work back flushes it first.
  virtual bool LineEndBuffered() const { return true; }
};

class MemoryStream : public ByteStream {
 public:
  explicit MemoryStream(std::string data) : data_(std::move(data)) {}
  bool ReadByte(uint8_t& b) override;
  uint64_t Position() const override { return pos_; }
  uint64_t Size() const override { return data_.size(); }

 private:
  std::string data_;
  size_t pos_ = 0;
};

class FileStream final : public ByteStream {
 public:
  // Opens `path` for reading. A file that cannot be opened is an error, with the system's
  // reason in the message.
  static Status Open(const std::string& path, std::unique_ptr<FileStream>* out);
  ~FileStream() override;
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

  bool ReadByte(uint8_t& b) override {
    if (pos_ < len_) {
      b = buf_[pos_++];
      ++consumed_;
      return true;
    }
    return Refill() && ReadByte(b);
  }
  uint64_t Position() const override { return consumed_; }
  uint64_t Size() const override { return size_; }
  Status ReadStatus() const override { return error_; }
  InputFault ReadFault() const override {
    return cut_ ? InputFault::kCut : ByteStream::ReadFault();
  }
  // A regular file of known size never waits; a pipe waits unless its buffer holds an LF.
  bool LineEndBuffered() const override {
    return size_ > 0 || std::memchr(buf_.data() + pos_, '\n', len_ - pos_) != nullptr;
  }

  // Appends to `out` the buffered bytes that come before the next CR or LF, at most `max` of
  // them, and returns how many it took: 0 when a CR or LF is next or nothing is buffered (then
  // ReadByte goes on). Lets the line reader copy the plain run of a line at once.
  size_t TakeUntilLineEnd(std::string& out, size_t max);

  // Called before each read of the file with the bytes read from it so far: lets a test change
  // the file between two reads.
  void SetBeforeRead(std::function<void(uint64_t bytesRead)> hook) {
    beforeRead_ = std::move(hook);
  }

 private:
  explicit FileStream(int fd, uint64_t size, bool regular);
  bool Refill();

  int fd_;
  uint64_t size_;
  // A regular file that gives its end before the size it had when opened, or below the bytes
  // already read, was cut while it was read: that is a read error, never its end.
  bool regular_;
  uint64_t bytesRead_ = 0;
  std::function<void(uint64_t)> beforeRead_;
  uint64_t consumed_ = 0;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
  Status error_;
  bool cut_ = false;  // error_ is a file found shorter than it was
};

}  // namespace lomaxit
