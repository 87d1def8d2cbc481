#include "job/process_guard.h"

#include "import/interrupt.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#endif

namespace lomaxit::job {

namespace {
volatile std::sig_atomic_t* g_flag = nullptr;
}  // namespace

#ifdef _WIN32

namespace {
// Set by the first interrupt; the next one is not taken.
volatile std::sig_atomic_t g_taken = 0;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      // Runs on a thread of its own. FALSE hands the event on to the default handler, which
      // ends the process: the second interrupt ends it at once.
      if (g_taken != 0 || g_flag == nullptr) return FALSE;
      g_taken = 1;
      *g_flag = 1;
      RequestInterrupt();
      return TRUE;
    default:
      return FALSE;
  }
}
}  // namespace

void ProtectProcessMemory() {
  // A library named without a path (the Firebird client) is not looked for in the current
  // folder, which may be the folder of the file being imported.
  SetDllDirectoryW(L"");
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

void InstallInterruptHandler(volatile std::sig_atomic_t* flag) {
  g_flag = flag;
  g_taken = 0;
  static const bool installed = SetConsoleCtrlHandler(OnConsoleEvent, TRUE) != 0;
  (void)installed;
}

void ReinstallInterruptHandler() {}

#else

namespace {
void OnSignal(int) {
  if (g_flag != nullptr) *g_flag = 1;
  RequestInterrupt();
}
}  // namespace

void ProtectProcessMemory() {
  const rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
#ifdef __linux__
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

void InstallInterruptHandler(volatile std::sig_atomic_t* flag) {
  g_flag = flag;
  // Made now, before the handler can run: the waits on input watch it.
  static_cast<void>(InterruptWakeDescriptor());
  // The handler goes back to the default after one signal, so that a second one ends the
  // program at once. Interrupted calls restart (the libraries' threads never see EINTR); our
  // own waits end through the descriptor that RequestInterrupt makes readable.
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART | SA_RESETHAND;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

void ReinstallInterruptHandler() {
  if (g_flag == nullptr) return;
  if (*g_flag == 0) {
    InstallInterruptHandler(g_flag);
    return;
  }
  // The first interrupt came while the client library held the signals (a connect that ended
  // just as it came): the next one ends the program at once, as after our own handler.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
}

#endif

}  // namespace lomaxit::job
