// The command line's reports, in-process: which lines go to the rejects file and why, the
// summary and the JSON figures, the exit code, and how a lost connection or a batch that never
// got committed is told. Against real installation databases (tests/support/testdb.h), but for
// the cases that need a fault at one chosen line, which a fake database gives (FakeBackend).
#include "cli/importer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "import/cp1251.h"
#include "job/backend.h"
#include "tests/db/db_test_support.h"
#include "tests/support/failing_stream.h"
#include "tests/support/testdb.h"

namespace lomaxit::cli {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Kept for the cases that need a fault at one chosen line, which these real databases give no
// way to make: a failure with a given text, a login refused (an embedded database takes any
// password), a connection that goes at a given line or with a given commit's answer.
// Rows whose last name is "FAIL" fail, "LOST" lose the connection, "CUT" lose it with their
// commit on its way, "NODEPT" and "NOACL" meet a look-up table this user may not read; an
// identifier seen before
// (or among the group's people) is an update. Commits, rollbacks and released cards are
// recorded.
class FakeBackend : public job::Backend {
 public:
  // Carries both the orders to the fake and what it recorded. The importer owns the backend, so
  // the test keeps this struct outside it and can still read the events once the run is over.
  struct Log {
    // Kept in call order. The tests compare the whole vector, so recording a further call here, or
    // reordering calls in the importer, changes their expected lists.
    std::vector<std::string> events;
    bool connectRefused = false;
    int commitFailsAt = 0;               // the n-th commit loses the connection; 0 never
    std::vector<db::GroupPerson> group;  // the people of the profile's group before the run
  };
  // Passing this to writer_ here only stores the pointer; the members declared after writer_ are
  // not touched until a row is imported.
  explicit FakeBackend(Log* log) : log_(log), writer_(this) {}

  Status Connect(const db::ConnectionSettings& settings) override {
    // Recorded before the refusal, so even a refused attempt leaves an event. That is why an empty
    // event list proves that a check-only run never tried to connect.
    log_->events.push_back("connect " + settings.Database);
    if (log_->connectRefused) return Status::Failed("Your user name and password are not defined");
    connected_ = true;
    return Status::OK();
  }
  void PrepareDatabase() override { log_->events.push_back("prepare"); }
  void Disconnect() override {
    // A connection already lost leaves no event, and a second call adds none. Event lists of runs
    // that lost the connection therefore end without "disconnect".
    if (connected_) log_->events.push_back("disconnect");
    connected_ = false;
  }
  bool Connected() const override { return connected_; }
  int32_t DocumentPlaceLength() override { return 255; }
  Status Begin(const TImportProfile& profile, db::RowScope scope,
               const db::WriterOptions&) override {
    profile_ = &profile;
    // The scope is visible only through this text: "begin batch" means savepoints inside a longer
    // transaction, as with commitEvery or a dry run; plain "begin" means any other scope.
    log_->events.push_back(scope == db::RowScope::kSavepoint ? "begin batch" : "begin");
    return Status::OK();
  }
  RowWriter& Writer() override { return writer_; }
  const db::RowReport& LastReport() const override { return report_; }
  Status Commit() override {
    // Counts from 1, so the default 0 never matches. With commitFailsAt = 2 the first commit is
    // recorded; the second drops the connection and leaves no event, since its outcome is unknown
    // to the caller.
    if (++commits_ == log_->commitFailsAt) {
      connected_ = false;
      return Status::ConnectionLost("connection shutdown");
    }
    log_->events.push_back("commit");
    return Status::OK();
  }
  Status Rollback() override {
    log_->events.push_back("rollback");
    return Status::OK();
  }
  Status ReadGroup(std::vector<db::GroupPerson>* people) override {
    log_->events.push_back("read group");
    *people = log_->group;
    // People inserted earlier in this run belong to the group as well, as a read in the same
    // database would find them. With 1, 5 and 7 in the group and rows 1 and 2 imported, seen_
    // holds only 2, which gives four people.
    for (const auto& [id, inserted] : seen_)
      if (inserted) people->push_back({id, "New", " ", " ", {}});
    return Status::OK();
  }
  Status ReleaseCards(const std::vector<int32_t>& userIds) override {
    // One event per person, however many cards they hold: person 7 has two and gives a single
    // "release 7". The call gets only identifiers and returns only a status, so the number of
    // released cards cannot come from here.
    for (int32_t id : userIds) log_->events.push_back("release " + std::to_string(id));
    return Status::OK();
  }

 private:
  struct Rows : RowWriter {
    explicit Rows(FakeBackend* b) : b(b) {}
    Status ImportRow(const Row& row) override {
      b->report_ = db::RowReport{};
      const std::string name = row.GetLastName();
      if (name == "FAIL") return Status::Failed("violation of PRIMARY or UNIQUE KEY");
      if (name == "LOST" || name == "CUT") {
        // CUT: the row went through and its own commit lost its answer.
        b->report_.commitUnknown = name == "CUT";
        b->connected_ = false;
        return Status::ConnectionLost("connection lost to database");
      }
      if (name == "NODEPT") b->report_.lookupsLeftOut = db::RowReport::kDepartmentUnreadable;
      if (name == "NOACL") b->report_.lookupsLeftOut = db::RowReport::kAccessLevelUnreadable;
      b->report_.userId = row.Id();
      b->report_.matched = true;
      bool stored = b->seen_.count(row.Id()) > 0;
      for (const db::GroupPerson& p : b->log_->group) stored = stored || p.userId == row.Id();
      b->report_.inserted = !stored;
      if (!stored) b->seen_.insert({row.Id(), true});
      b->report_.cardAssigned = row.CardCode() != 0;
      b->report_.cardCode = row.CardCode();
      return Status::OK();
    }
    FakeBackend* b;
  };

  Log* log_;
  Rows writer_;
  const TImportProfile* profile_ = nullptr;
  db::RowReport report_;
  // Identifiers inserted through this backend. Run makes a new backend each time, so a second run
  // in the same test starts with none of the first one's people.
  std::map<int32_t, bool> seen_;
  bool connected_ = false;
  int commits_ = 0;
};

// The database backend, what it is asked to do logged as FakeBackend logs it.
class LoggedDatabase : public job::Backend {
 public:
  explicit LoggedDatabase(FakeBackend::Log* log) : log_(log) {}

  Status Connect(const db::ConnectionSettings& settings) override {
    log_->events.push_back("connect " + settings.Database);
    return inner_.Connect(settings);
  }
  void PrepareDatabase() override {
    log_->events.push_back("prepare");
    inner_.PrepareDatabase();
  }
  void Disconnect() override {
    if (inner_.Connected()) log_->events.push_back("disconnect");
    inner_.Disconnect();
  }
  bool Connected() const override { return inner_.Connected(); }
  int32_t DocumentPlaceLength() override { return inner_.DocumentPlaceLength(); }
  bool MayAdjustSchema() override { return inner_.MayAdjustSchema(); }
  Status ReadIdentity(db::DatabaseIdentity* identity) override {
    return inner_.ReadIdentity(identity);
  }
  bool ReadOnly() override { return inner_.ReadOnly(); }
  Status Begin(const TImportProfile& profile, db::RowScope scope,
               const db::WriterOptions& options) override {
    log_->events.push_back(scope == db::RowScope::kSavepoint ? "begin batch" : "begin");
    return inner_.Begin(profile, scope, options);
  }
  RowWriter& Writer() override { return inner_.Writer(); }
  const db::RowReport& LastReport() const override { return inner_.LastReport(); }
  std::vector<db::RowOutcome> WriteRows(std::span<const Row* const> rows) override {
    return inner_.WriteRows(rows);
  }
  std::vector<db::RowOutcome> WriteLines(std::span<const Row* const> rows,
                                         int32_t stopAfter) override {
    return inner_.WriteLines(rows, stopAfter);
  }
  bool TransactionOpen() override { return inner_.TransactionOpen(); }
  bool SetJournal(db::RowJournal* journal) override { return inner_.SetJournal(journal); }
  Status Commit() override {
    Status s = inner_.Commit();
    if (s.ok()) log_->events.push_back("commit");
    return s;
  }
  Status Rollback() override {
    log_->events.push_back("rollback");
    return inner_.Rollback();
  }
  Status ReadGroup(std::vector<db::GroupPerson>* people) override {
    log_->events.push_back("read group");
    return inner_.ReadGroup(people);
  }
  Status ReleaseCards(const std::vector<int32_t>& userIds) override {
    for (int32_t id : userIds) log_->events.push_back("release " + std::to_string(id));
    return inner_.ReleaseCards(userIds);
  }
  db::ServerInfo Server() override { return inner_.Server(); }
  db::RowPath Path() const override { return inner_.Path(); }
  Status AdvanceUserIdGenerators(int64_t highest, bool apply,
                                 std::vector<db::GeneratorAdvance>* done) override {
    return inner_.AdvanceUserIdGenerators(highest, apply, done);
  }

 private:
  FakeBackend::Log* log_;
  job::DatabaseBackend inner_;
};

// A new installation database for one run: the statements its owner runs first, and whether
// the installation's APPL imports (else the owner).
struct Database {
  std::vector<std::string> sql;
  bool asAppl = false;
};

// What is left of a run once the importer is gone. The fake writes into log directly while the run
// goes on.
struct Outcome {
  int exitCode;
  std::string out, err;
  FakeBackend::Log log;
};

class ImporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        TempDir() + "/importer-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(dir_);
    WriteFile(dir_ + "/p.profile", "[Columns]\r\nId=0\r\nLastName=1\r\nCard=2\r\n");
    options_.file = dir_ + "/in.txt";
    options_.journalDir = dir_ + "/journal";
    settings_.profile = dir_ + "/p.profile";
    settings_.database = "fake:db";
    settings_.skipFirstLine = false;
  }

  // Against the fake database.
  Outcome Run(const std::string& input, FakeBackend::Log log = {},
              decltype(job::JobRequest::openInput) open = {}) {
    settings_.database = "fake:db";
    return RunWith(input, std::move(log), std::move(open),
                   [](FakeBackend::Log* l) { return std::make_unique<FakeBackend>(l); });
  }

  // Against a new installation database made as `database` says; database_ names it.
  Outcome RunOnDatabase(const std::string& input, const Database& database = {},
                        decltype(job::JobRequest::openInput) open = {}) {
    database_ = test::NewDatabase("importer");
    test::Probe owner(database_);
    for (const std::string& sql : database.sql) owner.Exec(sql);
    settings_.database = database_;
    settings_.user = database.asAppl ? "APPL" : test::TestUser();
    settings_.password = database.asAppl ? test::ApplPassword(owner) : test::TestPassword();
    return RunWith(input, {}, std::move(open),
                   [](FakeBackend::Log* l) { return std::make_unique<LoggedDatabase>(l); });
  }

  Outcome RunWith(const std::string& input, FakeBackend::Log log,
                  decltype(job::JobRequest::openInput) open,
                  const std::function<std::unique_ptr<job::Backend>(FakeBackend::Log*)>& backend) {
    WriteFile(options_.file, input);
    std::ostringstream out, err;
    volatile std::sig_atomic_t interrupted = 0;
    Outcome o;
    o.log = log;
    Importer importer(options_, settings_, Console{out, err, false}, &interrupted, {},
                      backend(&o.log));
    if (open) importer.SetInputOpener(std::move(open));
    o.exitCode = importer.Run();
    o.out = out.str();
    o.err = err.str();
    return o;
  }

  nlohmann::json Summary() const {
    // Reads the report of the latest run, so summaryJsonPath must be set before Run. Empty or
    // broken JSON throws and fails the test.
    return nlohmann::json::parse(ReadFile(options_.summaryJsonPath));
  }

  std::string dir_, database_;
  Options options_;
  RunSettings settings_;
};

TEST_F(ImporterTest, RejectedAndFailedLinesGoToTheRejectsFileWithTheirReasons) {
  options_.rejectsPath = dir_ + "/bad.txt";
  options_.summaryJsonPath = dir_ + "/summary.json";
  // One line for each outcome: 1 inserts person 1, 2 has an unreadable identifier and never
  // reaches the database, 3 is refused by the database, 4 updates person 1, 5 inserts person 3
  // with a card written as two numbers.
  const Outcome o = Run("1;Ivanov;5\r\nx;Petrov\r\n2;FAIL\r\n1;Ivanov;6\r\n3;Sidorov;7,8\r\n");
  EXPECT_EQ(o.exitCode, kExitErrors) << o.err;
  // The rejected lines are kept byte for byte, line ends included, so the file can be corrected
  // and imported again. The reasons go to the separate .log file, numbered by the input's lines.
  EXPECT_EQ(ReadFile(options_.rejectsPath), "x;Petrov\r\n2;FAIL\r\n");
  EXPECT_EQ(ReadFile(options_.rejectsPath + ".log"),
            "line 2: 'x' is not a valid integer value\n"
            "line 3: violation of PRIMARY or UNIQUE KEY\n");
  const nlohmann::json j = Summary();
  EXPECT_EQ(j["mode"], "import");
  // All lines read, good or bad: 2 inserted + 1 updated + 1 rejected + 1 failed = 5. The errors
  // are the last two together.
  EXPECT_EQ(j["records"], 5);
  EXPECT_EQ(j["errors"], 2);
  EXPECT_EQ(j["inserted"], 2);
  EXPECT_EQ(j["updated"], 1);
  EXPECT_EQ(j["rejected"], 1);
  EXPECT_EQ(j["failed"], 1);
  EXPECT_EQ(j["cards_assigned"], 3);
  EXPECT_EQ(j["exit_code"], kExitErrors);
  EXPECT_EQ(j["lines_unread"], 0);
  EXPECT_EQ(j["warnings"]["month_first_date"], 0);
  EXPECT_NE(o.err.find("inserted 2 people, updated 1, rejected 1 line, 1 line failed"),
            std::string::npos)
      << o.err;
  EXPECT_EQ(o.log.events,
            (std::vector<std::string>{"connect fake:db", "prepare", "begin", "disconnect"}));

#ifndef _WIN32
  // Personal data: the reports are their owner's alone (on Windows the folder's access list
  // decides, as for every file the user makes).
  for (const std::string& p :
       {options_.rejectsPath, options_.rejectsPath + ".log", options_.summaryJsonPath}) {
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type bits from st_mode and leaves only the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
#endif
}

TEST_F(ImporterTest, ExitCodeSaysHowTheRunEnded) {
  struct Case {
    const char* name;
    const char* input;
    bool check;
    bool connectRefused;
    int exitCode;
    const char* inErr;
    bool real;  // on a real database; else a fault at a chosen line needs the fake
  };
  const Case cases[] = {
      {"all imported", "1;A\r\n2;B\r\n", false, false, kExitOk, "inserted 2 people", true},
      {"a line failed", "1;A\r\n2;FAIL\r\n", false, false, kExitErrors, "1 line failed", false},
      {"check never connects", "1;A\r\nx;B\r\n", true, true, kExitErrors,
       "check only, no database: 1 line valid, 1 rejected", true},
      {"connect refused", "1;A\r\n", false, true, kExitNothing,
       "Не могу подключиться к базе данных! Your user name and password are not defined", false},
      {"an empty line leaves lines unread", "1;A\r\n\r\n2;B\r\n\r\n3;C\r\n", false, false,
       kExitErrors, "line 2: warning: an empty line ended the run; 2 lines after it were not read",
       true},
      {"an empty last line is the end", "1;A\r\n\r\n\r\n", false, false, kExitOk, "inserted 1",
       true},
      {"lost connection", "1;A\r\n2;LOST\r\n3;C\r\n", false, false, kExitStopped,
       "the run stopped: the connection to the database was lost: connection lost to database; "
       "2 lines done, the last of them failed",
       false},
      {"lost connection before any line was kept", "1;LOST\r\n2;B\r\n", false, false, kExitNothing,
       "1 line done, the last of them failed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    options_.check = c.check;
    FakeBackend::Log log;
    log.connectRefused = c.connectRefused;
    const Outcome o = c.real ? RunOnDatabase(c.input) : Run(c.input, log);
    EXPECT_EQ(o.exitCode, c.exitCode) << o.err;
    EXPECT_NE(o.err.find(c.inErr), std::string::npos) << o.err;
    if (c.check) {
      EXPECT_TRUE(o.log.events.empty());
    }
  }
}

TEST_F(ImporterTest, LostConnectionIsLoggedAsWhereTheRunStopped) {
  options_.rejectsPath = dir_ + "/bad.txt";
  const Outcome o = Run("1;A\r\n2;LOST\r\n3;C\r\n");
  EXPECT_EQ(o.exitCode, kExitStopped);
  // The reject file cannot stand for the lines that were never read: it holds none of them.
  EXPECT_EQ(ReadFile(options_.rejectsPath), "");
  EXPECT_EQ(ReadFile(options_.rejectsPath + ".log"),
            "line 2: connection lost to database (the run stopped here; this and the following "
            "lines were not imported)\n");
}

TEST_F(ImporterTest, BatchesCountOnlyWhatWasCommittedWhenTheConnectionGoes) {
  options_.commitEvery = 2;
  options_.rejectsPath = dir_ + "/bad.txt";
  options_.summaryJsonPath = dir_ + "/summary.json";
  const Outcome o = Run("1;A\r\n2;B\r\n3;C\r\n4;LOST\r\n5;E\r\n");
  EXPECT_EQ(o.exitCode, kExitStopped);
  EXPECT_EQ(o.log.events,
            (std::vector<std::string>{"connect fake:db", "prepare", "begin batch", "commit"}));
  EXPECT_NE(o.err.find("1 line imported after line 2 had not been committed and are not imported"),
            std::string::npos)
      << o.err;
  EXPECT_EQ(Summary()["inserted"], 2);  // line 3 went with the connection
  EXPECT_NE(ReadFile(options_.rejectsPath + ".log")
                .find("lines 3 to 4: not committed when the connection was lost; not imported"),
            std::string::npos);

  // The commit itself loses its answer: whether the server kept the batch is not known. Its
  // lines are neither imported nor failed: they are named, and a rerun settles them.
  FakeBackend::Log log;
  log.commitFailsAt = 2;
  const Outcome cut = Run("1;A\r\n2;B\r\n3;C\r\n4;D\r\n5;E\r\n", log);
  EXPECT_EQ(cut.exitCode, kExitStopped);
  EXPECT_NE(cut.err.find("; 4 lines done; the commit of lines 3 to 4 lost its answer: whether "
                         "the server kept them is not known"),
            std::string::npos)
      << cut.err;
  EXPECT_NE(cut.err.find("inserted 2 people"), std::string::npos) << cut.err;
  EXPECT_NE(cut.err.find("0 lines failed in the database, 2 lines uncertain"), std::string::npos)
      << cut.err;
  EXPECT_EQ(Summary()["inserted"], 2);
  // A braced list of pairs that begin with strings becomes a JSON object here, not an array:
  // {"from": 3, "to": 4}. Both ends are included.
  EXPECT_EQ(Summary()["uncertain"], nlohmann::json({{"from", 3}, {"to", 4}}));
  EXPECT_EQ(Summary()["exit_code"], kExitStopped);
  EXPECT_EQ(ReadFile(options_.rejectsPath), "");
  EXPECT_NE(ReadFile(options_.rejectsPath + ".log")
                .find("lines 3 to 4: the commit lost its answer with the connection"),
            std::string::npos);

  // The same for the last commit, after the end of the data.
  FakeBackend::Log last;
  last.commitFailsAt = 2;
  const Outcome end = Run("1;A\r\n2;B\r\n3;C\r\n", last);
  EXPECT_EQ(end.exitCode, kExitStopped);
  EXPECT_NE(end.err.find("3 lines done; the commit of line 3 lost its answer: whether the server "
                         "kept it is not known"),
            std::string::npos)
      << end.err;
  EXPECT_EQ(Summary()["inserted"], 2);
  EXPECT_EQ(Summary()["uncertain"], nlohmann::json({{"from", 3}, {"to", 3}}));
}

TEST_F(ImporterTest, ALineWhoseOwnCommitLostItsAnswerIsNamedNotCounted) {
  options_.rejectsPath = dir_ + "/bad.txt";
  options_.summaryJsonPath = dir_ + "/summary.json";
  const Outcome o = Run("1;A\r\n2;CUT\r\n3;C\r\n");
  EXPECT_EQ(o.exitCode, kExitStopped);
  EXPECT_NE(o.err.find("2 lines done; the commit of line 2 lost its answer: whether the server "
                       "kept it is not known"),
            std::string::npos)
      << o.err;
  EXPECT_NE(o.err.find("inserted 1 person, updated 0, rejected 0 lines, 0 lines failed in the "
                       "database, 1 line uncertain"),
            std::string::npos)
      << o.err;
  EXPECT_EQ(Summary()["failed"], 0);
  // Neither imported nor failed: not among the errors either.
  EXPECT_EQ(Summary()["errors"], 0);
  EXPECT_NE(o.err.find("records: 2, errors: 0, "), std::string::npos) << o.err;
  EXPECT_EQ(Summary()["uncertain"], nlohmann::json({{"from", 2}, {"to", 2}}));
  EXPECT_EQ(ReadFile(options_.rejectsPath), "");
  EXPECT_EQ(ReadFile(options_.rejectsPath + ".log"),
            "line 2: connection lost to database (its commit lost its answer: whether the server "
            "kept it is not known; the run stopped here, the following lines were not "
            "imported)\n");

  // A run without such a line says so too.
  EXPECT_EQ(Run("1;A\r\n").exitCode, kExitOk);
  EXPECT_TRUE(Summary()["uncertain"].is_null());
}

// Exit 2 promises that nothing of the run is in the database; 3 that it stopped partway with
// lines kept. A read error says which by what came before it.
TEST_F(ImporterTest, AReadErrorStopsPartwayAfterTheLinesBeforeIt) {
  options_.commitEvery = 2;
  options_.summaryJsonPath = dir_ + "/summary.json";
  std::string bytes;
  auto fails = [&bytes](const std::string&, std::unique_ptr<ByteStream>* stream) {
    *stream = std::make_unique<test::FailingStream>(bytes);
    return Status::OK();
  };
  for (const bool linesFirst : {true, false}) {
    SCOPED_TRACE(linesFirst);
    bytes = linesFirst ? "1;A\r\n2;B\r\n3;C\r\n4;D" : "";
    const Outcome o = RunOnDatabase("", {}, fails);
    EXPECT_EQ(o.exitCode, linesFirst ? kExitStopped : kExitNothing) << o.err;
    // The cut line 4 is never written; the lines before it are committed.
    EXPECT_EQ(Summary()["inserted"], linesFirst ? 3 : 0);
    EXPECT_EQ(Summary()["exit_code"], o.exitCode);
    EXPECT_NE(o.err.find("the run stopped: reading the input failed: EIO"), std::string::npos)
        << o.err;
  }
  // The dry run's own rollback does not cover the failure up.
  options_.dryRun = true;
  bytes = "1;A\r\n2;B";
  const Outcome dry = RunOnDatabase("", {}, fails);
  EXPECT_EQ(dry.exitCode, kExitNothing) << dry.err;
  EXPECT_NE(dry.err.find("the run stopped: reading the input failed: EIO"), std::string::npos)
      << dry.err;
}

// A file cut while it is read, and an input whose last line never ends, stop the run as a
// read error after the lines before them: exit 3, never a complete file.
TEST_F(ImporterTest, ACutFileOrAnEndlessLineStopsPartway) {
  options_.summaryJsonPath = dir_ + "/summary.json";
  std::string data;
  int lines = 0;
  for (; data.size() < 300000; ++lines) data += std::to_string(lines + 1) + ";Ivanov\r\n";
  const std::string path = dir_ + "/cut.txt";
  auto cutOpen = [&](const std::string&, std::unique_ptr<ByteStream>* stream) {
    WriteFile(path, data);
    std::unique_ptr<FileStream> file;
    if (Status s = FileStream::Open(path, &file); !s.ok()) return s;
    file->SetBeforeRead([&path](uint64_t bytesRead) {
      if (bytesRead == 131072) std::filesystem::resize_file(path, 1000);
    });
    *stream = std::move(file);
    return Status::OK();
  };
  const Outcome cut = RunOnDatabase("", {}, cutOpen);
  EXPECT_EQ(cut.exitCode, kExitStopped) << cut.err;
  EXPECT_NE(cut.err.find("the file was cut while it was read"), std::string::npos) << cut.err;
  EXPECT_GT(Summary()["inserted"], 0);
  EXPECT_LT(Summary()["inserted"], lines);
  EXPECT_EQ(Summary()["lines_unread"], 0);

  // Two people, then bytes without a line end for ever.
  struct Endless : ByteStream {
    std::string head = "1;A\r\n2;B\r\n3;";
    uint64_t pos = 0;
    bool ReadByte(uint8_t& b) override {
      b = pos < head.size() ? static_cast<uint8_t>(head[pos]) : 'x';
      ++pos;
      return true;
    }
    uint64_t Position() const override { return pos; }
  };
  auto endlessOpen = [](const std::string&, std::unique_ptr<ByteStream>* stream) {
    *stream = std::make_unique<Endless>();
    return Status::OK();
  };
  const Outcome endless = RunOnDatabase("", {}, endlessOpen);
  EXPECT_EQ(endless.exitCode, kExitStopped) << endless.err;
  EXPECT_NE(endless.err.find("64 MiB without a line end"), std::string::npos) << endless.err;
  EXPECT_EQ(Summary()["inserted"], 2);
  EXPECT_EQ(Summary()["line_ends"], "crlf");
  EXPECT_EQ(Summary()["encoding"], "cp1251");
}

TEST_F(ImporterTest, DryRunRollsBackAndMaxErrorsStops) {
  options_.dryRun = true;
  Outcome o = RunOnDatabase("1;A;1,2\r\n1;A\r\n");
  EXPECT_EQ(o.exitCode, kExitOk) << o.err;
  // The plan, then the server it reached (which the database's place names).
  EXPECT_EQ(o.out.substr(0, o.out.find("server: ")),
            "line 1: insert as USER_ID 1; card 65538 (1,2) assigned, new\n"
            "line 2: update of USER_ID 1; unchanged\n");
  EXPECT_NE(o.out.find("\nserver: Firebird "), std::string::npos) << o.out;
  // The dry run changes nothing, the schema included: no adjustment.
  EXPECT_EQ(o.log.events, (std::vector<std::string>{"connect " + database_, "begin batch",
                                                    "rollback", "disconnect"}));
  EXPECT_TRUE(test::Probe(database_).Rows("SELECT USER_ID FROM USERS").empty());

  // A failed line at a chosen place: the fake's.
  options_.dryRun = false;
  options_.maxErrors = 2;
  o = Run("x;A\r\n2;FAIL\r\n3;C\r\n");
  EXPECT_EQ(o.exitCode, kExitErrors);
  EXPECT_NE(o.err.find("records: 2, errors: 2"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("stopped after 2 rejected or failed lines (--max-errors)"),
            std::string::npos)
      << o.err;
}

// A look-up this user may not make is said once a run, at the first line it concerns, counted
// for every line and summed up at the end: on standard error and in the log, or on the dry
// run's plan.
TEST_F(ImporterTest, LookUpsLeftOutAreSaidOnceAndCounted) {
  options_.rejectsPath = dir_ + "/bad.txt";
  options_.summaryJsonPath = dir_ + "/summary.json";
  WriteFile(settings_.profile,
            "[Columns]\r\nId=0\r\nLastName=1\r\nCard=2\r\nDepartment=3\r\nAcl=4\r\n");
  // The installation's APPL may read neither look-up table.
  const Database database{
      {"REVOKE SELECT ON DEPARTMENTS FROM APPL", "REVOKE SELECT ON ACC_LEVELS FROM APPL"}, true};
  const std::string input =
      "1;A;;Office;\r\n2;B;;Office;\r\n3;C;;;Level\r\n4;Plain;;;\r\n5;E;;Office;\r\n";
  const std::string department = "line 1: warning: DEPARTMENTS cannot be read by this user";
  const std::string level = "line 3: warning: ACC_LEVELS cannot be read by this user";
  const std::string total = "warning: 4 lines named a department or an access level";
  auto times = [](const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  Outcome o = RunOnDatabase(input, database);
  EXPECT_EQ(o.exitCode, kExitOk) << o.err;
  const std::string log = ReadFile(options_.rejectsPath + ".log");
  for (const std::string& w : {department, level, total}) {
    EXPECT_EQ(times(o.err, w), 1) << w << "\n" << o.err;
    EXPECT_EQ(times(log, w), 1) << w << "\n" << log;
  }
  EXPECT_EQ(times(o.err, "DEPARTMENTS cannot be read"), 1) << o.err;
  EXPECT_EQ(Summary()["warnings"]["lookup_left_out"], 4);

  options_.dryRun = true;
  o = RunOnDatabase(input, database);
  EXPECT_EQ(o.exitCode, kExitOk) << o.err;
  EXPECT_EQ(times(o.out, department), 1) << o.out;
  EXPECT_EQ(times(o.out, level), 1) << o.out;
  EXPECT_NE(o.err.find(total), std::string::npos) << o.err;
  EXPECT_EQ(Summary()["warnings"]["lookup_left_out"], 4);
}

// People of the group: 1 is found by line 1, 5 and 7 are in no line. "Иванов" in Windows-1251.
std::vector<db::GroupPerson> Group() {
  // Three cards in all: 65538 is 1,2 for person 5, and 1 and 2 are 0,1 and 0,2 for person 7. The
  // semicolon and the quote in the names of person 7 force quoting in the report.
  return {{1, "A", " ", " ", {}},
          {5, "\xC8\xE2\xE0\xED\xEE\xE2", "Ivan", " ", {65538}},
          {7, "Semi;colon", "Q\"uote", " ", {1, 2}}};
}

// The same people in a database, their cards of STATUS 1 with them.
Database GroupDatabase() {
  Database d;
  for (const db::GroupPerson& p : Group()) {
    auto text = [](const std::string& v) {
      std::string q = "'";
      for (char ch : v) q += ch == '\'' ? std::string("''") : std::string(1, ch);
      return q + "'";
    };
    d.sql.push_back("INSERT INTO USERS (USER_ID, FAMILY, NAME, FNAME, \"GROUP\") VALUES (" +
                    std::to_string(p.userId) + ", " + text(p.family) + ", " + text(p.name) + ", " +
                    text(p.middleName) + ", 1)");
    for (int32_t card : p.cards)
      d.sql.push_back("INSERT INTO CARDS (CARD_NUM, CARD_TYPE, DB_SEG, USER_ID, STATUS) VALUES (" +
                      std::to_string(card) + ", 0, 1, " + std::to_string(p.userId) + ", 1)");
  }
  return d;
}

TEST_F(ImporterTest, MissingPeopleAreReportedAndTheirCardsReleasedWithinTheLimit) {
  options_.reportMissingPath = dir_ + "/missing.txt";
  options_.summaryJsonPath = dir_ + "/summary.json";
  // Line 2 inserts person 2: matched, not missing.
  Outcome o = RunOnDatabase("1;A\r\n2;B\r\n", GroupDatabase());
  EXPECT_EQ(o.exitCode, kExitOk) << o.err;
  EXPECT_EQ(ReadFile(options_.reportMissingPath),
            "USER_ID;FAMILY;NAME;FNAME;CARDS\r\n"
            "5;\xC8\xE2\xE0\xED\xEE\xE2;Ivan; ;1,2\r\n"
            "7;\"Semi;colon\";\"Q\"\"uote\"; ;0,1 0,2\r\n");
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(stat(options_.reportMissingPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // on Windows the folder's access list decides
#endif
  EXPECT_EQ(Summary()["missing"], 2);
  EXPECT_EQ(Summary()["cards_released"], 0);
  EXPECT_TRUE(Summary()["release_skipped"].is_null());
  EXPECT_NE(o.err.find("missing: 2 people of 4 in group 1 matched by no line"), std::string::npos)
      << o.err;
  // Reading only: the read is rolled back.
  EXPECT_EQ(o.log.events, (std::vector<std::string>{"connect " + database_, "prepare", "begin",
                                                    "read group", "rollback", "disconnect"}));

  // The release, within a limit of 2: each missing person's cards, then one commit.
  options_.releaseMissingCards = true;
  options_.maxMissing = 2;
  o = RunOnDatabase("1;A\r\n2;B\r\n", GroupDatabase());
  EXPECT_EQ(o.exitCode, kExitOk) << o.err;
  EXPECT_EQ(o.log.events,
            (std::vector<std::string>{"connect " + database_, "prepare", "begin", "read group",
                                      "release 5", "release 7", "commit", "disconnect"}));
  EXPECT_EQ(Summary()["cards_released"], 3);
  EXPECT_TRUE(test::Probe(database_).Rows("SELECT CARD_NUM FROM CARDS WHERE STATUS = 1").empty());
  EXPECT_NE(o.err.find("released 3 cards of 2 missing people"), std::string::npos) << o.err;

  // The dry run shows it per person and rolls it all back.
  options_.dryRun = true;
  o = RunOnDatabase("1;A\r\n2;B\r\n", GroupDatabase());
  EXPECT_EQ(o.exitCode, kExitOk) << o.err;
  EXPECT_NE(o.out.find("missing: USER_ID 5 Иванов Ivan; card 65538 (1,2) released\n"
                       "missing: USER_ID 7 Semi;colon Q\"uote; cards 1 (0,1), 2 (0,2) released\n"),
            std::string::npos)
      << o.out;
  EXPECT_EQ(o.log.events,
            (std::vector<std::string>{"connect " + database_, "begin batch", "read group",
                                      "release 5", "release 7", "rollback", "disconnect"}));
  EXPECT_NE(o.err.find("would have released 3 cards of 2 missing people"), std::string::npos)
      << o.err;
}

TEST_F(ImporterTest, EachGuardKeepsTheCardsOfTheMissingAndSaysWhy) {
  struct Case {
    const char* name;
    const char* input;
    int32_t maxErrors;
    int32_t maxMissing;
    const char* key;
    int exitCode;
    const char* why;
    bool real = true;  // on a real database; else a fault at a chosen line needs the fake
  };
  const Case cases[] = {
      {"lines unread", "1;A\r\n\r\n2;B\r\n", 0, 5, "lines_unread", kExitErrors,
       "an empty line left 1 line unread"},
      {"a rejected line", "1;A\r\nx;B\r\n", 0, 5, "errors", kExitErrors,
       "1 line was rejected or failed"},
      {"a failed line", "1;A\r\n2;FAIL\r\n", 0, 5, "errors", kExitErrors,
       "1 line was rejected or failed", false},
      {"max errors", "1;A\r\nx;B\r\n3;C\r\n", 1, 5, "max_errors", kExitErrors,
       "--max-errors stopped the run"},
      {"no line found a person", "2;B\r\n3;C\r\n", 0, 5, "no_line_matched", kExitErrors,
       "no line found a person already in the database"},
      {"too many missing, default limit", "1;A\r\n", 0, 0, "too_many_missing", kExitErrors,
       "2 people are missing, more than 1 (5% of the group's 3 people"},
      {"too many missing, given limit", "1;A\r\n", 0, 1, "too_many_missing", kExitErrors,
       "2 people are missing, more than --max-missing 1"},
      {"connection lost", "1;A\r\n2;LOST\r\n", 0, 5, "connection_lost", kExitStopped,
       "the connection was lost", false},
  };
  options_.summaryJsonPath = dir_ + "/summary.json";
  options_.reportMissingPath = dir_ + "/missing.txt";
  options_.releaseMissingCards = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    options_.maxErrors = c.maxErrors;
    options_.maxMissing = c.maxMissing;
    FakeBackend::Log log;
    log.group = Group();
    const Outcome o = c.real ? RunOnDatabase(c.input, GroupDatabase()) : Run(c.input, log);
    EXPECT_EQ(o.exitCode, c.exitCode) << o.err;
    for (const std::string& e : o.log.events) EXPECT_FALSE(e.starts_with("release")) << e;
    EXPECT_EQ(Summary()["release_skipped"], c.key);
    EXPECT_EQ(Summary()["cards_released"], 0);
    const std::string line = std::string(
                                 "lomaxit-import: the cards of the missing people were "
                                 "not released (") +
                             c.key + "): " + c.why;
    EXPECT_NE(o.err.find(line), std::string::npos) << o.err;
    const bool lost = std::string(c.key) == "connection_lost";
    // The people are still reported, unless the connection went: then the report stays empty.
    EXPECT_EQ(ReadFile(options_.reportMissingPath).empty(), lost);
    EXPECT_EQ(Summary()["missing"].is_null(), lost);
  }
}

#ifdef LOMAXIT_SHEET_FIXTURES
// A workbook is read by its content (the file here has no .xlsx name): its rejected rows go to
// the rejects file as semicolon lines in Windows-1251, the log naming the sheet's row.
TEST_F(ImporterTest, AWorkbookIsImportedRowByRowAndItsRejectedRowsCanBeMended) {
  WriteFile(dir_ + "/p.profile", "[Columns]\r\nId=0\r\nLastName=1\r\nDepartment=6\r\nCard=4\r\n");
  settings_.skipFirstLine = true;
  options_.file = dir_ + "/people.bin";
  options_.rejectsPath = dir_ + "/bad.txt";
  const Outcome o = Run(ReadFile(std::string(LOMAXIT_SHEET_FIXTURES) + "/people.xlsx"));
  EXPECT_EQ(o.exitCode, kExitErrors) << o.err;
  // The skipped header first, as for a text file, so that the file imports again as it is.
  EXPECT_EQ(ReadFile(options_.rejectsPath),
            Utf8ToCp1251Replacing("Id;Фамилия;Имя;Отчество;Карта;Дата рождения;Отдел;Примечание\r\n"
                                  "6;Ли;Мин;;;;Отдел ?;иероглиф\r\n"));
  const std::string log = ReadFile(options_.rejectsPath + ".log");
  EXPECT_TRUE(log.starts_with("line 7: cell 6: character U+6F22")) << log;
  EXPECT_NE(log.find("written as \"?\" in the rejects file"), std::string::npos) << log;
  EXPECT_NE(o.err.find("inserted 5 people"), std::string::npos) << o.err;
}

TEST_F(ImporterTest, AWorkbookThatCannotBeReadStopsBeforeTheConnect) {
  for (const std::string name : {"old.xls", "truncated.xlsx", "no-sheets.xlsx", "people.ods"}) {
    options_.sheet = name == "people.ods" ? "Нет" : "";
    options_.file = dir_ + "/" + name;
    const Outcome o = Run(ReadFile(std::string(LOMAXIT_SHEET_FIXTURES) + "/" + name));
    EXPECT_EQ(o.exitCode, kExitNothing) << name << ": " << o.err;
    EXPECT_TRUE(o.log.events.empty()) << name;
    EXPECT_NE(o.err.find(name), std::string::npos) << o.err;
  }
}
#endif

}  // namespace
}  // namespace lomaxit::cli
