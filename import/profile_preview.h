// The profile editor's model: the first lines of a file split as the import splits them, a
// profile that maps their columns, and for each line what the import would make of it (the
// name parts, the address, the card code, the dates) with its verdict. No widgets: the window
// shows it, the tests read it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "import/profile.h"
#include "import/row.h"
#include "import/sample.h"
#include "import/status.h"

namespace lomaxit {

// Whether a department or an access level of a given name exists, and whether the server
// converts a date text: the database's answer, or nothing when it cannot be asked. Texts are
// Windows-1251.
class NameCatalog {
 public:
  virtual ~NameCatalog() = default;
  virtual std::optional<bool> DepartmentExists(const std::string& name) = 0;
  virtual std::optional<bool> AccessLevelExists(const std::string& name) = 0;
  // OK when the server takes `text` as a date, its refusal (kFailed, its words) when not.
  virtual std::optional<Status> DateAccepted(const std::string& text) {
    (void)text;
    return std::nullopt;
  }
};

enum class Verdict {
  kSkipped,   // the first line, skipped as a header
  kFine,      // imported as shown
  kWarning,   // imported, but not quite as the file may mean it
  kRejected,  // the import refuses the line
};

// What stands against a line; the window words each kind in its own language.
enum class Finding {
  kUnreadable,      // the line reader or the decoder refused it (detail: the reason)
  kBadId,           // the identifier is not an integer (detail: the field)
  kIdOutOfRange,    // the identifier plus UserIdOffset leaves USER_ID's range (detail: the field)
  kNulByte,         // the line holds a NUL byte (detail: the reason)
  kNoName,          // neither a last name nor a full name ("Wrong FIO!")
  kBadCard,         // the card field is not a card number (detail: the field)
  kMonthFirstDate,  // the server reads the date month-first (detail: the field)
  kCardWraps,       // a part of the card number exceeds 65535 (detail: the field)
  kNewDepartment,   // no such department: the import creates it (detail: the name)
  kUnknownAccessLevel,  // no such access level: stored without one (detail: the name)
  kDateRefused,         // the server does not take the date (detail: the field; reason: why)
  kDateUnchecked,       // no database said whether it takes the date (detail: the field)
};

struct Issue {
  Finding finding;
  std::string key;          // the column key it concerns ("BirthDay", "Card", ...), or ""
  std::string detail;       // Windows-1251
  std::string reason = {};  // the server's words, for kDateRefused
  bool operator==(const Issue&) const = default;
};

struct PreviewRow {
  int64_t lineNumber = 0;
  Verdict verdict = Verdict::kFine;
  std::vector<Issue> issues;  // for kRejected the one that rejected it first
  // What nobody could check before the run (kDateUnchecked): the server decides then. Not
  // held against the verdict.
  std::vector<Issue> notes;
  // As the import would store them (Windows-1251); empty for a skipped or rejected line.
  std::string lastName, firstName, middleName, address;
  int32_t cardCode = 0;  // 0: no card
  bool hasCard = false;  // the profile maps a card column
  std::string birthDay, activate, deactivate;
  std::string department, accessLevel;
};

class ProfilePreview {
 public:
  // The lines of the file, as ReadSample gives them.
  void SetSample(Sample sample);
  void SetProfile(const TImportProfile& profile) { profile_ = profile; }
  void SetSkipFirstLine(bool skip) { skipFirstLine_ = skip; }
  // Asked for the dates of the lines the import would write, then for each distinct
  // department and access level of those the server takes; none by default.
  void SetCatalog(NameCatalog* catalog) { catalog_ = catalog; }

  const TImportProfile& profile() const { return profile_; }
  bool skipFirstLine() const { return skipFirstLine_; }
  const Sample& sample() const { return sample_; }

  size_t LineCount() const { return sample_.lines.size(); }
  // The number of columns of the widest line (its last non-empty field counts).
  int ColumnCount() const { return columns_; }
  // Field `column` of line `index` (0 for the file's first line), split and cleaned as the
  // import does, independent of the profile.
  const std::string& Field(size_t index, int column) const;

  // The key that the profile gives column `column`, or "" (none). When several keys name the
  // column (a hand-written profile may), the first in the record's order.
  std::string KeyOfColumn(int column) const;
  // Gives column `column` the key `key` ("" for none): the key leaves any other column, and
  // the column loses any key it had.
  void Assign(int column, std::string_view key);
  // Keys mapped to a column the file does not have (beyond ColumnCount, 100 or more).
  std::vector<std::string> KeysOutsideTheFile() const;

  // Line `index` as the import would take it under the current profile and skip option.
  PreviewRow Judge(size_t index) const;
  std::vector<PreviewRow> JudgeAll() const;

 private:
  Sample sample_;
  std::vector<std::array<std::string, kFieldCount>> fields_;
  int columns_ = 0;
  TImportProfile profile_;
  bool skipFirstLine_ = true;
  NameCatalog* catalog_ = nullptr;
};

}  // namespace lomaxit
