#include "import/stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "import/interrupt.h"
#include "import/platform.h"

namespace lomaxit {

bool MemoryStream::ReadByte(uint8_t& b) {
  if (pos_ >= data_.size()) return false;
  b = static_cast<uint8_t>(data_[pos_++]);
  return true;
}

Status FileStream::Open(const std::string& path, std::unique_ptr<FileStream>* out) {
  // Binary on every platform: the file's bytes, CR LF and 0x1A included, reach the reader.
  uint64_t size = 0;
  const int fd = platform::OpenForReading(path, &size);
  if (fd < 0 && errno == EINTR)
    return Status::Cancelled("the program was asked to stop while opening \"" + path + "\"");
  if (fd < 0) {
    const int err = errno;
    return Status::IoError("Cannot open file \"" + path + "\". " + std::strerror(err))
        .WithSystemError(err);
  }
  // Files of /proc and /sys say 0 bytes and still have some: only a size is held to.
  uint64_t now = 0;
  const bool sized = platform::RegularFileSize(fd, &now) && size > 0;
  out->reset(new FileStream(fd, size, sized));
  return Status::OK();
}

FileStream::FileStream(int fd, uint64_t size, bool regular)
    : fd_(fd), size_(size), regular_(regular), buf_(64 * 1024) {}

FileStream::~FileStream() {
  platform::CloseFile(fd_);
}

size_t FileStream::TakeUntilLineEnd(std::string& out, size_t max) {
  const uint8_t* begin = buf_.data() + pos_;
  const size_t n = PlainRunLength(begin, std::min(len_ - pos_, max));
  out.append(reinterpret_cast<const char*>(begin), n);
  pos_ += n;
  consumed_ += n;
  return n;
}

bool FileStream::Refill() {
  if (!error_.ok()) return false;
  // An input without end (a device, a pipe that keeps coming) is not read on after a stop was
  // asked for; a read that blocks returns with EINTR then.
  if (InterruptRequested()) {
    error_ = Status::Cancelled("the program was asked to stop while reading the input");
    return false;
  }
  if (beforeRead_) beforeRead_(bytesRead_);
  const int64_t n = platform::ReadSome(fd_, buf_.data(), buf_.size());
  if (n < 0 && errno == EINTR)
    error_ = Status::Cancelled("the program was asked to stop while reading the input");
  else if (n < 0) {
    const int err = errno;
    error_ = Status::IoError(std::string("reading the input failed: ") + std::strerror(err))
                 .WithSystemError(err);
  }
  if (n == 0 && regular_) {
    uint64_t now = 0;
    const bool stillRegular = platform::RegularFileSize(fd_, &now);
    if (bytesRead_ < size_ || (stillRegular && now < bytesRead_)) {
      cut_ = true;
      error_ = Status::IoError("reading the input failed: the file was cut while it was read (" +
                               std::to_string(size_) + " bytes when opened, " +
                               std::to_string(stillRegular ? now : 0) + " now, " +
                               std::to_string(bytesRead_) + " read)");
    }
  }
  if (n <= 0) return false;
  bytesRead_ += static_cast<uint64_t>(n);
  pos_ = 0;
  len_ = static_cast<size_t>(n);
  return true;
}

}  // namespace lomaxit
