// Where the command line takes what its options leave open: the window's saved settings, and
// the defaults (the administrator's defaults file among them) where nothing is saved.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "cli/options.h"
#include "import/status.h"

namespace lomaxit::cli {

// The window's saved settings (or their defaults), as UTF-8 texts.
struct SavedSettings {
  std::string database;
  std::string user;
  std::string password;
  std::string profile;  // empty: none saved
  bool skipFirstLine = true;
  Status passwordRead;  // why a saved password could not be read (it is then the default)
};

// Reads the saved settings; the one place that knows where they come from.
SavedSettings LoadSavedSettings();

// What a run uses, every value settled.
struct RunSettings {
  std::string profile;
  std::string database;
  std::string user;
  std::string password;
  bool skipFirstLine = true;
  // Why the saved password, which the run uses, could not be read; empty when it was.
  std::string passwordWarning;
};

// Settles every value: an option wins; the password comes from `envPassword` (the variable
// LOMAXIT_PASSWORD, when set and not empty), else the first line of the password file, else
// the saved settings. `loadSaved` runs at most once and only when some value is still open,
// so a command line that gives everything never reads (or creates) the saved settings.
// kIoError when the password file cannot be read.
Status ResolveSettings(const Options& options, const std::optional<std::string>& envPassword,
                       const std::function<SavedSettings()>& loadSaved, RunSettings* out);

}  // namespace lomaxit::cli
