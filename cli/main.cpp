// lomaxit-import: the headless importer. Parses the command line, settles the settings and
// hands the job to the Importer; SIGINT and SIGTERM cancel the run between two lines.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cli/importer.h"
#include "cli/options.h"
#include "cli/settings_source.h"
#include "job/process_guard.h"

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

void OnSignal(int) {
  g_interrupted = 1;
}

// The first SIGINT or SIGTERM asks the run to stop after its current line; the handler then
// goes back to the default, so that a second one ends the program at once.
void InstallSignalHandlers() {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART | SA_RESETHAND;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace lomaxit::cli;
  lomaxit::job::ProtectProcessMemory();
  InstallSignalHandlers();

  Options options;
  const lomaxit::Status parsed =
      ParseOptions(std::vector<std::string>(argv + 1, argv + argc), &options);
  if (!parsed.ok()) {
    std::cerr << "lomaxit-import: " << parsed.message() << "\n"
              << "Try 'lomaxit-import --help' for more information.\n";
    return kExitNothing;
  }
  if (options.help) {
    std::cout << HelpText();
    return kExitOk;
  }
  if (options.version) {
    std::cout << "lomaxit-import " << LOMAXIT_VERSION << "\n";
    return kExitOk;
  }

  RunSettings settings;
  std::optional<std::string> envPassword;
  if (const char* p = std::getenv("LOMAXIT_PASSWORD")) envPassword = p;
  if (const lomaxit::Status resolved =
          ResolveSettings(options, envPassword, LoadSavedSettings, &settings);
      !resolved.ok()) {
    std::cerr << "lomaxit-import: " << resolved.message() << "\n";
    return kExitNothing;
  }

  Importer importer(options, std::move(settings),
                    Console{std::cout, std::cerr, isatty(STDERR_FILENO) != 0}, &g_interrupted, [] {
                      if (g_interrupted == 0) InstallSignalHandlers();
                    });
  return importer.Run();
}
