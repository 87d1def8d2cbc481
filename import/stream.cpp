#include "import/stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lomaxit {

bool MemoryStream::ReadByte(uint8_t& b) {
  if (pos_ >= data_.size()) return false;
  b = static_cast<uint8_t>(data_[pos_++]);
  return true;
}

Status FileStream::Open(const std::string& path, std::unique_ptr<FileStream>* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::IoError("Cannot open file \"" + path + "\". " + std::strerror(errno));
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    return Status::IoError("Cannot open file \"" + path + "\". " + std::strerror(err));
  }
  out->reset(new FileStream(fd, static_cast<uint64_t>(st.st_size)));
  return Status::OK();
}

FileStream::FileStream(int fd, uint64_t size) : fd_(fd), size_(size), buf_(64 * 1024) {}

FileStream::~FileStream() {
  ::close(fd_);
}

bool FileStream::Refill() {
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // end of file or a read error: both end the data
    pos_ = 0;
    len_ = static_cast<size_t>(n);
    return true;
  }
}

}  // namespace lomaxit
