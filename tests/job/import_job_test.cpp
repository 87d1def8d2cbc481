// The import job on a real database: what each scope leaves stored, the window's orders of
// steps, and at which stage a job that cannot run stops.
#include "job/import_job.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "db/session.h"
#include "job/backend.h"
#include "job/journal.h"
#include "tests/db/db_test_support.h"
#include "tests/support/failing_stream.h"
#include "tests/support/testdb.h"

namespace lomaxit::test {
namespace {

// Counts what the job reports; asks to stop after `stopAfter` lines (0: never).
struct Recorder : job::JobObserver {
  // In the order the job reported them; LineDone and Committed push into the same list, so a test
  // can check where a commit falls between two lines.
  std::vector<std::string> events;
  // Stays 0 when the job never tries the database, which is how the check scope is told from the
  // others.
  int connects = 0;
  int stopAfter = 0;
  bool StopRequested() override {
    // The size counts commit entries along with line entries, so in a batch scope the limit can be
    // reached with fewer lines than its value.
    return stopAfter > 0 && static_cast<int>(events.size()) >= stopAfter;
  }
  void ConnectAttempted() override { ++connects; }
  void LineDone(const job::LineResult& l) override {
    // A good line gives "1 ok"; a failed one gives its number and the status text, as in "3 'x' is
    // not a valid integer value".
    events.push_back(std::to_string(l.lineNo) + (l.status.ok() ? " ok" : " " + l.status.message()));
  }
  void Committed(int64_t lineNo) override { events.push_back("commit " + std::to_string(lineNo)); }
};

// Gives each test its own database, a three-column profile and a five-line input. The tests change
// request_ freely, since GoogleTest builds a new fixture object for each of them.
class ImportJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = NewDatabase("job");
    dir_ = TempDir();
    request_.profilePath = dir_ + "/job.profile";
    // Column numbers count from 0, so "1;A;D1" gives Id 1, LastName A and Department D1.
    WriteFile(request_.profilePath, "[Columns]\r\nId=0\r\nLastName=1\r\nDepartment=2\r\n");
    request_.inputPath = dir_ + "/job.txt";
    // The third line has "x" where a number belongs and is rejected. That leaves four people in
    // three departments, with D1 shared by two of them; the counts expected in the tests below
    // rest on this text.
    WriteFile(request_.inputPath, "1;A;D1\r\n2;B;D2\r\nx;C;D1\r\n3;D;D1\r\n4;E;D3\r\n");
    request_.connection = Embedded(path_);
    // The input has no heading line, so skipping the first line would lose person 1.
    request_.run.skipFirstLine = false;
  }

  std::string path_, dir_;
  job::JobRequest request_;
};

// Runs the same five lines through each scope and compares the reported events with the rows found
// in the database afterwards.
TEST_F(ImportJobTest, EachScopeLeavesWhatItPromises) {
  struct Case {
    const char* name;
    job::Scope scope;
    int32_t commitEvery;
    int storedPeople;
    std::vector<std::string> events;
  };
  // Expected when no commit is reported: commit per line, dry run and check all tell the observer
  // about lines only.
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
    // A new database for each case keeps the row counts independent of the cases before it.
    request_.connection = Embedded(NewDatabase("scope"));
    request_.run.scope = c.scope;
    request_.run.commitEvery = c.commitEvery;
    Recorder recorder;
    job::ImportJob job;
    const job::JobResult r = job.Execute(request_, recorder);
    EXPECT_TRUE(r.status.ok()) << r.status.message();
    // A rejected line does not fail the job: the status stays OK and the stage reaches kDone,
    // while the line shows up in errors.
    EXPECT_EQ(r.stage, job::Stage::kDone);
    // The rejected line counts as a record too: 5 read, 1 of them an error, 4 stored.
    EXPECT_EQ(r.records, 5);
    EXPECT_EQ(r.errors, 1);
    EXPECT_EQ(recorder.events, c.events);
    // The check scope works without a database, so not even one attempt to connect is made.
    EXPECT_EQ(recorder.connects, c.scope == job::Scope::kCheck ? 0 : 1);
    EXPECT_FALSE(job.Connected());
    Probe probe(request_.connection.Database);
    EXPECT_EQ(probe.Count("USERS"), c.storedPeople);
    // D1 appears on two good lines but becomes one row, so the four people bring three
    // departments. The scopes that store nobody leave no department behind either.
    EXPECT_EQ(probe.Count("DEPARTMENTS"), c.storedPeople == 0 ? 0 : 3);
  }
}

// A journal's file in memory that takes `appends` appends and fails every one after them, as a
// full disk does.
class LimitedFile : public job::JournalFile {
 public:
  // The string is borrowed and must outlive the journal that owns this object; the test reads it
  // after the run.
  LimitedFile(std::string* bytes, int appends) : bytes_(bytes), left_(appends) {}
  Status Append(std::string_view b) override {
    // The count is tested before it drops: with 1 append allowed, the first call sees 1 and
    // passes, the second sees 0 and fails, as do those after it. A refused append adds no bytes.
    if (left_-- <= 0) return Status::IoError("the journal could not be written: No space left");
    bytes_->append(b);
    return Status::OK();
  }
  // Syncing succeeds whatever happened before, so Append is the one place where this file can
  // fail.
  Status Sync() override { return Status::OK(); }

 private:
  std::string* bytes_;
  int left_;
};

// Every run that writes records the database it reached, as its server names it, before its
// first line; a journal that cannot take that record stops the run before any line is written.
TEST_F(ImportJobTest, TheJournalNamesTheDatabaseBeforeTheFirstLine) {
  // Read through a session of its own that lives only in the inner block, so it is gone before the
  // database file is copied.
  db::DatabaseIdentity expected;
  {
    db::Session session;
    ASSERT_TRUE(session.ConnectDatabase(Embedded(path_)).ok());
    ASSERT_TRUE(session.ReadIdentity(&expected).ok());
  }
  ASSERT_TRUE(expected.known());
  struct Case {
    const char* name;
    job::Scope scope;
    int32_t commitEvery;
    int appends;  // the file's appends before it fails; 1: the header alone
    bool written;
  };
  const Case cases[] = {
      {"per line", job::Scope::kCommitPerLine, 1, 1000, true},
      {"batches", job::Scope::kCommitEvery, 2, 1000, true},
      {"per line, no room for the database", job::Scope::kCommitPerLine, 1, 1, false},
      {"batches, no room for the database", job::Scope::kCommitEvery, 2, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy of the file, which is the same database to its server.
    const std::string copy = dir_ + "/identity-" + std::to_string(&c - cases) + ".fdb";
    std::filesystem::copy_file(path_, copy, std::filesystem::copy_options::overwrite_existing);
    request_.connection = Embedded(copy);
    request_.run.scope = c.scope;
    request_.run.commitEvery = c.commitEvery;
    std::string bytes;
    // The journal owns the LimitedFile, while the bytes stay in the local string declared before
    // it and so outlive both.
    job::Journal journal(std::make_unique<LimitedFile>(&bytes, c.appends), "run", job::RunInfo{});
    // A plain pointer to a local of this iteration. It is set again before each Execute, because
    // the journal it points to ends with the loop body.
    request_.run.journal = &journal;
    Recorder recorder;
    job::ImportJob job;
    const job::JobResult r = job.Execute(request_, recorder);
    // ReadJournal takes a path, so the bytes collected in memory are written to a real file first.
    // In the failing cases they hold just the header, and that must still read as a valid journal.
    const std::string saved = dir_ + "/identity.journal";
    WriteFile(saved, bytes);
    job::JournalRun run;
    ASSERT_TRUE(job::ReadJournal(saved, &run).ok());
    if (c.written) {
      EXPECT_TRUE(r.status.ok()) << r.status.message();
      ASSERT_TRUE(run.database.has_value());
      EXPECT_EQ(*run.database, expected);
      // Four rows for five input lines: the rejected one leaves no row in the journal, in step
      // with the four people stored.
      EXPECT_EQ(run.rows.size(), 4u);
      EXPECT_EQ(Probe(request_.connection.Database).Count("USERS"), 4);
    } else {
      // The error from the refused append comes back as the result of the job, with journalFailed
      // set. No line was counted or reported, and the database has no people.
      EXPECT_EQ(r.status.code(), Status::Code::kIoError) << r.status.message();
      EXPECT_TRUE(r.journalFailed);
      EXPECT_EQ(r.records, 0);
      EXPECT_TRUE(recorder.events.empty());
      EXPECT_FALSE(run.database.has_value());
      EXPECT_EQ(Probe(request_.connection.Database).Count("USERS"), 0);
    }
    EXPECT_FALSE(job.Connected());
  }
}

// The window's two orders: the file chosen once connected and before the schema step, or (a
// batch start) looked at only after the schema step; which ends close the connection and
// which leave it open until the next connect.
TEST_F(ImportJobTest, EachOrderTakesItsStepsAndLeavesTheConnectionAsItSays) {
  // One way of getting the input file, and the stage, status, schema and connection the job must
  // end with.
  struct Case {
    const char* name;
    job::InputOrder order;
    std::optional<std::string> chosen;  // what the dialog answers (kChosenAfterConnect)
    std::string file;                   // the batch start's file (kAfterSchemaStep)
    bool beforeRunFails;
    job::Stage stage;
    Status::Code code;
    // schemaAdjusted tells whether USERS.PASP_COMMENT was widened from 100 to 255; connectedAfter
    // is the state right after Execute, before the test disconnects.
    bool schemaAdjusted, connectedAfter;
    int stored;
  };
  const std::string missing = dir_ + "/missing.txt";
  // The paths are copied out of request_ here, before the loop overwrites request_.inputPath. The
  // same missing file gives kIoError when it was chosen in the dialog but kCancelled at a batch
  // start. Only the cancelled dialog ends the job before the schema step.
  const Case cases[] = {
      {"chosen", job::InputOrder::kChosenAfterConnect, request_.inputPath, "", false,
       job::Stage::kDone, Status::Code::kOk, true, false, 4},
      {"no file chosen", job::InputOrder::kChosenAfterConnect, std::nullopt, "", false,
       job::Stage::kInput, Status::Code::kCancelled, false, false, 0},
      {"a chosen file that cannot be opened", job::InputOrder::kChosenAfterConnect, missing, "",
       false, job::Stage::kInput, Status::Code::kIoError, true, true, 0},
      {"batch start", job::InputOrder::kAfterSchemaStep, std::nullopt, request_.inputPath, false,
       job::Stage::kDone, Status::Code::kOk, true, false, 4},
      {"batch start without its file", job::InputOrder::kAfterSchemaStep, std::nullopt, missing,
       false, job::Stage::kInput, Status::Code::kCancelled, true, true, 0},
      {"batch start on a folder", job::InputOrder::kAfterSchemaStep, std::nullopt, dir_, false,
       job::Stage::kInput, Status::Code::kCancelled, true, true, 0},
      {"what must come before the run fails", job::InputOrder::kAfterSchemaStep, std::nullopt,
       request_.inputPath, true, job::Stage::kStart, Status::Code::kIoError, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    path_ = NewDatabase("order");
    request_.connection = Embedded(path_);
    request_.order = c.order;
    // Empty in the cases with a dialog, where the path comes from chooseInput instead.
    request_.inputPath = c.file;
    // Declared before the callbacks because chooseInput asks this object, in the middle of
    // Execute, whether it is connected.
    job::ImportJob job;
    bool asked = false, connectedWhenAsked = false;
    int lengthWhenAsked = 0;
    // The callbacks capture locals of this iteration by reference but are stored in the fixture's
    // request_. Both are replaced on each pass before Execute, so an old one is never called.
    request_.chooseInput = [&]() {
      asked = true;
      connectedWhenAsked = job.Connected();
      // Looks at the database from outside while the job waits for the answer. Firebird keeps a
      // column's length in RDB$FIELDS, reached through the RDB$FIELD_SOURCE of the column's entry
      // in RDB$RELATION_FIELDS.
      lengthWhenAsked = std::stoi(Probe(path_).Value(
          "SELECT F.RDB$FIELD_LENGTH FROM RDB$RELATION_FIELDS R JOIN RDB$FIELDS F ON "
          "F.RDB$FIELD_NAME = R.RDB$FIELD_SOURCE WHERE R.RDB$RELATION_NAME = 'USERS' AND "
          "R.RDB$FIELD_NAME = 'PASP_COMMENT'"));
      return c.chosen;
    };
    std::string pathBeforeRun;
    // Called with the path the job settled on. An error returned here must end the job at kStart
    // with nothing stored, although the schema step has been done by then.
    request_.beforeRun = [&](const std::string& path, job::RunOptions*) {
      pathBeforeRun = path;
      return c.beforeRunFails ? Status::IoError("the journal could not be started") : Status::OK();
    };
    Recorder recorder;
    const job::JobResult r = job.Execute(request_, recorder);
    EXPECT_EQ(r.stage, c.stage);
    EXPECT_EQ(r.status.code(), c.code) << r.status.message();
    EXPECT_EQ(job.Connected(), c.connectedAfter);
    // Three of the cases leave the connection open, so it is closed here, after the check above
    // and before the database is examined. In the other cases the call finds it closed already.
    job.Disconnect();
    EXPECT_EQ(asked, c.order == job::InputOrder::kChosenAfterConnect);
    if (asked) {
      EXPECT_TRUE(connectedWhenAsked);
      EXPECT_EQ(lengthWhenAsked, 100);  // the schema step comes after the dialog
    }
    Probe probe(path_);
    // Compares two truth values: the length must be 255 exactly when the case expects the schema
    // step to have run.
    EXPECT_EQ(std::stoi(probe.Value("SELECT F.RDB$FIELD_LENGTH FROM RDB$RELATION_FIELDS R JOIN "
                                    "RDB$FIELDS F ON F.RDB$FIELD_NAME = R.RDB$FIELD_SOURCE WHERE "
                                    "R.RDB$RELATION_NAME = 'USERS' AND R.RDB$FIELD_NAME = "
                                    "'PASP_COMMENT'")) == 255,
              c.schemaAdjusted);
    EXPECT_EQ(probe.Count("USERS"), c.stored);
    // Only the jobs that got as far as beforeRun have a path to compare; the ones stopped at
    // kInput are left out.
    if (c.stage == job::Stage::kDone || c.stage == job::Stage::kStart) {
      EXPECT_EQ(pathBeforeRun,
                c.order == job::InputOrder::kChosenAfterConnect ? *c.chosen : c.file);
    }
  }
}

// Rows one at a time through the backend, as the batches wrote them before rows shared calls.
class OneRowBackend : public job::DatabaseBackend {
 public:
  // The qualified call goes straight to the version in Backend and passes over the one in
  // DatabaseBackend, while the rest of the database work is inherited unchanged.
  std::vector<db::RowOutcome> WriteRows(std::span<const Row* const> rows) override {
    return Backend::WriteRows(rows);
  }
};

// Lines that take at least 20 ms each on the server: what a slow disk makes of them. Records
// how many lines each call carried.
class SlowLinesBackend : public job::DatabaseBackend {
 public:
  std::vector<db::RowOutcome> WriteLines(std::span<const Row* const> rows,
                                         int32_t stopAfter) override {
    // The real write comes first and the delay after it, so the rows are stored as usual and the
    // caller merely sees a slow call.
    std::vector<db::RowOutcome> out = DatabaseBackend::WriteLines(rows, stopAfter);
    // Counts the outcomes returned, not the rows offered, so the record shows how many lines the
    // call dealt with.
    calls.push_back(out.size());
    // Grows with the number of outcomes: 4 lines take at least 80 ms, 5 lines at least 100 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(20) * out.size());
    return out;
  }
  std::vector<size_t> calls;
};

// Calls are sized by time (about 100 ms, here at most 5 slow lines) unless the run sets a floor,
// which holds once the first two calls have grown to it; every line is stored either way.
TEST_F(ImportJobTest, SlowLinesMakeShortCallsUnlessTheRunSetsAFloor) {
  std::string text;
  // Seventy different people in a single department, none of them rejected, so the sizes of the
  // calls must add up to 70.
  for (int i = 1; i <= 70; ++i) text += std::to_string(i) + ";P" + std::to_string(i) + ";D1\r\n";
  WriteFile(request_.inputPath, text);
  request_.run.scope = job::Scope::kCommitPerLine;
  // 0 sets no floor and leaves the size to the timing; 32 is the floor the calls have to grow to.
  for (const int32_t least : {0, 32}) {
    SCOPED_TRACE("at least " + std::to_string(least));
    request_.connection = Embedded(NewDatabase("slow-lines"));
    request_.run.leastLinesPerCall = least;
    auto backend = std::make_unique<SlowLinesBackend>();
    // Taken before the pointer is moved into the job, which then owns the backend. The reference
    // is good only while the job lives, so the sizes are checked inside this loop body.
    SlowLinesBackend& slow = *backend;
    job::ImportJob job(std::move(backend));
    Recorder recorder;
    const job::JobResult r = job.Execute(request_, recorder);
    ASSERT_TRUE(r.status.ok()) << r.status.message();
    EXPECT_EQ(r.records, 70);
    EXPECT_EQ(Probe(request_.connection.Database).Count("USERS"), 70);
    // Stops the test if there were too few calls, before the first element is read.
    ASSERT_GE(slow.calls.size(), 2u);
    EXPECT_EQ(slow.calls[0], 4u);
    if (least == 0) {
      // 100 ms at 20 ms a line makes 5 lines. This is an upper bound because a sleep may last
      // longer than asked, which makes the next call smaller.
      for (size_t i = 1; i < slow.calls.size(); ++i) EXPECT_LE(slow.calls[i], 5u) << i;
    } else {
      // The first three calls carry 4 + 16 + 32 = 52 lines, which leaves 18 for the last; it is
      // below the floor only because the input ends.
      EXPECT_EQ(slow.calls, (std::vector<size_t>{4, 16, 32, 18}));
    }
  }
}

// Tells every line with what the database did for it.
struct ReportRecorder : Recorder {
  void LineDone(const job::LineResult& l) override {
    std::string e = std::to_string(l.lineNo) + (l.status.ok() ? " ok" : " " + l.status.message());
    // A line can come without a report; its entry then ends after the status.
    if (l.report != nullptr)
      e += " id=" + std::to_string(l.report->userId) + (l.report->inserted ? " new" : " found") +
           " depts=" + std::to_string(l.report->departmentsCreated.size()) +
           " card=" + std::to_string(l.report->cardCode) + "/" +
           std::to_string(l.report->cardMovedFrom);
    // Goes into the inherited list, so commit entries and the stop count keep working as in
    // Recorder.
    events.push_back(e);
  }
};

// Imports the same 150 lines twice, one row at a time and with shared calls, and requires the same
// events, tables and counters from both.
TEST_F(ImportJobTest, BatchesSharingCallsTellAndStoreWhatOneRowAtATimeDoes) {
  WriteFile(request_.profilePath,
            "[Columns]\r\nId=0\r\nLastName=1\r\nDepartment=2\r\nBirthDay=3\r\nCard=4\r\n");
  // Refused dates, rejected lines and cards moving between people, spread over many calls.
  std::string text;
  for (int i = 1; i <= 150; ++i) {
    const std::string id = i % 23 == 0 ? "x" : std::to_string(i % 60 + 1);
    // Multiples of 17 get a day that does not exist, which the database refuses: eight lines, none
    // of them among the "x" lines.
    const std::string date = i % 17 == 0 ? "31.02.1985" : "15.03.1980";
    text += id + ";P" + std::to_string(i) + ";D" + std::to_string(i % 7) + ";" + date + ";" +
            std::to_string(i % 40 + 1) + "\r\n";
  }
  WriteFile(request_.inputPath, text);
  struct Case {
    int32_t commitEvery, maxErrors;
  };
  for (const Case& c : {Case{10, 0}, Case{50, 0}, Case{1000, 0}, Case{1000, 9}}) {
    SCOPED_TRACE(std::to_string(c.commitEvery) + " / " + std::to_string(c.maxErrors));
    request_.run.scope = job::Scope::kCommitEvery;
    request_.run.commitEvery = c.commitEvery;
    request_.run.maxErrors = c.maxErrors;
    // Index 0 holds the run with one row at a time, index 1 the run with shared calls.
    std::vector<std::string> events[2];
    std::vector<std::vector<std::string>> tables[2];
    job::JobResult results[2];
    for (int k = 0; k < 2; ++k) {
      // Both runs start from a new database; rows left by the first would turn the second run's
      // "new" into "found".
      request_.connection = Embedded(NewDatabase("batches"));
      ReportRecorder recorder;
      // A null backend leaves the choice to the job, which then uses its own.
      job::ImportJob job(k == 0 ? std::unique_ptr<job::Backend>(std::make_unique<OneRowBackend>())
                                : nullptr);
      results[k] = job.Execute(request_, recorder);
      EXPECT_TRUE(results[k].status.ok()) << results[k].status.message();
      events[k] = recorder.events;
      Probe probe(request_.connection.Database);
      // Sorting by the first column makes the order of rows independent of how they were written,
      // so the lists can be compared directly.
      for (const char* sql : {"SELECT USER_ID, FAMILY, BIRTHDAY, DEPT_ID FROM USERS ORDER BY 1",
                              "SELECT DEPT_ID, NAME FROM DEPARTMENTS ORDER BY 1",
                              "SELECT CARD_NUM, USER_ID, STATUS FROM CARDS ORDER BY 1"})
        for (auto& r : probe.Rows(sql)) tables[k].push_back(r);
    }
    EXPECT_EQ(events[1], events[0]);
    EXPECT_EQ(tables[1], tables[0]);
    EXPECT_EQ(results[1].records, results[0].records);
    EXPECT_EQ(results[1].errors, results[0].errors);
    EXPECT_EQ(results[1].stoppedAtMaxErrors, results[0].stoppedAtMaxErrors);
    EXPECT_EQ(results[0].stoppedAtMaxErrors, c.maxErrors > 0);
    // Six lines are rejected for their identifier alone, so more than 6 errors proves that refused
    // dates were counted as well.
    EXPECT_GT(results[0].errors, 6);  // refused dates and rejected lines were among them
  }
}

// A file that fails mid-read stops the run there, never as if it had ended: the lines before
// it stand (the last batch committed), the cut line is neither imported nor counted, the
// result says why, and the cards of missing people are not released.
TEST_F(ImportJobTest, AReadErrorStopsTheRunWithItsReasonAndKeepsTheLinesBefore) {
  // 1 commits each line, 2 leaves the third line in an unfinished batch when the read fails, and
  // 50 has committed nothing by then.
  for (const int every : {1, 2, 50}) {
    SCOPED_TRACE("commit every " + std::to_string(every));
    path_ = NewDatabase("read-error");
    request_.connection = Embedded(path_);
    // Replaces the opening of the file, so the path in the request is not used. The text breaks
    // off inside the fourth line, where the stream reports its error instead of an end.
    request_.openInput = [](const std::string&, std::unique_ptr<ByteStream>* stream) {
      *stream = std::make_unique<FailingStream>("1;A;D1\r\n2;B;D2\r\n3;C;D1\r\n4;Cu");
      return Status::OK();
    };
    request_.run.scope = every == 1 ? job::Scope::kCommitPerLine : job::Scope::kCommitEvery;
    request_.run.commitEvery = every;
    // Asks for the release on purpose: people listed after the break would look missing, so the
    // job has to refuse it.
    request_.run.releaseMissingCards = true;
    job::ImportJob job;
    Recorder recorder;
    const job::JobResult r = job.Execute(request_, recorder);
    EXPECT_EQ(r.status.code(), Status::Code::kIoError);
    EXPECT_EQ(r.status.message(), "reading the input failed: EIO");
    // Opening succeeded, so the failure belongs to the run and not to the input stage.
    EXPECT_EQ(r.stage, job::Stage::kRun);
    EXPECT_EQ(r.records, 3);
    EXPECT_EQ(r.errors, 0);
    // Even with a batch of 50 the three lines read are committed when the run stops, so none is
    // left over.
    EXPECT_EQ(r.uncommitted, 0);
    EXPECT_EQ(r.missing.skipped, job::ReleaseGuard::kReadError);
    EXPECT_FALSE(r.missing.released);
    EXPECT_EQ(Probe(path_).Count("USERS"), 3);
  }
}

// Each case spoils exactly one of profile, input and database and expects the job to name that
// stage, with a message and without having reported a line.
TEST_F(ImportJobTest, AJobThatCannotRunSaysWhereItStopped) {
  struct Case {
    const char* name;
    std::string profile, input, database;
    job::Stage stage;
    Status::Code code;
  };
  // The section is there but names no column, which must give the same code as a missing profile
  // file.
  WriteFile(dir_ + "/empty.profile", "[Columns]\r\n");
  const Case cases[] = {
      {"no profile file", dir_ + "/none.profile", request_.inputPath, path_, job::Stage::kProfile,
       Status::Code::kNotConfigured},
      {"profile maps nothing", dir_ + "/empty.profile", request_.inputPath, path_,
       job::Stage::kProfile, Status::Code::kNotConfigured},
      {"no input file", request_.profilePath, dir_ + "/none.txt", path_, job::Stage::kInput,
       Status::Code::kIoError},
      {"no database", request_.profilePath, request_.inputPath, dir_ + "/none.fdb",
       job::Stage::kConnect, Status::Code::kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    request_.profilePath = c.profile;
    request_.inputPath = c.input;
    request_.connection = Embedded(c.database);
    Recorder recorder;
    job::ImportJob job;
    const job::JobResult r = job.Execute(request_, recorder);
    EXPECT_EQ(r.stage, c.stage);
    EXPECT_EQ(r.status.code(), c.code) << r.status.message();
    EXPECT_FALSE(r.status.message().empty());
    EXPECT_TRUE(recorder.events.empty());
    EXPECT_FALSE(job.Connected());
  }
}

// The people a run manages are those of its profile's group. Group 1 holds 101 to 105, with
// cards of STATUS 1 and one of STATUS 2; person 201 of group 2 and 301 of no group have cards
// too and are in no file.
class MissingPeopleTest : public ImportJobTest {
 protected:
  // The base SetUp has to run first, because it creates dir_, where both profiles go.
  void SetUp() override {
    ImportJobTest::SetUp();
    byId_ = dir_ + "/by-id.profile";
    // The offset is added to the identifier in the file: 1 means USER_ID 101, and 6 means 106,
    // which nobody has yet.
    WriteFile(byId_,
              "[Columns]\r\nId=0\r\nLastName=1\r\nFirstName=2\r\nMiddleName=3\r\nBirthDay=4\r\n"
              "[Options]\r\nUserIdOffset=100\r\nGroupId=1\r\n");
    byName_ = dir_ + "/by-name.profile";
    // There is no Id column, so the other columns move one place to the left and people are
    // matched by their names.
    WriteFile(byName_,
              "[Columns]\r\nLastName=0\r\nFirstName=1\r\nMiddleName=2\r\nBirthDay=3\r\n"
              "[Options]\r\nGroupId=1\r\n");
    request_.profilePath = byId_;
    request_.run.findMissing = true;
  }

  // A fresh database with the people above; the job's connection goes to it.
  void NewPeople() {
    const std::string path = NewDatabase("missing");
    request_.connection = Embedded(path);
    Probe probe(path);
    // The last value is the group. A missing first or middle name is stored as one blank, not as
    // NULL.
    const char* people[] = {"101, 'Иванов', 'Иван', 'Иванович', 1", "102, 'Петров', 'Пётр', ' ', 1",
                            "103, 'Сидоров', ' ', ' ', 1",          "104, 'Смирнов', ' ', ' ', 1",
                            "105, 'Кузнецов', 'Олег', ' ', 1",      "201, 'Другой', ' ', ' ', 2",
                            "301, 'Никто', ' ', ' ', NULL"};
    for (const char* p : people)
      probe.Exec(Cp1251(std::string("INSERT INTO USERS (USER_ID, FAMILY, NAME, FNAME, \"GROUP\") "
                                    "VALUES (") +
                        p + ")"));
    // Number, owner and STATUS. Person 102 has two cards of STATUS 1 and one of STATUS 2, 105 has
    // one card, and 103 and 104 have none. allCards_ below repeats this list and has to change
    // with it.
    const char* cards[] = {"1000, 102, 1", "1001, 102, 1", "1002, 102, 2", "1050, 105, 1",
                           "1100, 101, 1", "2000, 201, 1", "3000, 301, 1"};
    for (const char* c : cards)
      probe.Exec(std::string("INSERT INTO CARDS (CARD_NUM, USER_ID, STATUS) VALUES (") + c + ")");
  }

  // Runs `lines` (CR LF added) with the request as it stands.
  job::JobResult Import(const std::vector<std::string>& lines, Recorder* recorder = nullptr) {
    std::string text;
    for (const std::string& l : lines) text += Cp1251(l) + "\r\n";
    WriteFile(request_.inputPath, text);
    Recorder own;
    job::ImportJob job;
    return job.Execute(request_, recorder != nullptr ? *recorder : own);
  }

  // Gives each card as number:owner:status in order of number, so one comparison shows a card
  // removed, moved or changed.
  std::vector<std::string> Cards() {
    std::vector<std::string> cards;
    for (const auto& row : Probe(request_.connection.Database)
                               .Rows("SELECT CARD_NUM || ':' || USER_ID || ':' || STATUS FROM "
                                     "CARDS ORDER BY CARD_NUM"))
      cards.push_back(row[0]);
    return cards;
  }

  static std::vector<int32_t> Ids(const job::MissingResult& m) {
    std::vector<int32_t> ids;
    for (const db::GroupPerson& p : m.people) ids.push_back(p.userId);
    return ids;
  }

  const std::vector<std::string> allCards_ = {"1000:102:1", "1001:102:1", "1002:102:2",
                                              "1050:105:1", "1100:101:1", "2000:201:1",
                                              "3000:301:1"};
  std::string byId_, byName_;
};

// Nothing asks for a release here, so the job must name the missing people and leave the cards
// alone, whichever way it matched them.
TEST_F(MissingPeopleTest, TheMissingAreTheGroupsPeopleNoLineFoundOrInserted) {
  struct Case {
    const char* name;
    bool byName;
    std::vector<std::string> lines;
  };
  // Person 101 by identifier (1 plus the offset) or by the three names, 104 with the first and
  // middle names missing (stored as " "), and a new person inserted.
  const Case cases[] = {
      {"by identifier", false, {"1;Иванов;Иван;Иванович;", "4;Смирнов;;;", "6;Новиков;;;"}},
      {"by name", true, {"Иванов;Иван;Иванович;", "Смирнов;;;", "Новиков;;;"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewPeople();
    request_.profilePath = c.byName ? byName_ : byId_;
    const job::JobResult r = Import(c.lines);
    ASSERT_TRUE(r.status.ok()) << r.status.message();
    const job::MissingResult& m = r.missing;
    ASSERT_TRUE(m.determined) << m.status.message();
    EXPECT_EQ(m.groupId, 1);
    EXPECT_EQ(m.groupSize, 6);  // the five and the new person
    // Counts the lines that met a stored person, 101 and 104. The third line inserted its person,
    // who belongs to the group but is not counted here.
    EXPECT_EQ(m.linesFound, 2);
    EXPECT_EQ(m.maxMissing, 1);  // 5% of 6, at least 1
    EXPECT_EQ(Ids(m), (std::vector<int32_t>{102, 103, 105}));
    EXPECT_EQ(m.people[0].family, Cp1251("Петров"));
    EXPECT_EQ(m.people[0].name, Cp1251("Пётр"));
    EXPECT_EQ(m.people[0].middleName, " ");
    EXPECT_EQ(m.people[0].cards, (std::vector<int32_t>{1000, 1001}));  // STATUS 1 only
    EXPECT_TRUE(m.people[1].cards.empty());
    EXPECT_FALSE(m.released);
    EXPECT_EQ(Cards(), allCards_);  // reading only
  }
}

// USER_ID 0 is an identifier like any other: a person a line inserted under it, or found by
// it, is matched.
TEST_F(MissingPeopleTest, APersonWithUserIdZeroIsMatchedLikeAnyOther) {
  // The same input is run twice, with person 0 first inserted by the import and then already
  // stored before it.
  for (const bool stored : {false, true}) {
    SCOPED_TRACE(stored ? "found" : "inserted");
    NewPeople();
    if (stored)
      Probe(request_.connection.Database)
          .Exec(Cp1251("INSERT INTO USERS (USER_ID, FAMILY, NAME, FNAME, \"GROUP\") VALUES "
                       "(0, 'Нулев', ' ', ' ', 1)"));
    // The first five lines match the whole group, and -100 plus the offset of 100 gives identifier
    // 0. A job that took 0 for "no person" would report this one as missing.
    const job::JobResult r = Import({"1;Иванов;Иван;Иванович;", "2;Петров;Пётр;;", "3;Сидоров;;;",
                                     "4;Смирнов;;;", "5;Кузнецов;Олег;;", "-100;Нулев;;;"});
    ASSERT_TRUE(r.status.ok()) << r.status.message();
    ASSERT_TRUE(r.missing.determined) << r.missing.status.message();
    EXPECT_EQ(r.missing.groupSize, 6);
    EXPECT_EQ(Ids(r.missing), std::vector<int32_t>{});
    // Person 0 adds a found line only when stored beforehand; an inserted person is matched
    // without being found.
    EXPECT_EQ(r.missing.linesFound, stored ? 6 : 5);
  }
}

TEST_F(MissingPeopleTest, TheReleaseTakesTheMissingPeoplesCardsOfStatusOneOnly) {
  struct Case {
    const char* name;
    job::Scope scope;
    int32_t commitEvery;
    std::vector<std::string> cards;
  };
  // 1000, 1001 and 1050 are gone. Card 1002 also belongs to a missing person but has STATUS 2, so
  // it stays.
  const std::vector<std::string> released = {"1002:102:2", "1100:101:1", "2000:201:1",
                                             "3000:301:1"};
  const Case cases[] = {
      {"commit per line", job::Scope::kCommitPerLine, 1, released},
      {"commit every 2", job::Scope::kCommitEvery, 2, released},
      {"dry run", job::Scope::kDryRun, 1, allCards_},
  };
  request_.run.releaseMissingCards = true;
  // Exactly the number of people missing, 102, 103 and 105: a count equal to the limit still
  // allows the release.
  request_.run.maxMissing = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewPeople();
    request_.run.scope = c.scope;
    request_.run.commitEvery = c.commitEvery;
    const job::JobResult r = Import({"1;Иванов;Иван;Иванович;", "4;Смирнов;;;", "6;Новиков;;;"});
    ASSERT_TRUE(r.status.ok()) << r.status.message();
    const job::MissingResult& m = r.missing;
    // Holds for the dry run too, which reports the release and its three cards although the stored
    // cards are unchanged.
    EXPECT_TRUE(m.released) << m.status.message();
    EXPECT_EQ(m.skipped, job::ReleaseGuard::kNone);
    EXPECT_EQ(m.cardsReleased, 3);
    EXPECT_EQ(Ids(m), (std::vector<int32_t>{102, 103, 105}));
    EXPECT_EQ(Cards(), c.cards);
    Probe probe(request_.connection.Database);
    // The people stay, only their cards go; the dry run leaves even the new person out.
    EXPECT_EQ(probe.Count("USERS"), c.scope == job::Scope::kDryRun ? 7 : 8);
    // People outside the managed group keep their group, or their lack of one, just as they keep
    // their cards.
    EXPECT_EQ(probe.Value("SELECT \"GROUP\" FROM USERS WHERE USER_ID = 201"), "2");
    EXPECT_EQ(probe.Value("SELECT \"GROUP\" FROM USERS WHERE USER_ID = 301"), kNull);
  }
}

// Each case trips one guard and checks its name, the people reported missing and that no card was
// touched.
TEST_F(MissingPeopleTest, EachGuardKeepsEveryCard) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    int32_t maxErrors;
    // 0 selects the default limit, 5% of the group but at least 1.
    int32_t maxMissing;
    int stopAfter;
    job::ReleaseGuard guard;
    std::vector<int32_t> missing;  // empty: not determined
  };
  // A limit of 5 is high enough for all five original people, so it cannot be what stops the
  // release in the cases that use it. Where reading ends early, at the empty line or at the first
  // error allowed, person 104 is never reached and counts as missing.
  const Case cases[] = {
      {"lines unread",
       {"1;Иванов;Иван;Иванович;", "", "4;Смирнов;;;"},
       0,
       5,
       0,
       job::ReleaseGuard::kLinesUnread,
       {102, 103, 104, 105}},
      {"a rejected line",
       {"1;Иванов;Иван;Иванович;", "x;Bad;;;", "4;Смирнов;;;"},
       0,
       5,
       0,
       job::ReleaseGuard::kErrors,
       {102, 103, 105}},
      // The failed line found 105 before its date failed: matched, so not missing.
      {"a failed line",
       {"1;Иванов;Иван;Иванович;", "5;Кузнецов;Олег;;31.02.1985", "4;Смирнов;;;"},
       0,
       5,
       0,
       job::ReleaseGuard::kErrors,
       {102, 103}},
      {"max errors",
       {"1;Иванов;Иван;Иванович;", "x;Bad;;;", "4;Смирнов;;;"},
       1,
       5,
       0,
       job::ReleaseGuard::kMaxErrors,
       {102, 103, 104, 105}},
      {"no line found a person",
       {"6;Новиков;;;"},
       0,
       5,
       0,
       job::ReleaseGuard::kNoLineMatched,
       {101, 102, 103, 104, 105}},
      {"too many missing",
       {"1;Иванов;Иван;Иванович;", "4;Смирнов;;;"},
       0,
       2,
       0,
       job::ReleaseGuard::kTooManyMissing,
       {102, 103, 105}},
      {"too many for the default limit",
       {"1;Иванов;Иван;Иванович;", "4;Смирнов;;;"},
       0,
       0,
       0,
       job::ReleaseGuard::kTooManyMissing,
       {102, 103, 105}},
      {"interrupted",
       {"1;Иванов;Иван;Иванович;", "4;Смирнов;;;"},
       0,
       5,
       1,
       job::ReleaseGuard::kInterrupted,
       {}},
  };
  // Without this request a job would keep the cards anyway and the guards would prove nothing.
  request_.run.releaseMissingCards = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewPeople();
    request_.run.maxErrors = c.maxErrors;
    request_.run.maxMissing = c.maxMissing;
    Recorder recorder;
    // With 1 the job is asked to stop once the first event has been recorded; people further down
    // were not looked at, so no missing list is expected.
    recorder.stopAfter = c.stopAfter;
    const job::JobResult r = Import(c.lines, &recorder);
    const job::MissingResult& m = r.missing;
    EXPECT_FALSE(m.released);
    // One reason is given even when several could apply: the run ended by its error limit also has
    // an error and an unread line, yet it must say kMaxErrors.
    EXPECT_EQ(m.skipped, c.guard);
    EXPECT_EQ(m.cardsReleased, 0);
    EXPECT_EQ(m.determined, !c.missing.empty());
    EXPECT_EQ(Ids(m), c.missing);
    EXPECT_EQ(Cards(), allCards_);
  }
}

}  // namespace
}  // namespace lomaxit::test
