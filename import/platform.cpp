#include "import/platform.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "import/interrupt.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace lomaxit::platform {

#ifdef _WIN32

int OpenForReading(const std::string& path, uint64_t* size) {
  const int fd = ::_open(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) return -1;
  struct _stat64 st;
  const int err = ::_fstat64(fd, &st) != 0             ? errno
                  : (st.st_mode & _S_IFMT) == _S_IFDIR ? EISDIR
                                                       : 0;
  if (err != 0) {
    ::_close(fd);
    errno = err;
    return -1;
  }
  *size = static_cast<uint64_t>(st.st_size);
  return fd;
}

int64_t ReadSome(int fd, void* buffer, size_t size) {
  const unsigned chunk = size > INT_MAX ? INT_MAX : static_cast<unsigned>(size);
  return ::_read(fd, buffer, chunk);
}

void CloseFile(int fd) {
  ::_close(fd);
}

bool StderrIsTerminal() {
  return ::_isatty(_fileno(stderr)) != 0;
}

void UseUtf8Console() {
  SetConsoleOutputCP(CP_UTF8);
}

#else

int OpenForReading(const std::string& path, uint64_t* size) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR && !InterruptRequested());
  if (fd < 0) return -1;
  struct stat st;
  const int err = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
  if (err != 0) {
    ::close(fd);
    errno = err;
    return -1;
  }
  *size = static_cast<uint64_t>(st.st_size);
  return fd;
}

int64_t ReadSome(int fd, void* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n < 0 && errno == EINTR && !InterruptRequested()) continue;
    return n;
  }
}

void CloseFile(int fd) {
  ::close(fd);
}

bool StderrIsTerminal() {
  return ::isatty(STDERR_FILENO) != 0;
}

void UseUtf8Console() {}

#endif

}  // namespace lomaxit::platform
