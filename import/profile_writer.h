// Writes a profile in the form TImportProfile::LoadProfile reads: the mapped columns in
// section "Columns", the two options in section "Options", and comment lines that say where
// each value came from.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "import/profile.h"
#include "import/status.h"

namespace lomaxit {

struct ProfileComments {
  // Lines at the top of the file, before "[Columns]".
  std::vector<std::string> heading;
  // Key ("Id", "LastName", ...) -> the reason written above that key's line.
  std::map<std::string, std::string> keys;
  // Lines after the last column, before "[Options]" (what was left unmapped, and why).
  std::vector<std::string> trailing;
};

// The profile's text: the mapped columns in the order of their column numbers (a column left
// at -1 is left out: a missing key reads as -1), then UserIdOffset and GroupId. Comment lines
// begin with "; "; a comment of several lines gets a "; " before each. Lines end with CR LF.
std::string FormatProfile(const TImportProfile& profile, const ProfileComments& comments);

// Writes FormatProfile's text to `path` through a file beside it that then replaces `path`,
// so a failed write leaves the old profile whole. IoError with the reason when it fails.
Status SaveProfile(const std::string& path, const TImportProfile& profile,
                   const ProfileComments& comments);

}  // namespace lomaxit
