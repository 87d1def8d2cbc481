// Tests that need what a machine may lack (the local Firebird server, root) skip where it is
// missing, but fail under CI=true: there the scripts always install and start it, and a skip
// would only hide a broken set-up.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace lomaxit::test {

inline bool InCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

}  // namespace lomaxit::test

// Ends the test (or its SetUp) unless `condition` holds: a skip, or a failure under CI=true.
#define LOMAXIT_REQUIRE(condition, why)                    \
  do {                                                     \
    if (!(condition)) {                                    \
      if (::lomaxit::test::InCi())                         \
        GTEST_FAIL() << why << " (required when CI=true)"; \
      else                                                 \
        GTEST_SKIP() << why;                               \
    }                                                      \
  } while (0)
