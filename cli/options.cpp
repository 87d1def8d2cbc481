#include "cli/options.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace lomaxit::cli {
namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool ParsePositive(const std::string& s, int32_t& value) {
  if (s.empty() || s.size() > 10) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > std::numeric_limits<int32_t>::max()) return false;
  value = static_cast<int32_t>(v);
  return true;
}

enum class Id {
  kProfile,
  kDatabase,
  kUser,
  kPasswordFile,
  kSkip,
  kNoSkip,
  kEncoding,
  kRejects,
  kSummaryJson,
  kCheck,
  kDryRun,
  kMaxErrors,
  kCommitEvery,
  kQuiet,
  kHelp,
  kVersion
};

struct OptionDef {
  Id id;
  const char* longName;
  char shortName;  // 0: none
  bool takesValue;
};

constexpr OptionDef kOptions[] = {
    {Id::kProfile, "profile", 'p', true},
    {Id::kDatabase, "database", 'd', true},
    {Id::kUser, "user", 'u', true},
    {Id::kPasswordFile, "password-file", 0, true},
    {Id::kSkip, "skip-first-line", 0, false},
    {Id::kNoSkip, "no-skip-first-line", 0, false},
    {Id::kEncoding, "input-encoding", 0, true},
    {Id::kRejects, "rejects", 0, true},
    {Id::kSummaryJson, "summary-json", 0, true},
    {Id::kCheck, "check", 0, false},
    {Id::kDryRun, "dry-run", 0, false},
    {Id::kMaxErrors, "max-errors", 0, true},
    {Id::kCommitEvery, "commit-every", 0, true},
    {Id::kQuiet, "quiet", 'q', false},
    {Id::kHelp, "help", 'h', false},
    {Id::kVersion, "version", 0, false},
};

const OptionDef* FindLong(const std::string& name) {
  for (const OptionDef& d : kOptions)
    if (name == d.longName) return &d;
  return nullptr;
}

const OptionDef* FindShort(char c) {
  for (const OptionDef& d : kOptions)
    if (d.shortName != 0 && d.shortName == c) return &d;
  return nullptr;
}

bool IsPasswordOption(const std::string& name) {
  return name == "password" || name == "passwd" || name == "pass" || name == "pw";
}

constexpr const char* kNoPasswordArgument =
    "the password is never taken from the command line, where ps would show it: set "
    "LOMAXIT_PASSWORD or use --password-file PATH";

// Applies one option with its value; returns an error text or "".
std::string Apply(const OptionDef& def, const std::string& value, Options& o) {
  const std::string name = std::string("--") + def.longName;
  const std::string needsText = value.empty() ? "option " + name + " needs a non-empty value" : "";
  switch (def.id) {
    case Id::kProfile:
      o.profile = value;
      return needsText;
    case Id::kDatabase:
      o.database = value;
      return needsText;
    case Id::kUser:
      o.user = value;
      return "";
    case Id::kPasswordFile:
      o.passwordFile = value;
      return needsText;
    case Id::kSkip:
      o.skipFirstLine = true;
      return "";
    case Id::kNoSkip:
      o.skipFirstLine = false;
      return "";
    case Id::kEncoding: {
      const std::string v = Lower(value);
      if (v == "cp1251" || v == "windows-1251" || v == "win1251") {
        o.inputEncoding = InputEncoding::kCp1251;
      } else if (v == "utf-8" || v == "utf8") {
        o.inputEncoding = InputEncoding::kUtf8;
      } else {
        return "option --input-encoding takes cp1251 or utf-8, not \"" + value + "\"";
      }
      return "";
    }
    case Id::kRejects:
      o.rejectsPath = value;
      return needsText;
    case Id::kSummaryJson:
      o.summaryJsonPath = value;
      return needsText;
    case Id::kCheck:
      o.check = true;
      return "";
    case Id::kDryRun:
      o.dryRun = true;
      return "";
    case Id::kMaxErrors:
      if (!ParsePositive(value, o.maxErrors))
        return "option --max-errors takes a whole number of 1 or more, not \"" + value + "\"";
      return "";
    case Id::kCommitEvery:
      if (!ParsePositive(value, o.commitEvery))
        return "option --commit-every takes a whole number of 1 or more, not \"" + value + "\"";
      return "";
    case Id::kQuiet:
      o.quiet = true;
      return "";
    case Id::kHelp:
      o.help = true;
      return "";
    case Id::kVersion:
      o.version = true;
      return "";
  }
  return "";
}

}  // namespace

ParseResult ParseOptions(const std::vector<std::string>& args) {
  ParseResult r;
  Options& o = r.options;
  std::vector<std::string> files;
  std::string error;
  auto fail = [&](std::string e) {
    if (error.empty()) error = std::move(e);
  };

  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (optionsEnded || a == "-" || a.empty() || a[0] != '-') {
      files.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnded = true;
      continue;
    }
    const OptionDef* def = nullptr;
    std::optional<std::string> inlineValue;
    std::string shownName;
    if (a.starts_with("--")) {
      const size_t eq = a.find('=');
      const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      if (eq != std::string::npos) inlineValue = a.substr(eq + 1);
      shownName = "--" + name;  // never the value: it might be a password
      if (IsPasswordOption(name)) {
        fail(kNoPasswordArgument);
        continue;
      }
      def = FindLong(name);
    } else {
      shownName = a.substr(0, 2);
      if (a[1] == 'P') {
        fail(kNoPasswordArgument);
        continue;
      }
      def = FindShort(a[1]);
      if (def != nullptr && a.size() > 2) {
        if (!def->takesValue) {
          fail("option " + shownName + " takes no value (write short options separately)");
          continue;
        }
        inlineValue = a.substr(2);
      }
    }
    if (def == nullptr) {
      fail("unknown option " + shownName);
      continue;
    }
    std::string value;
    if (def->takesValue) {
      if (inlineValue) {
        value = *inlineValue;
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        fail("option " + shownName + " needs a value");
        continue;
      }
    } else if (inlineValue) {
      fail("option " + shownName + " takes no value");
      continue;
    }
    if (std::string e = Apply(*def, value, o); !e.empty()) fail(e);
  }

  if (o.help || o.version) return r;  // nothing else is needed, and nothing else counts
  if (o.check && o.dryRun) fail("--check and --dry-run exclude each other");
  if (files.empty())
    fail("no input file given");
  else if (files.size() > 1)
    fail("one input file only, not " + std::to_string(files.size()));
  else
    o.file = files[0];
  r.error = error;
  return r;
}

std::string HelpText() {
  return R"(Usage: lomaxit-import [options] FILE

Imports the people of the delimited text file FILE into the database of an access-control
installation, one transaction per line, as the window does.

Options:
  -p, --profile PATH       the profile (default: the profile saved in the settings)
  -d, --database CONN      connection string, "host:path" through a server or a plain path
                           for the embedded engine (default: the saved one)
  -u, --user NAME          database user (default: the saved one, else APPL)
      --password-file PATH read the password from the first line of PATH
      --skip-first-line    skip the first line of FILE (default: the saved option, else on)
      --no-skip-first-line import the first line as well
      --input-encoding ENC cp1251 (default) or utf-8; utf-8 lines are converted to
                           Windows-1251, and a line with a character that Windows-1251
                           cannot hold is rejected
      --rejects PATH       write rejected and failed lines to PATH (the file's own bytes,
                           after the skipped first line) and the reasons to PATH.log
      --check              split and validate only, without any database connection; warns
                           about dates that the server reads month-first
      --dry-run            run every line against the database in one transaction and roll
                           it all back, reporting per line what would happen (the schema
                           adjustment that every run makes is applied)
      --max-errors N       stop after N rejected or failed lines
      --commit-every N     commit after every N lines instead of after each (default 1);
                           each line still stands alone in a savepoint, so a failing line
                           is undone and counted while the others go on. A crash loses at
                           most the last N-1 uncommitted lines, never half a line; locks
                           are held until the next commit
      --summary-json PATH  write the final figures as JSON to PATH
  -q, --quiet              no progress line and no summary
  -h, --help               show this help and exit
      --version            show the version and exit

The password comes from the environment variable LOMAXIT_PASSWORD, else --password-file,
else the saved settings, else the configured default; never from an argument.

Exit status: 0 every line imported; 1 some lines were rejected or failed (or --max-errors
stopped the run); 2 nothing imported (usage, profile, input file or connection); 130
interrupted by SIGINT or SIGTERM (the current line finishes first).
)";
}

}  // namespace lomaxit::cli
