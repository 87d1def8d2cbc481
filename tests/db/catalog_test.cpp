// The catalog of names the profile editor asks: departments and access levels of a real
// database, answered once per name, and no answer where the database cannot give one.
#include "db/catalog.h"

#include <gtest/gtest.h>

#include "tests/db/db_test_support.h"
#include "tests/support/testdb.h"

namespace lomaxit::test {
namespace {

TEST(Catalog, AnswersFromTheDatabaseAndKeepsEachAnswer) {
  const std::string path = NewDatabase("catalog");
  Probe probe(path);
  probe.Exec("INSERT INTO DEPARTMENTS (DEPT_ID, PARENT_ID, NAME) VALUES (7, NULL, '" +
             Cp1251("Склад") + "')");
  db::Catalog catalog;
  ASSERT_TRUE(catalog.Open(Embedded(path)).ok());
  EXPECT_EQ(catalog.DepartmentExists(Cp1251("Склад")), true);
  EXPECT_EQ(catalog.DepartmentExists(Cp1251("склад")), false);  // names compare exactly
  EXPECT_EQ(catalog.AccessLevelExists(Cp1251("Офис")), true);
  EXPECT_EQ(catalog.AccessLevelExists(Cp1251("Гости")), false);

  // Kept: a department made after the first question does not change the answer of this
  // catalog, and nothing was written by it.
  probe.Exec("INSERT INTO DEPARTMENTS (DEPT_ID, PARENT_ID, NAME) VALUES (8, NULL, '" +
             Cp1251("склад") + "')");
  EXPECT_EQ(catalog.DepartmentExists(Cp1251("склад")), false);
  EXPECT_EQ(probe.Count("DEPARTMENTS"), 2);
}

TEST(Catalog, NoAnswerWithoutTheTableOrTheConnection) {
  const std::string path = NewDatabase("catalog-none");
  Probe(path).Exec("DROP TABLE ACC_LEVELS");
  db::Catalog catalog;
  ASSERT_TRUE(catalog.Open(Embedded(path)).ok());
  EXPECT_EQ(catalog.AccessLevelExists(Cp1251("Офис")), std::nullopt);
  EXPECT_EQ(catalog.DepartmentExists(Cp1251("Склад")), false);

  db::Catalog unreachable;
  const Status s = unreachable.Open(Embedded(path + ".missing.fdb"));
  EXPECT_FALSE(s.ok());
  EXPECT_FALSE(s.message().empty());
  EXPECT_FALSE(unreachable.IsOpen());
  EXPECT_EQ(unreachable.DepartmentExists(Cp1251("Склад")), std::nullopt);
}

// A date is the server's to convert, as the row's date is: the shapes the input core lets
// through that name no day (31 February, month 13) are refused with the server's words.
TEST(Catalog, TheServerSaysWhetherADateConverts) {
  const std::string path = NewDatabase("catalog-dates");
  db::Catalog catalog;
  ASSERT_TRUE(catalog.Open(Embedded(path)).ok());
  const struct {
    const char* text;
    bool accepted;
  } cases[] = {
      {"15.03.1980", true},  {"1980-03-15", true},  {"03/04/1980", true},
      {"15-MAR-1980", true}, {"31.02.1985", false}, {"2023-13-01", false},
      {"15/03/1980", false}, {"19800315", false},   {"'; DELETE FROM USERS; --", false},
  };
  for (const auto& c : cases) {
    const std::optional<Status> answer = catalog.DateAccepted(c.text);
    ASSERT_TRUE(answer.has_value()) << c.text;
    EXPECT_EQ(answer->ok(), c.accepted) << c.text << ": " << answer->message();
    if (!c.accepted) {
      EXPECT_EQ(answer->code(), Status::Code::kFailed) << c.text;
      EXPECT_NE(answer->message().find("conversion error from string"), std::string::npos)
          << answer->message();
    }
  }
  // A refused date leaves the names' questions as they were.
  EXPECT_EQ(catalog.AccessLevelExists(Cp1251("Офис")), true);
  EXPECT_EQ(Probe(path).Count("USERS"), 0);

  db::Catalog unreachable;
  EXPECT_FALSE(unreachable.Open(Embedded(path + ".missing.fdb")).ok());
  EXPECT_EQ(unreachable.DateAccepted("15.03.1980"), std::nullopt);
}

}  // namespace
}  // namespace lomaxit::test
