// The journal's side of lomaxit-import: --runs lists the runs, --undo RUN takes one back.
#pragma once

#include <string>

#include "cli/importer.h"
#include "cli/options.h"
#include "cli/settings_source.h"

namespace lomaxit::cli {

// Prints the journal's runs; returns the exit code.
int ListRuns(const Options& options, Console& console);

// Takes run options.undoRun back (or shows what that would do, with --dry-run); returns the
// exit code: 0 all of it taken back, 1 conflicts or changes the journal cannot tell, 2 nothing
// done (no such run, the connection, the journal of the undo).
int UndoRun(const Options& options, const RunSettings& settings, Console& console);

}  // namespace lomaxit::cli
