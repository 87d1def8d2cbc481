#include "import/platform.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "import/interrupt.h"

#ifdef _WIN32
#include <io.h>
#include <share.h>
#include <windows.h>
#else
#include <poll.h>
#include <unistd.h>
#endif

namespace lomaxit::platform {

#ifdef _WIN32

int OpenForReading(const std::string& path, uint64_t* size) {
  // No sharing granted while the run reads it: no other program opens the file meanwhile, and
  // a file that another program holds open fails to open here.
  const int fd = ::_sopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT, _SH_DENYRW);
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

bool RegularFileSize(int fd, uint64_t* size) {
  struct _stat64 st;
  if (::_fstat64(fd, &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool StderrIsTerminal() {
  return ::_isatty(_fileno(stderr)) != 0;
}

void UseUtf8Console() {
  SetConsoleOutputCP(CP_UTF8);
}

#else

int OpenForReading(const std::string& path, uint64_t* size) {
  // Without waiting for a writer (a FIFO): ReadSome waits for the first bytes instead, where
  // a request to stop can end the wait. Reads themselves block as ever.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  int err = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
  if (err == 0 && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) err = errno;
  if (err != 0) {
    ::close(fd);
    errno = err;
    return -1;
  }
  *size = static_cast<uint64_t>(st.st_size);
  return fd;
}

int64_t ReadSome(int fd, void* buffer, size_t size) {
  const int wake = InterruptWakeDescriptor();
  for (;;) {
    // Waits for bytes (or the end) beside the request to stop; a file on disk is ready at
    // once. A FIFO opened before its writer waits here, not in the open.
    pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    const int ready = ::poll(p, wake >= 0 ? 2 : 1, -1);
    if (InterruptRequested()) {
      errno = EINTR;
      return -1;
    }
    if (ready < 0 && errno != EINTR) return -1;
    if (ready <= 0 || p[0].revents == 0) continue;
    const ssize_t n = ::read(fd, buffer, size);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return n;
  }
}

void CloseFile(int fd) {
  ::close(fd);
}

bool RegularFileSize(int fd, uint64_t* size) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool StderrIsTerminal() {
  return ::isatty(STDERR_FILENO) != 0;
}

void UseUtf8Console() {}

#endif

}  // namespace lomaxit::platform
