#include "cli/report_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include "import/platform.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace lomaxit::cli {
namespace fs = std::filesystem;

namespace {

// Creates `path` anew (never an existing file or a link), for its owner only; -1 with errno
// when it cannot.
int CreateNew(const std::string& path) {
#ifdef _WIN32
  return ::_wopen(platform::WideName(path).c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY,
                  _S_IREAD | _S_IWRITE);
#else
  return ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
#endif
}

// Some bytes of `data` to the file: how many, or -1 with errno.
long WriteSome(int fd, const char* data, size_t size) {
#ifdef _WIN32
  return ::_write(fd, data, static_cast<unsigned>(size));
#else
  return static_cast<long>(::write(fd, data, size));
#endif
}

// What was written is on the disk; the errno of the failure, else 0.
int SyncFile(int fd) {
#ifdef _WIN32
  return ::_commit(fd) == 0 ? 0 : errno;
#else
  return ::fsync(fd) == 0 ? 0 : errno;
#endif
}

int CloseFile(int fd) {
#ifdef _WIN32
  return ::_close(fd) == 0 ? 0 : errno;
#else
  return ::close(fd) == 0 ? 0 : errno;
#endif
}

// The folder's entry of the renamed file survives a crash (not on Windows, whose rename is
// written through by the filesystem).
void SyncFolder(const fs::path& file) {
#ifndef _WIN32
  const std::string folder = file.has_parent_path() ? file.parent_path().string() : ".";
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
#else
  (void)file;
#endif
}

}  // namespace

bool ReportBuffer::Drain() {
  const char* at = pbase();
  size_t left = static_cast<size_t>(pptr() - pbase());
  while (left > 0 && error_ == 0) {
    if (fd_ < 0) {
      error_ = EBADF;
      break;
    }
    const long n = WriteSome(fd_, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = n < 0 ? errno : EIO;
      break;
    }
    at += n;
    left -= static_cast<size_t>(n);
  }
  // What could not be written is dropped: the file will not be put in place.
  setp(buffer_, buffer_ + sizeof buffer_);
  return error_ == 0;
}

ReportBuffer::int_type ReportBuffer::overflow(int_type c) {
  if (!Drain()) return traits_type::eof();
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

ReportFile::~ReportFile() {
  if (!finished_) Discard();
}

void ReportFile::Discard() {
  if (buffer_.fd() >= 0) {
    CloseFile(buffer_.fd());
    buffer_.Attach(-1);
  }
  if (!temp_.empty()) {
    std::error_code ec;
    fs::remove(platform::FsPath(temp_), ec);
  }
}

Status ReportFile::Create(const std::string& path) {
  path_ = path;
  const fs::path target = platform::FsPath(path);
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name(1, '.');
    name.append(platform::PathName(target.filename())).append(1, '.');
    name.append(std::to_string(random() % 1000000000u)).append(".tmp");
    const std::string temp = platform::PathName(folder / platform::FsPath(name));
    const int fd = CreateNew(temp);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Status::IoError("cannot write " + path + ": " + std::strerror(errno));
    }
    temp_ = temp;
    buffer_.Attach(fd);
    return Status::OK();
  }
  return Status::IoError("cannot write " + path + ": no free temporary name");
}

Status ReportFile::Finish() {
  if (finished_ || temp_.empty()) return outcome_;
  finished_ = true;
  auto failed = [&](int error) {
    Discard();
    outcome_ = Status::IoError("cannot write " + path_ + ": " + std::strerror(error) +
                               "; the file there before is left as it was");
    return outcome_;
  };
  stream_.flush();
  if (!buffer_.Drain()) return failed(buffer_.error());
  if (const int e = SyncFile(buffer_.fd()); e != 0) return failed(e);
  // Closed before the rename: Windows renames no file that is open.
  const int fd = buffer_.fd();
  buffer_.Attach(-1);
  if (const int e = CloseFile(fd); e != 0) return failed(e);
  std::error_code ec;
  fs::rename(platform::FsPath(temp_), platform::FsPath(path_), ec);
  if (ec) {
    Discard();
    outcome_ = Status::IoError("cannot write " + path_ + ": " + ec.message() +
                               "; the file there before is left as it was");
    return outcome_;
  }
  SyncFolder(platform::FsPath(path_));
  return outcome_;
}

}  // namespace lomaxit::cli
