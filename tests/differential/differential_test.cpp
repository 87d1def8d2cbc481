// The row's two readings kept equal: the row procedure (per line, in batches), the dry run,
// --skip-unchanged and --report-missing against the statement path one line a transaction,
// over random databases, lines, rights and modes.
//   lomaxit_differential_tests --seeds FIRST:COUNT   the seeded cases (ctest differential.*)
//   lomaxit_differential_tests --seconds N [--from SEED]   a long run: new seeds until N
//       seconds have passed; prints the cases run per rights situation and mode
#include "tests/differential/differential.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace lomaxit::test::differential {
namespace {

uint64_t g_first = 1;
uint64_t g_count = 0;

TEST(Differential, SeededCasesAgreeWithTheStatementPath) {
  int failures = 0, ran = 0;
  for (uint64_t seed = g_first; seed < g_first + g_count; ++seed) {
    ++ran;
    const std::string diff = Check(Draw(seed));
    if (!diff.empty()) {
      ADD_FAILURE() << diff;
      if (++failures == 5) break;  // enough to look at
    }
  }
  EXPECT_GT(ran, 0) << "no seeded case ran: give --seeds FIRST:COUNT";
}

// The seeds with which the check first found the two readings apart.
struct Found {
  const char* name;
  std::vector<uint64_t> seeds;
};

class DifferentialFound : public ::testing::TestWithParam<Found> {};

TEST_P(DifferentialFound, NoLongerDiffers) {
  for (uint64_t seed : GetParam().seeds) EXPECT_EQ(Check(Draw(seed)), "") << "seed " << seed;
}

INSTANTIATE_TEST_SUITE_P(
    Drifts, DifferentialFound,
    ::testing::Values(
        // Every line failed where a look-up table could not be read or was missing: the server
        // checks a block's names and rights before running any of it.
        Found{"LookUpTablesUnreadableOrMissing", {1, 7, 8, 9, 10}},
        // The dry run cut a long document place and promised a widening this user may not make.
        Found{"DryRunOfAUserWhoMayNotAlterTheTable", {33, 34, 58}},
        // A person matched under USER_ID 0 was reported missing.
        Found{"PersonWithUserIdZeroCountedMissing", {118, 138, 157}},
        // A card row without a holder read as the card of USER_ID 0: the dry run called it
        // replaced, the run reactivated; it is taken over.
        Found{"UnheldCardOfPersonZero", {1001187}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each situation that once made the two readings part: a user without rights on a look-up
// table, or a database without one, in every mode.
struct Regression {
  const char* name;
  Rights rights;
};

class DifferentialRegression : public ::testing::TestWithParam<Regression> {};

TEST_P(DifferentialRegression, EveryModeGivesTheStatementPathsOutcome) {
  for (Mode mode : {Mode::kPerLine, Mode::kBatches, Mode::kDryRun, Mode::kSkipUnchanged,
                    Mode::kReportMissing}) {
    for (uint64_t seed : {11u, 12u}) {
      Case c;
      c.seed = seed;
      c.rights = GetParam().rights;
      c.mode = mode;
      c.commitEvery = mode == Mode::kBatches ? 5 : 1;
      EXPECT_EQ(Check(c), "");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rights, DifferentialRegression,
    ::testing::Values(Regression{"DepartmentsUnreadable", Rights::kDepartmentsUnreadable},
                      Regression{"DepartmentsUnwritable", Rights::kDepartmentsUnwritable},
                      Regression{"AccessLevelsUnreadable", Rights::kAccessLevelsUnreadable},
                      Regression{"AccessLevelsMissing", Rights::kAccessLevelsMissing},
                      Regression{"AccessLevelsWithoutTheNameColumn",
                                 Rights::kAccessLevelsNoNameColumn},
                      Regression{"DepartmentsMissing", Rights::kDepartmentsMissing},
                      Regression{"WriterWhoMayNotAlterTheTable", Rights::kWriter}),
    [](const auto& info) { return std::string(info.param.name); });

// Another client or the installation in the way of a new department: a department insert
// held uncommitted, a DEPARTMENTS with one more NOT NULL column; for the owner and the writer,
// in every mode.
struct FaultCase {
  const char* name;
  Fault fault;
};

class DifferentialFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(DifferentialFault, EveryModeGivesTheStatementPathsOutcome) {
  for (Rights rights : {Rights::kOwner, Rights::kWriter})
    for (Mode mode : {Mode::kPerLine, Mode::kBatches, Mode::kDryRun, Mode::kSkipUnchanged,
                      Mode::kReportMissing}) {
      for (uint64_t seed : {11u, 12u, 13u}) {
        Case c;
        c.seed = seed;
        c.rights = rights;
        c.fault = GetParam().fault;
        c.mode = mode;
        c.commitEvery = mode == Mode::kBatches ? 5 : 1;
        EXPECT_EQ(Check(c), "");
      }
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, DifferentialFault,
                         ::testing::Values(FaultCase{"DepartmentInsertHeld",
                                                     Fault::kDepartmentInsertHeld},
                                           FaultCase{"DepartmentsWithAnExtraNotNullColumn",
                                                     Fault::kDepartmentsExtraNotNull}),
                         [](const auto& info) { return std::string(info.param.name); });

int LongRun(double seconds, uint64_t from) {
  std::map<std::string, int> cases, failures;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint64_t seed = from;
  int total = 0, failed = 0;
  while (std::chrono::steady_clock::now() < end) {
    const Case c = Draw(seed++);
    const std::string key = std::string(Name(c.rights)) + " / " + Name(c.mode) +
                            (c.fault == Fault::kNone ? "" : std::string(" / ") + Name(c.fault));
    ++cases[key];
    ++total;
    const std::string diff = Check(c);
    if (!diff.empty()) {
      ++failures[key];
      ++failed;
      std::printf("DIFFERENCE %s\n", diff.c_str());
      std::fflush(stdout);
    }
  }
  std::printf("%-50s %8s %8s\n", "rights / mode", "cases", "differ");
  for (const auto& [key, n] : cases) std::printf("%-50s %8d %8d\n", key.c_str(), n, failures[key]);
  std::printf("seeds %llu to %llu: %d cases, %d differ\n", static_cast<unsigned long long>(from),
              static_cast<unsigned long long>(seed - 1), total, failed);
  std::printf("%d passed, %d failed\n", total - failed, failed);
  return failed == 0 ? 0 : 1;
}

}  // namespace
}  // namespace lomaxit::test::differential

int main(int argc, char** argv) {
  using namespace lomaxit::test::differential;
  ::testing::InitGoogleTest(&argc, argv);
  double seconds = 0;
  uint64_t from = 1000000;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seeds") {
      const std::string v = argv[i + 1];
      const size_t colon = v.find(':');
      g_first = std::stoull(v.substr(0, colon));
      g_count = colon == std::string::npos ? 1 : std::stoull(v.substr(colon + 1));
    } else if (a == "--seconds") {
      seconds = std::stod(argv[i + 1]);
    } else if (a == "--from") {
      from = std::stoull(argv[i + 1]);
    }
  }
  if (seconds > 0) return LongRun(seconds, from);
  return RUN_ALL_TESTS();
}
