// The import job on a real database: what each scope leaves stored, that the window's order of
// steps and the one-go Execute give the same, and at which stage a job that cannot run stops.
#include "job/import_job.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/db/db_test_support.h"
#include "tests/support/testdb.h"

namespace lomaxit::test {
namespace {

// Counts what the job reports.
struct Recorder : job::JobObserver {
  std::vector<std::string> events;
  int connects = 0;
  void ConnectAttempted() override { ++connects; }
  void LineDone(const job::LineResult& l) override {
    events.push_back(std::to_string(l.lineNo) + (l.status.ok() ? " ok" : " " + l.status.message()));
  }
  void Committed(int64_t lineNo) override { events.push_back("commit " + std::to_string(lineNo)); }
};

class ImportJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = NewDatabase("job");
    dir_ = TempDir();
    spec_.profilePath = dir_ + "/job.profile";
    WriteFile(spec_.profilePath, "[Columns]\r\nId=0\r\nLastName=1\r\nDepartment=2\r\n");
    spec_.inputPath = dir_ + "/job.txt";
    WriteFile(spec_.inputPath, "1;A;D1\r\n2;B;D2\r\nx;C;D1\r\n3;D;D1\r\n4;E;D3\r\n");
    spec_.connection = Embedded(path_);
    spec_.run.skipFirstLine = false;
  }

  std::string path_, dir_;
  job::JobSpec spec_;
};

TEST_F(ImportJobTest, EachScopeLeavesWhatItPromises) {
  struct Case {
    const char* name;
    job::Scope scope;
    int32_t commitEvery;
    int storedPeople;
    std::vector<std::string> events;
  };
  const std::vector<std::string> lines = {"1 ok", "2 ok", "3 'x' is not a valid integer value",
                                          "4 ok", "5 ok"};
  const Case cases[] = {
      {"commit per line", job::Scope::kCommitPerLine, 1, 4, lines},
      // A batch counts the rows written: the rejected line does not close one.
      {"commit every 2",
       job::Scope::kCommitEvery,
       2,
       4,
       {"1 ok", "2 ok", "commit 2", "3 'x' is not a valid integer value", "4 ok", "5 ok",
        "commit 5"}},
      {"dry run", job::Scope::kDryRun, 1, 0, lines},
      {"check", job::Scope::kCheck, 1, 0, lines},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spec_.connection = Embedded(NewDatabase("scope"));
    spec_.run.scope = c.scope;
    spec_.run.commitEvery = c.commitEvery;
    Recorder recorder;
    job::ImportJob job;
    const job::JobResult r = job.Execute(spec_, recorder);
    EXPECT_TRUE(r.status.ok()) << r.status.message();
    EXPECT_EQ(r.stage, job::Stage::kDone);
    EXPECT_EQ(r.records, 5);
    EXPECT_EQ(r.errors, 1);
    EXPECT_EQ(recorder.events, c.events);
    EXPECT_EQ(recorder.connects, c.scope == job::Scope::kCheck ? 0 : 1);
    EXPECT_FALSE(job.Connected());
    Probe probe(spec_.connection.Database);
    EXPECT_EQ(probe.Count("USERS"), c.storedPeople);
    EXPECT_EQ(probe.Count("DEPARTMENTS"), c.storedPeople == 0 ? 0 : 3);
  }
}

TEST_F(ImportJobTest, TheWindowsOrderOfStepsStoresTheSameAsExecute) {
  TImportProfile profile;
  ASSERT_TRUE(job::ReadProfile(spec_.profilePath, &profile).ok());
  job::ImportJob job;
  ASSERT_TRUE(job.Connect(spec_.connection).ok());
  job.PrepareDatabase();
  ASSERT_TRUE(job.OpenInput(spec_.inputPath, job::InputEncoding::kCp1251).ok());
  Recorder recorder;
  const job::JobResult r = job.Run(profile, spec_.run, recorder);
  EXPECT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_TRUE(job.Connected());  // the window disconnects itself
  job.Disconnect();
  EXPECT_EQ(job.input(), nullptr);  // the run closed the file

  Probe probe(path_);
  EXPECT_EQ(
      probe.Rows("SELECT USER_ID, FAMILY FROM USERS ORDER BY USER_ID"),
      (std::vector<std::vector<std::string>>{{"1", "A"}, {"2", "B"}, {"3", "D"}, {"4", "E"}}));
}

TEST_F(ImportJobTest, AJobThatCannotRunSaysWhereItStopped) {
  struct Case {
    const char* name;
    std::string profile, input, database;
    job::Stage stage;
    Status::Code code;
  };
  WriteFile(dir_ + "/empty.profile", "[Columns]\r\n");
  const Case cases[] = {
      {"no profile file", dir_ + "/none.profile", spec_.inputPath, path_, job::Stage::kProfile,
       Status::Code::kNotConfigured},
      {"profile maps nothing", dir_ + "/empty.profile", spec_.inputPath, path_,
       job::Stage::kProfile, Status::Code::kNotConfigured},
      {"no input file", spec_.profilePath, dir_ + "/none.txt", path_, job::Stage::kInput,
       Status::Code::kIoError},
      {"no database", spec_.profilePath, spec_.inputPath, dir_ + "/none.fdb", job::Stage::kConnect,
       Status::Code::kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spec_.profilePath = c.profile;
    spec_.inputPath = c.input;
    spec_.connection = Embedded(c.database);
    Recorder recorder;
    job::ImportJob job;
    const job::JobResult r = job.Execute(spec_, recorder);
    EXPECT_EQ(r.stage, c.stage);
    EXPECT_EQ(r.status.code(), c.code) << r.status.message();
    EXPECT_FALSE(r.status.message().empty());
    EXPECT_TRUE(recorder.events.empty());
    EXPECT_FALSE(job.Connected());
  }
}

}  // namespace
}  // namespace lomaxit::test
