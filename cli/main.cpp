// lomaxit-import: the headless importer. Parses the command line, settles the settings and
// hands the job to the Importer; an interrupt (Ctrl+C, SIGTERM) cancels the run between two
// lines.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cli/guess_profile.h"
#include "cli/importer.h"
#include "cli/options.h"
#include "cli/settings_source.h"
#include "import/platform.h"
#include "job/process_guard.h"
#include "job/report.h"

namespace {

// The first interrupt asks the run to stop after its current line; a second one ends the
// program at once.
volatile std::sig_atomic_t g_interrupted = 0;

}  // namespace

int main(int argc, char** argv) {
  using namespace lomaxit::cli;
  lomaxit::job::ProtectProcessMemory();
  lomaxit::job::InstallInterruptHandler(&g_interrupted);
  lomaxit::platform::UseUtf8Console();

  Options options;
  const lomaxit::Status parsed = ParseOptions(lomaxit::platform::Arguments(argc, argv), &options);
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

  if (options.guessProfile) return GuessProfile(options, std::cout, std::cerr);

  RunSettings settings;
  std::optional<std::string> envPassword;
  envPassword = lomaxit::platform::GetEnv("LOMAXIT_PASSWORD");
  if (const lomaxit::Status resolved =
          ResolveSettings(options, envPassword, LoadSavedSettings, &settings);
      !resolved.ok()) {
    std::cerr << "lomaxit-import: " << resolved.message() << "\n";
    return g_interrupted != 0 ? kExitInterrupted : kExitNothing;
  }
  if (!settings.passwordWarning.empty())
    std::cerr << "lomaxit-import: warning: " << settings.passwordWarning << "\n";

  Importer importer(options, std::move(settings),
                    Console{std::cout, std::cerr, lomaxit::platform::StderrIsTerminal()},
                    &g_interrupted, [] {
                      // The client library may have taken the signals over while connecting.
                      if (g_interrupted == 0) lomaxit::job::InstallInterruptHandler(&g_interrupted);
                    });
  const int code = importer.Run();
  if (lomaxit::job::AttachesLeftRunning() > 0) {
    // A connect that the interrupt abandoned is still waiting in the client library, whose
    // exit handlers would wait for it: everything has been said, so end without them.
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(code);
  }
  return code;
}
