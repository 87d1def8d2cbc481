// The saved settings of the window, which the command line reads too: the registry key of the
// current user on Windows, an INI file under the user's configuration folder elsewhere; the
// administrator's defaults file (/etc/lomaxit/defaults.ini) fills what no one has saved.
#pragma once

#include <QString>

#include "import/status.h"

namespace lomaxit::settings {

struct Settings {
  QString DatabasePath;       // "Database"/"Path"
  QString UserName;           // "Database"/"User"
  QString Password;           // "Database"/"Password", stored protected
  QString ProfileFileName;    // "Profile"/"FileName", full path of the profile
  bool SkipFirstLine = true;  // "Options"/"SkipFirstLine"
  // Why a saved password could not be read (UnprotectPassword): it then counts as missing.
  // OK when it was read or none was saved.
  Status PasswordRead;
};

// Values used when a setting is missing.
Settings DefaultSettings();

// Restores the settings; a missing value (or subkey) gives its default. Creates the key (the
// settings file) when it does not exist yet, still without values.
Settings LoadSettings();

// As LoadSettings, but creates and changes nothing: for the command line, whose user may never
// have opened the window.
Settings ReadSettings();

// Saves every value, the password protected. kIoError when the settings could not be written
// or the password not protected (it is then left out, never stored in clear).
Status SaveSettings(const Settings& settings);

// Where the settings live: the registry key on Windows (LOMAXIT_SETTINGS_KEY names another,
// for tests), the INI file path elsewhere; for messages and tests.
QString SettingsLocation();

// The one line that tells how the window's last run ended ("LastRun"/"Result"), shown at the
// next start. Written at the end of every run, batch starts included, beside the settings (the
// subkey LastRun on Windows, Lomaxit-last-run.ini in the settings' folder elsewhere), so that a
// batch start still saves no setting; empty when no run has been made.
QString LoadLastRun();
Status SaveLastRun(const QString& line);

}  // namespace lomaxit::settings
