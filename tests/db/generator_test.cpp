// Which generators number USER_ID, read from the system tables of a real database, and moving
// them: by a name that needs quoting, never back.
#include "db/generator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/db/db_test_support.h"
#include "tests/support/testdb.h"

namespace lomaxit::test {
namespace {

TEST(UserIdGenerators, OnlyTheGeneratorsOfTriggersThatNumberUserIdBeforeAnInsertCount) {
  const std::string path = NewDatabase("generators");
  Probe probe(path);
  // The quoted name has a space and small letters, so it is reached only in quotes; the unquoted
  // ones are plain upper case.
  for (const char* g : {"\"users gen\"", "G_AFTER", "G_BOTH", "G_PHOTO", "G_OFF", "G_UPDATE"})
    probe.Exec(std::string("CREATE GENERATOR ") + g);
  struct Trigger {
    const char* name;
    const char* when;
    const char* body;
  };
  // Only T1 and T3 qualify. Each of the others misses one condition: T2 fires after the insert and
  // sets another table's column, T4 numbers another column, T5 is inactive, T6 fires on update
  // alone. T3 also covers a trigger of two events and the NEXT VALUE FOR form.
  const Trigger triggers[] = {
      {"T1", "ACTIVE BEFORE INSERT",
       "IF (NEW.USER_ID IS NULL) THEN NEW.USER_ID = GEN_ID(\"users gen\", 1);"},
      {"T2", "ACTIVE AFTER INSERT",
       "UPDATE CARDS SET STATUS = GEN_ID(G_AFTER, 1) WHERE USER_ID = NEW.USER_ID;"},
      {"T3", "ACTIVE BEFORE INSERT OR UPDATE",
       "NEW.USER_ID = COALESCE(NEW.USER_ID, "
       "NEXT VALUE FOR G_BOTH);"},
      {"T4", "ACTIVE BEFORE INSERT", "NEW.ACC_LVL = GEN_ID(G_PHOTO, 1);"},
      {"T5", "INACTIVE BEFORE INSERT", "NEW.USER_ID = GEN_ID(G_OFF, 1);"},
      {"T6", "ACTIVE BEFORE UPDATE", "NEW.USER_ID = GEN_ID(G_UPDATE, 1);"},
  };
  for (const Trigger& t : triggers)
    probe.Exec(std::string("CREATE TRIGGER ") + t.name + " FOR USERS " + t.when + " AS BEGIN " +
               t.body + " END");

  // Connected once the triggers are committed, so the search finds them in the system tables.
  db::Database db;
  db.Connect(Embedded(path));
  std::vector<std::string> names;
  for (const db::GeneratorAdvance& g : db::FindUserIdGenerators(db)) {
    EXPECT_FALSE(g.identity);
    names.push_back(g.name);
  }
  // Names come back without their quotes. The order matters below, where done[0] is taken to be
  // "users gen".
  EXPECT_EQ(names, (std::vector<std::string>{"users gen", "G_BOTH"}));

  std::vector<db::GeneratorAdvance> done;
  ASSERT_TRUE(db::AdvanceUserIdGenerators(db, 10, true, &done).ok());
  ASSERT_EQ(done.size(), 2u);
  // A new generator stands at 0, so advancing to 10 reports 0 before and 10 after.
  EXPECT_EQ(done[0].before, 0);
  EXPECT_EQ(done[0].after, 10);
  // GEN_ID with a step of 0 reads the value without moving it, and RDB$DATABASE has exactly one
  // row.
  EXPECT_EQ(probe.Value("SELECT GEN_ID(\"users gen\", 0) FROM RDB$DATABASE"), "10");
  EXPECT_EQ(probe.Value("SELECT GEN_ID(G_BOTH, 0) FROM RDB$DATABASE"), "10");
  // Never back; only read without `apply`.
  ASSERT_TRUE(db::AdvanceUserIdGenerators(db, 5, true, &done).ok());
  // The generator already stands at 10, so a request for 5 leaves it there.
  EXPECT_EQ(done[0].after, 10);
  ASSERT_TRUE(db::AdvanceUserIdGenerators(db, 20, false, &done).ok());
  // Without apply, the report gives the 20 it would reach, while the generator itself still reads
  // 10 on the next line.
  EXPECT_EQ(done[0].after, 20);
  EXPECT_EQ(probe.Value("SELECT GEN_ID(\"users gen\", 0) FROM RDB$DATABASE"), "10");
  // The generators that do not count were never moved, by the search or by any of the three calls.
  for (const char* g : {"G_AFTER", "G_PHOTO", "G_OFF", "G_UPDATE"})
    EXPECT_EQ(probe.Value(std::string("SELECT GEN_ID(") + g + ", 0) FROM RDB$DATABASE"), "0") << g;
}

}  // namespace
}  // namespace lomaxit::test
