// lomaxit-import's run with every setting given: the options as lomaxit-import takes them,
// the password from LOMAXIT_PASSWORD, nothing read from the window's saved settings.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cli/importer.h"
#include "cli/options.h"
#include "import/platform.h"

int main(int argc, char** argv) {
  using namespace lomaxit::cli;
  Options options;
  const lomaxit::Status parsed = ParseOptions(lomaxit::platform::Arguments(argc, argv), &options);
  if (!parsed.ok()) {
    std::cerr << "lomaxit_import_core: " << parsed.message() << "\n";
    return 2;
  }
  // This check must come before the settings are filled, since the three options are dereferenced
  // there without another look.
  if (!options.database || !options.user || !options.profile) {
    std::cerr << "lomaxit_import_core: -d, -u and -p are needed (no saved settings here)\n";
    return 2;
  }
  RunSettings settings;
  settings.profile = *options.profile;
  settings.database = *options.database;
  settings.user = *options.user;
  // An unset variable is no error here: the run goes on with an empty password.
  settings.password = lomaxit::platform::GetEnv("LOMAXIT_PASSWORD").value_or("");
  // Without the option, the input's first line is taken as a heading and skipped.
  settings.skipFirstLine = options.skipFirstLine.value_or(true);
  // The type is one a signal handler may write to, and static storage keeps the address given to
  // the importer valid until the program ends.
  static volatile std::sig_atomic_t interrupted = 0;
  Importer importer(options, std::move(settings),
                    Console{std::cout, std::cerr, lomaxit::platform::StderrIsTerminal()},
                    &interrupted, {});
  return importer.Run();
}
