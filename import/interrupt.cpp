#include "import/interrupt.h"

#include <atomic>

namespace lomaxit {
namespace {

// Lock-free, so a signal handler may store to it.
std::atomic<int> requested{0};
static_assert(std::atomic<int>::is_always_lock_free);

}  // namespace

void RequestInterrupt() {
  requested.store(1, std::memory_order_relaxed);
}

bool InterruptRequested() {
  return requested.load(std::memory_order_relaxed) != 0;
}

void ClearInterrupt() {
  requested.store(0, std::memory_order_relaxed);
}

}  // namespace lomaxit
