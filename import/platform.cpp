#include "import/platform.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "import/interrupt.h"
#include "import/utf16.h"

#ifdef _WIN32
#include <io.h>
#include <share.h>
#include <windows.h>
// windows.h first
#include <shellapi.h>
#else
#include <poll.h>
#include <unistd.h>
#ifdef __linux__
#include <sched.h>
#endif
#endif

namespace lomaxit::platform {

#ifdef _WIN32

namespace {

std::string FromWide(std::wstring_view wide) {
  return Utf16ToUtf8(
      std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
}

}  // namespace

std::wstring WideName(std::string_view name) {
  const std::u16string wide = Utf8ToUtf16(name);
  return std::wstring(wide.begin(), wide.end());
}

std::filesystem::path FsPath(const std::string& name) {
  return std::filesystem::path(WideName(name));
}

std::string PathName(const std::filesystem::path& path) {
  return FromWide(path.native());
}

std::vector<std::string> Arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  // The wide command line is the one argv was made from: the same count, or argv as it is.
  if (wide == nullptr || count != argc) {
    if (wide != nullptr) ::LocalFree(wide);
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  }
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(FromWide(wide[i]));
  ::LocalFree(wide);
  return args;
}

std::optional<std::string> GetEnv(const char* name) {
  const std::wstring wide = WideName(name);
  const wchar_t* value = ::_wgetenv(wide.c_str());
  if (value == nullptr) return std::nullopt;
  return FromWide(value);
}

int OpenForReading(const std::string& path, uint64_t* size) {
  // No sharing granted while the run reads it: no other program opens the file meanwhile, and
  // a file that another program holds open fails to open here.
  int fd = -1;
  const errno_t opened =
      ::_wsopen_s(&fd, WideName(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT, _SH_DENYRW, 0);
  if (opened != 0 || fd < 0) {
    errno = opened != 0 ? opened : errno;
    return -1;
  }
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

int UsableProcessors() {
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

#else

std::filesystem::path FsPath(const std::string& name) {
  return std::filesystem::path(name);
}

std::string PathName(const std::filesystem::path& path) {
  return path.string();
}

std::vector<std::string> Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::optional<std::string> GetEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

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

int UsableProcessors() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

#endif

}  // namespace lomaxit::platform
