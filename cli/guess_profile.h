// lomaxit-import --guess-profile FILE: the profile guessed from the file's header line.
#pragma once

#include <ostream>

#include "cli/options.h"

namespace lomaxit::cli {

// Writes the guessed profile to `out` and returns the exit code: 0 with a name column, 1
// without one (the profile is written all the same), 2 when the file cannot be read or has no
// header line (the reason goes to `err`).
int GuessProfile(const Options& options, std::ostream& out, std::ostream& err);

}  // namespace lomaxit::cli
