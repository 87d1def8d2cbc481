// The headless import: settles the profile, the input file and the connection, drives the
// import run of the core over the file, and reports (rejects file and log, per-line report of
// --check and --dry-run, progress, summary, JSON).
#pragma once

#include <csignal>
#include <functional>
#include <ostream>

#include "cli/options.h"
#include "cli/settings_source.h"

namespace lomaxit::cli {

// Exit codes of lomaxit-import.
enum ExitCode : int {
  kExitOk = 0,            // every line imported (or valid, with --check)
  kExitErrors = 1,        // the run finished with rejected or failed lines
  kExitNothing = 2,       // nothing imported: usage, profile, input file or connection;
                          // also a connection lost during the run
  kExitInterrupted = 130  // SIGINT or SIGTERM
};

struct ImportJob {
  Options options;
  RunSettings settings;
};

class Importer {
 public:
  // `out` takes the per-line report of --check and --dry-run, `err` the messages, warnings,
  // progress and summary. The run stops before its next line once `*interrupted` is nonzero.
  // `connected` runs right after the database connection is made (the signal handlers go
  // back in place then: the client library installs its own on attaching).
  Importer(ImportJob job, std::ostream& out, std::ostream& err, bool progressOnTerminal,
           const volatile std::sig_atomic_t* interrupted, std::function<void()> connected = {});

  // Does the whole job; returns the exit code.
  int Run();

 private:
  ImportJob job_;
  std::ostream& out_;
  std::ostream& err_;
  bool progress_;
  const volatile std::sig_atomic_t* interrupted_;
  std::function<void()> connected_;
};

}  // namespace lomaxit::cli
