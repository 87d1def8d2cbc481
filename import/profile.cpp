/*
 * Turns an INI file into a TImportProfile and, separately, lists the values in it that cannot be
 * used as written. One table ties each key of the columns section to a member, and loading,
 * reporting and the emptiness test all walk it. LoadProfile and UnusableValues each parse the file
 * afresh through ReadIni and keep nothing between calls. The report's texts spell out the
 * fallbacks and limits that loading applies, so the two must change together.
 */
#include "import/profile.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <string_view>

#include "import/platform.h"
#include "import/text.h"

namespace lomaxit {
namespace {

// Blanks around names and values are ignored, as INI readers usually do.
std::string_view StripBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // The file is read in binary mode, so getline leaves the CR of a CR LF line end in place; it is
  // dropped here.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// section -> key -> value, names lower-cased; the first occurrence of a key wins.
using IniData = std::map<std::string, std::map<std::string, std::string>>;

// A file that cannot be opened gives an empty map, the same as a file without keys.
IniData ReadIni(const std::string& path) {
  IniData data;
  std::ifstream in(platform::FsPath(path), std::ios::binary);
  std::string raw;
  std::string section;
  bool inSection = false;
  bool first = true;
  while (std::getline(in, raw)) {
    // Windows editors save a UTF-8 file with a byte-order mark before its first section.
    if (first && raw.starts_with("\xEF\xBB\xBF")) raw.erase(0, 3);
    first = false;
    std::string_view line = StripBlanks(raw);
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      if (close == std::string_view::npos) continue;
      // For "[ Columns ]" the bracket is at 10, so the 9 characters between are taken and become
      // "columns".
      section = AsciiLower(StripBlanks(line.substr(1, close - 1)));
      inSection = true;
      continue;
    }
    if (!inSection) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = AsciiLower(StripBlanks(line.substr(0, eq)));
    if (key.empty()) continue;
    // emplace leaves an earlier value in place, even when the section is opened a second time.
    // Only the first "=" splits: "a=b=c" gives "b=c".
    data[section].emplace(key, std::string(StripBlanks(line.substr(eq + 1))));
  }
  return data;
}

// `section` is compared as it stands and must be passed in lower case; `key` may have any case. An
// absent key and text that is no integer both give `fallback`; the range is left to the caller.
int32_t ReadInteger(const IniData& ini, const char* section, const char* key, int32_t fallback) {
  auto s = ini.find(section);
  if (s == ini.end()) return fallback;
  auto k = s->second.find(AsciiLower(key));
  if (k == s->second.end()) return fallback;
  int32_t v;
  return TryStrToInt(k->second, v) ? v : fallback;
}

// Whatever stat reaches that is not a folder passes, a FIFO or device included.
bool RegularFileExists(const std::string& path) {
  if (path.empty()) return false;
#ifdef _WIN32
  struct _stat64 st;
  return ::_wstat64(platform::WideName(path).c_str(), &st) == 0 &&
         (st.st_mode & _S_IFMT) != _S_IFDIR;
#else
  struct stat st;
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
#endif
}

}  // namespace

// Keys keep their mixed case because UnusableValues prints them, in this order; lookups lower-case
// them.
const std::array<ProfileColumn, 28> kProfileColumns = {{
    {"Id", &TImportProfile::Id},
    {"LastName", &TImportProfile::LastName},
    {"FirstName", &TImportProfile::FirstName},
    {"MiddleName", &TImportProfile::MiddleName},
    {"FullName", &TImportProfile::FullName},
    {"Code", &TImportProfile::Code},
    {"DocKind", &TImportProfile::DocKind},
    {"DocSer", &TImportProfile::DocSer},
    {"DocNumber", &TImportProfile::DocNumber},
    {"DocPlace", &TImportProfile::DocPlace},
    {"DocAddress", &TImportProfile::DocAddress},
    {"Phone", &TImportProfile::Phone},
    {"MobilePhone", &TImportProfile::MobilePhone},
    {"BirthDay", &TImportProfile::BirthDay},
    {"BirthPlace", &TImportProfile::BirthPlace},
    {"Address", &TImportProfile::Address},
    {"City", &TImportProfile::City},
    {"Area", &TImportProfile::Area},
    {"Region", &TImportProfile::Region},
    {"Country", &TImportProfile::Country},
    {"Zip", &TImportProfile::Zip},
    {"Position", &TImportProfile::Position},
    {"Department", &TImportProfile::Department},
    {"TAMark", &TImportProfile::TAMark},
    {"Activate", &TImportProfile::Activate},
    {"Deactivate", &TImportProfile::Deactivate},
    {"Card", &TImportProfile::Card},
    {"Acl", &TImportProfile::Acl},
}};

// Without a file the profile stays as it was. With one it is replaced whole: a column the file
// does not name becomes -1 rather than keeping its earlier number.
void TImportProfile::LoadProfile(const std::string& fileName) {
  // Resolve once, so that the existence test and the reading look at the same file.
  std::string path = fileName;
  if (!path.empty() && platform::FsPath(path).is_relative()) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(platform::FsPath(path), ec);
    if (!ec) path = platform::PathName(abs);
  }
  if (!RegularFileExists(path)) return;

  const IniData ini = ReadIni(path);
  TImportProfile p;
  // Column numbers are stored unchecked: 120 stays 120, and only UnusableValues remarks on it.
  for (const ProfileColumn& c : kProfileColumns)
    p.*c.member = ReadInteger(ini, "columns", c.key, -1);
  p.UserIdOffset = std::max(0, ReadInteger(ini, "options", "UserIdOffset", 0));
  // 0 gives 1 and 7 gives 2; a missing or unreadable value gives 1.
  p.GroupId = std::clamp(ReadInteger(ini, "options", "GroupId", 1), 1, 2);
  *this = p;
}

std::vector<std::string> TImportProfile::UnusableValues(const std::string& fileName) {
  std::vector<std::string> out;
  if (!RegularFileExists(fileName)) return out;
  const IniData ini = ReadIni(fileName);
  // Null means the key is absent, which is not reported; ReadInteger cannot tell that from a bad
  // value. The pointer refers into `ini`.
  auto value = [&](const char* section, const char* key) -> const std::string* {
    auto s = ini.find(section);
    if (s == ini.end()) return nullptr;
    auto k = s->second.find(AsciiLower(key));
    return k == s->second.end() ? nullptr : &k->second;
  };
  auto say = [&](const char* key, const std::string& v, const std::string& taken) {
    out.push_back(std::string(key) + "=" + v + ": " + taken);
  };
  for (const ProfileColumn& c : kProfileColumns) {
    const std::string* v = value("columns", c.key);
    int32_t n = 0;
    if (v == nullptr) continue;
    if (!TryStrToInt(*v, n))
      say(c.key, *v, "not a column number; -1 taken (no such column)");
    else if (n < -1 || n > 99)
      say(c.key, *v, "no column of a line (0 to 99); the field reads empty");
  }
  if (const std::string* v = value("options", "UserIdOffset")) {
    int32_t n = 0;
    if (!TryStrToInt(*v, n))
      say("UserIdOffset", *v, "not a number that fits; 0 taken");
    else if (n < 0)
      say("UserIdOffset", *v, "below 0; 0 taken");
  }
  if (const std::string* v = value("options", "GroupId")) {
    int32_t n = 0;
    if (!TryStrToInt(*v, n))
      say("GroupId", *v, "not a number that fits; 1 taken");
    else if (n < 1 || n > 2)
      say("GroupId", *v, std::string("outside 1 and 2; ") + (n < 1 ? "1" : "2") + " taken");
  }
  return out;
}

// The two options do not count: a profile with only GroupId set is still empty.
bool TImportProfile::IsEmpty() const {
  return std::all_of(kProfileColumns.begin(), kProfileColumns.end(),
                     [this](const ProfileColumn& c) { return this->*c.member == -1; });
}

}  // namespace lomaxit
