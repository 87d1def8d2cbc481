// The command line's side of an import: turns the options and settings into an import job,
// and reports what the job tells (rejects file and log, the per-line report of --check and
// --dry-run, progress, summary, JSON, exit code).
#pragma once

#include <csignal>
#include <functional>
#include <memory>
#include <ostream>

#include "cli/options.h"
#include "cli/settings_source.h"
#include "job/backend.h"
#include "job/import_job.h"

namespace lomaxit::cli {

// Exit codes of lomaxit-import.
enum ExitCode : int {
  kExitOk = 0,            // every line imported (or valid, with --check)
  kExitErrors = 1,        // the run finished with rejected or failed lines
  kExitNothing = 2,       // nothing imported: usage, profile, input file or connection, or
                          // a run that an error stopped before any line was kept
  kExitStopped = 3,       // an error stopped the run partway (a lost connection, a read error,
                          // a failed commit) after lines were kept, or may have been
  kExitInterrupted = 130  // SIGINT or SIGTERM
};

struct Console {
  std::ostream& out;  // the per-line report of --check and --dry-run
  std::ostream& err;  // messages, warnings, progress and summary
  bool progressOnTerminal = false;
};

class Importer {
 public:
  // The run stops before its next line once `*interrupted` is nonzero. `connected` runs right
  // after the connect attempt (the signal handlers go back in place then: the client library
  // installs its own on attaching). Rows go to `backend`, the database when it is null.
  Importer(Options options, RunSettings settings, Console console,
           const volatile std::sig_atomic_t* interrupted, std::function<void()> connected = {},
           std::unique_ptr<job::Backend> backend = nullptr);

  // Does the whole job; returns the exit code.
  int Run();

  // How the input file is opened (tests hand in a stream that fails partway).
  void SetInputOpener(decltype(job::JobRequest::openInput) open) { openInput_ = std::move(open); }

 private:
  Options options_;
  RunSettings settings_;
  Console console_;
  const volatile std::sig_atomic_t* interrupted_;
  std::function<void()> connected_;
  std::unique_ptr<job::Backend> backend_;
  decltype(job::JobRequest::openInput) openInput_;
};

}  // namespace lomaxit::cli
