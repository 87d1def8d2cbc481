// The differential check of the row: random databases, random lines over all 28 columns,
// random rights of the importing user and random modes, each run through the command line's
// importer (in this process, against real embedded databases) and compared with the statement
// path run one line a transaction, the executable reading of how a row is written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lomaxit::test::differential {

// What the importing user may do with the look-up tables.
enum class Rights {
  kOwner,   // SYSDBA: everything, the schema step included
  kWriter,  // the installation's APPL: writes the tables, may not alter them
  kDepartmentsUnreadable,
  kDepartmentsUnwritable,
  kAccessLevelsUnreadable,
  kAccessLevelsMissing,       // no table ACC_LEVELS
  kAccessLevelsNoNameColumn,  // ACC_LEVELS without ACL_NAME
  kDepartmentsMissing,        // no table DEPARTMENTS
};
inline constexpr int kRightsCount = 8;
const char* Name(Rights rights);

// What another client or the installation did to DEPARTMENTS.
enum class Fault {
  kNone,
  kDepartmentInsertHeld,     // another connection holds an uncommitted insert of a department
                             // under the next identifiers during both runs
  kDepartmentsExtraNotNull,  // DEPARTMENTS has one more NOT NULL column without a default
};
const char* Name(Fault fault);

enum class Mode {
  kPerLine,        // one transaction a line, many lines a call, each committed on its own
  kBatches,        // --commit-every N, many rows a call
  kDryRun,         // its plan against what a real run of the same input then does
  kSkipUnchanged,  // --skip-unchanged
  kReportMissing,  // --report-missing: the people of the group no line matched
};
inline constexpr int kModeCount = 5;
const char* Name(Mode mode);

struct Case {
  uint64_t seed = 0;
  Rights rights = Rights::kOwner;
  Mode mode = Mode::kPerLine;
  Fault fault = Fault::kNone;
  int commitEvery = 1;   // kBatches, kReportMissing
  int maxErrors = 0;     // kPerLine: --max-errors, the reference's too (0: none)
  bool inlined = false;  // the calls carry the procedure's body written out for each row
};

// The case of a seed: rights, mode and now and then a fault drawn from it too.
Case Draw(uint64_t seed);

// Runs the case and its reference; an empty result when they agree, else what differs.
std::string Check(const Case& c);

}  // namespace lomaxit::test::differential
