// The command line of lomaxit-import. Parsing only: nothing here reads files, the environment
// or the saved settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "import/line_source.h"
#include "import/status.h"

namespace lomaxit::cli {

using InputEncoding = TextEncoding;

struct Options {
  // Unset members take their value from the saved settings (see ResolveSettings).
  std::optional<std::string> profile;                    // -p, --profile PATH
  std::optional<std::string> database;                   // -d, --database CONN
  std::optional<std::string> user;                       // -u, --user NAME
  std::optional<std::string> passwordFile;               // --password-file PATH
  std::optional<bool> skipFirstLine;                     // --skip-first-line / --no-skip-first-line
  InputEncoding inputEncoding = InputEncoding::kAuto;    // --input-encoding auto|cp1251|utf-8
  std::string sheet;                                     // --sheet NAME|N ("" = first)
  std::string rejectsPath;                               // --rejects PATH ("" = none)
  std::string summaryJsonPath;                           // --summary-json PATH ("" = none)
  bool check = false;                                    // --check
  bool guessProfile = false;                             // --guess-profile
  bool dryRun = false;                                   // --dry-run
  int32_t maxErrors = 0;                                 // --max-errors N (0 = no limit)
  int32_t commitEvery = 1;                               // --commit-every N
  bool skipUnchanged = false;                            // --skip-unchanged
  std::string reportMissingPath;                         // --report-missing PATH ("" = none)
  bool releaseMissingCards = false;                      // --release-missing-cards
  int32_t maxMissing = 0;                                // --max-missing N (0 = 5% of the group)
  std::optional<int32_t> statementTimeout;               // --statement-timeout SECONDS
  std::string undoRun;                                   // --undo RUN ("" = an import)
  bool undoAnyDatabase = false;                          // --undo-any-database
  bool runs = false;                                     // --runs
  std::string journalDir;                                // --journal-dir DIR ("" = default)
  bool noJournal = false;                                // --no-journal
  bool quiet = false;                                    // --quiet
  bool help = false;                                     // -h, --help
  bool version = false;                                  // --version
  std::string file;                                      // FILE

  bool operator==(const Options&) const = default;
};

// Parses the arguments after the program name into *out. "--opt VALUE" and "--opt=VALUE" are
// both accepted, short options as "-p VALUE" or "-pVALUE", short flags also grouped ("-qh");
// "--" ends the options. With --help or --version nothing else is required. A command line that
// cannot be used gives Status::Rejected saying what is wrong (never quoting a value that might
// be a password) and leaves *out alone.
Status ParseOptions(const std::vector<std::string>& args, Options* out);

// The text of --help.
std::string HelpText();

}  // namespace lomaxit::cli
