#include "import/interrupt.h"

#include <atomic>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace lomaxit {
namespace {

// Lock-free, so a signal handler may store to it.
std::atomic<int> requested{0};
static_assert(std::atomic<int>::is_always_lock_free);

#ifndef _WIN32
// The pipe that becomes readable at the request: its read end, and the write end the request
// writes one byte to (never drained: the request stays).
std::atomic<int> wakeRead{-1}, wakeWrite{-1};
#endif

}  // namespace

void RequestInterrupt() {
  requested.store(1, std::memory_order_relaxed);
#ifndef _WIN32
  if (const int fd = wakeWrite.load(std::memory_order_relaxed); fd >= 0) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
    errno = saved;
  }
#endif
}

bool InterruptRequested() {
  return requested.load(std::memory_order_relaxed) != 0;
}

void ClearInterrupt() {
  requested.store(0, std::memory_order_relaxed);
}

int InterruptWakeDescriptor() {
#ifdef _WIN32
  return -1;
#else
  static const int fd = [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    wakeWrite.store(fds[1]);
    wakeRead.store(fds[0]);
    if (requested.load() != 0) RequestInterrupt();
    return fds[0];
  }();
  return fd;
#endif
}

}  // namespace lomaxit
