// The program was asked to stop: Ctrl+C, SIGTERM, the end of the desktop session. Set once from
// a signal or console handler and read by the waits that can last (an open or read of the
// input that blocks, a server call), so that each ends soon after, not at the next line.
#pragma once

namespace lomaxit {

// Async-signal-safe.
void RequestInterrupt();
// Safe from any thread.
bool InterruptRequested();
// For a process that goes on after an interrupt it handled (tests).
void ClearInterrupt();
// A descriptor that becomes readable at the request (POSIX; made on the first call, which
// must come before any signal handler may run), for a wait to watch beside its own: a read
// of the input, an event loop. -1 on Windows.
int InterruptWakeDescriptor();

}  // namespace lomaxit
