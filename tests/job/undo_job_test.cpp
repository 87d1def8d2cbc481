// The undo's way to the database (job::UndoOnDatabase), on real databases: it takes a run back
// only on the database the run wrote to, unless told to take it anywhere, and a database it
// cannot reach is told apart from one it reached.
#include "job/undo_job.h"

#include <gtest/gtest.h>

#include <string>

#include "db/session.h"
#include "tests/support/testdb.h"

namespace lomaxit::test {
namespace {

job::DatabaseIdentity IdentityOf(const std::string& database) {
  db::Session session;
  EXPECT_TRUE(session.ConnectDatabase(TestConnection(database)).ok());
  job::DatabaseIdentity identity;
  EXPECT_TRUE(session.ReadIdentity(&identity).ok());
  session.DisconnectDatabase();
  EXPECT_TRUE(identity.known());
  return identity;
}

TEST(UndoOnDatabase, TakesARunBackOnlyWhereItWasWrittenUnlessToldOtherwise) {
  using Stage = job::UndoOutcome::Stage;
  const std::string written = NewDatabase("undo-written");
  const std::string other = RestoredDatabase(written, "undo-other");
  job::JournalRun run;  // no rows: nothing to take back, whatever the database
  run.id = "run";
  run.info.kind = "import";
  run.database = IdentityOf(written);

  struct Case {
    const char* what;
    std::string database;
    bool anyDatabase;
    Stage stage;
  };
  const Case cases[] = {
      {"the run's database", written, false, Stage::kUndone},
      {"another database", other, false, Stage::kOtherDatabase},
      {"another database, told to", other, true, Stage::kUndone},
      {"no database at all", TempDir() + "/undo-missing.fdb", false, Stage::kNotConnected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    job::UndoRequest request;
    request.connection = TestConnection(c.database);
    request.run = &run;
    request.dryRun = true;
    request.anyDatabase = c.anyDatabase;
    const job::UndoOutcome out = job::UndoOnDatabase(request);
    EXPECT_EQ(out.stage, c.stage) << out.status.message();
    EXPECT_EQ(out.status.ok(), c.stage == Stage::kUndone) << out.status.message();
    if (c.stage == Stage::kUndone) {
      EXPECT_TRUE(out.result.status.ok()) << out.result.status.message();
    }
  }
}

}  // namespace
}  // namespace lomaxit::test
