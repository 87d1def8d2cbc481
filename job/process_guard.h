// What both programs do to their own process at start: hardening, and (the command line) the
// handling of an interrupt. The platform's calls for these live here and nowhere else.
#pragma once

#include <csignal>

namespace lomaxit::job {

// The password lives in this process's memory: write no core file and let no other process
// of the user attach to it (Linux). On Windows: no libraries from the current folder, no
// system message boxes for a missing library or drive. Does nothing where the platform has
// no such switches.
void ProtectProcessMemory();

// The first interrupt (Ctrl+C; on POSIX also SIGTERM; on Windows also Ctrl+Break and closing
// the console) sets `*flag` to 1 and InterruptRequested(), and lets the program end its
// current line: a wait that blocks (an open, a read, a server call) ends soon after; a second one,
// after the handler has been installed once, ends the program at once. Call again to take
// another first interrupt (the command line does so after connecting).
void InstallInterruptHandler(volatile std::sig_atomic_t* flag);

// Puts the handler of InstallInterruptHandler back in place, unless none was installed; once
// the first interrupt has come, the default action instead, so that the next one ends the
// program at once. The Firebird client library takes SIGINT and SIGTERM over when it first
// attaches, with calls that restart after the signal, so that a read would go on waiting.
// ImportJob::Connect calls it.
void ReinstallInterruptHandler();

}  // namespace lomaxit::job
