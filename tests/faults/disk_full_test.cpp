// A filesystem that runs full in the middle of a run. Under a database: the rows that no longer
// fit fail and are counted, the rows before stay, and the database is not damaged. Under the
// report files: the ones there before stay whole until a new one is written whole. Under the
// journal: no line is committed without its record.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "job/journal.h"
#include "tests/cli/process.h"
#include "tests/db/db_test_support.h"
#include "tests/support/require.h"
#include "tests/support/testdb.h"

namespace lomaxit::test {
namespace {

namespace fs = std::filesystem;

// A small tmpfs of its own, unmounted when the test ends.
class SmallFilesystem {
 public:
  explicit SmallFilesystem(uintmax_t bytes, const std::string& name = "small-fs")
      : dir_(TempDir() + "/" + name) {
    fs::create_directories(dir_);
    const std::string options = "size=" + std::to_string(bytes);
    mounted_ = mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallFilesystem() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

TEST(DiskFull, RowsThatNoLongerFitFailAndNothingIsDamaged) {
  const std::string source = NewDatabase("full");
  SmallFilesystem small(fs::file_size(source) + 384 * 1024);
  LOMAXIT_REQUIRE(small.mounted(), "cannot mount a small filesystem here (needs root)");
  const std::string path = small.dir() + "/vl.fdb";
  fs::copy_file(source, path);

  TImportProfile profile;
  profile.Id = 0;
  profile.LastName = 1;
  profile.Address = 2;
  profile.Department = 3;
  int ok = 0, failed = 0, failedInARow = 0;
  {
    db::Session session;
    ASSERT_TRUE(session.ConnectDatabase(Embedded(path)).ok());
    db::Writer writer(session, profile);
    Row row(profile);
    const std::string address(240, 'a');
    for (int i = 1; i <= 20000 && failedInARow < 20; ++i) {
      const std::string n = std::to_string(i);
      ASSERT_TRUE(row.ParseLine(n + ";Person" + n + ";" + address + n + ";Dept" + n).ok());
      const Status st = writer.ImportRow(row);
      if (st.IsConnectionLost()) {
        // The row could not even be undone: start again on a new connection.
        session.DisconnectDatabase();
        ASSERT_TRUE(session.ConnectDatabase(Embedded(path)).ok());
      }
      if (st.ok()) {
        ++ok, failedInARow = 0;
      } else {
        ++failed, ++failedInARow;
      }
    }
    session.DisconnectDatabase();
  }
  EXPECT_GT(ok, 0);
  EXPECT_GT(failed, 0) << "the filesystem never ran full";

  {
    // Every row reported stored is there, and no other. A department that no longer fit is
    // left out of its row (DEPT_ID NULL), as any failed department is; a wrong one never.
    Probe probe(path);
    EXPECT_EQ(probe.Count("USERS"), ok);
    EXPECT_EQ(probe.Count("USERS u",
                          "u.DEPT_ID IS NOT NULL AND NOT EXISTS (SELECT 1 FROM "
                          "DEPARTMENTS d WHERE d.DEPT_ID = u.DEPT_ID AND d.NAME = "
                          "'Dept' || u.USER_ID)"),
              0);
  }
  // The engine's own check finds nothing wrong with the file.
  const std::string check = "gfix -v -full -user SYSDBA -password x '" + path + "' 2>&1";
  FILE* p = popen(check.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512];
  std::string out;
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  EXPECT_EQ(pclose(p), 0) << out;
  EXPECT_EQ(out, "") << out;
}

// lomaxit-import with `args`, its settings and its journal in folders of this test alone.
ProcessResult Import(const std::vector<std::string>& args) {
  const std::string home = TempDir() + "/disk-full-home";
  fs::create_directories(home);
  std::vector<std::string> argv = {LOMAXIT_IMPORT_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions o;
  o.env["XDG_CONFIG_HOME"] = home;
  o.env["XDG_DATA_HOME"] = home;
  o.env["LOMAXIT_DEFAULTS_FILE"] = home + "/no-defaults.ini";
  o.env["LOMAXIT_PASSWORD"] = std::nullopt;
  return RunProcess(argv, o);
}

std::string Show(const ProcessResult& r) {
  return "exit " + std::to_string(r.exitCode) + "\n--- stderr\n" + r.err.substr(0, 4000);
}

// The rejects file, its log and the summary of last night, on a small filesystem, and a run
// whose report files do not fit in what is left: each one that was not written whole leaves
// last night's as it was, no temporary file stays, and the run says why and exits non-zero
// (also a run whose lines all went through). The summary, written after the files that did
// not fit gave their room back, is this run's, whole.
TEST(DiskFull, ReportFilesThatDoNotFitLeaveThePreviousOnesWhole) {
  SmallFilesystem small(64 * 1024, "small-reports");
  LOMAXIT_REQUIRE(small.mounted(), "cannot mount a small filesystem here (needs root)");
  const std::string profile = TempDir() + "/disk-full.profile";
  WriteFile(profile, "[Columns]\nId=0\nLastName=1\nCard=2\n");
  struct Case {
    const char* name;
    std::string line;      // repeated, with its number in front
    bool rejectsFit;       // the rejects file is small enough for what is left
    int exitCodeWithRoom;  // what the run exits with when everything fits
  };
  const std::string longName(120, 'n');
  const Case cases[] = {
      // Rejected lines (an identifier that is no number): the rejects file and its log grow.
      {"rejected lines", "x;" + longName + ";1", false, 1},
      // Good lines whose card number wraps: a warning each in the log, no reject at all.
      {"warnings only", ";" + longName + ";70000,1", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rejects = small.dir() + "/bad.txt", log = rejects + ".log",
                      json = small.dir() + "/summary.json";
    for (const auto& entry : fs::directory_iterator(small.dir())) fs::remove(entry.path());
    const std::string lastNight = "last night's\r\n";
    for (const std::string& p : {rejects, log, json}) WriteFile(p, lastNight);
    std::string lines;
    for (int i = 1; i <= 2000; ++i)
      lines += (c.line.front() == ';' ? std::to_string(i) : "") + c.line + "\r\n";
    const std::string input = TempDir() + "/disk-full-input.txt";
    WriteFile(input, lines);
    const std::vector<std::string> args = {
        "--check", "--quiet",        "-p", profile, "--no-skip-first-line", "--rejects",
        rejects,   "--summary-json", json, input};

    const ProcessResult r = Import(args);
    EXPECT_NE(r.exitCode, 0) << Show(r);
    EXPECT_NE(r.err.find("cannot write " + log + ": No space left on device"), std::string::npos)
        << Show(r);
    EXPECT_EQ(ReadFile(log), lastNight);
    if (c.rejectsFit) {
      EXPECT_EQ(ReadFile(rejects), "");
    } else {
      EXPECT_NE(r.err.find("cannot write " + rejects + ": No space left on device"),
                std::string::npos)
          << Show(r);
      EXPECT_EQ(ReadFile(rejects), lastNight);
    }
    const nlohmann::json summary = nlohmann::json::parse(ReadFile(json));
    EXPECT_EQ(summary["exit_code"], r.exitCode) << summary;
    EXPECT_EQ(summary["records"], 2000) << summary;
    for (const auto& entry : fs::directory_iterator(small.dir()))
      EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();

    // The same run with room for everything: the exit code the full disk changed.
    const std::string roomy = TempDir() + "/disk-full-roomy";
    fs::create_directories(roomy);
    std::vector<std::string> again = args;
    again[6] = roomy + "/bad.txt";
    again[8] = roomy + "/summary.json";
    const ProcessResult fits = Import(again);
    EXPECT_EQ(fits.exitCode, c.exitCodeWithRoom) << Show(fits);
  }
}

// A run of one transaction a line, its journal on a filesystem that runs full: every line the
// server committed has its record, the run stops with exit 3 before the call whose records
// would not fit, and the journal ends as runs end, without the room it had reserved. An undo
// of it takes back every person the run inserted.
TEST(DiskFull, AJournalThatRunsFullLeavesNoCommittedLineWithoutItsRecord) {
  SmallFilesystem small(1024 * 1024, "small-journal");
  LOMAXIT_REQUIRE(small.mounted(), "cannot mount a small filesystem here (needs root)");
  const std::string db = NewDatabase("journal-full");
  const std::string profile = TempDir() + "/journal-full.profile";
  WriteFile(profile, "[Columns]\nId=0\nLastName=1\nFirstName=2\nAddress=3\nDepartment=4\n");
  constexpr int kLines = 8000;
  std::string lines;
  for (int i = 1; i <= kLines; ++i) {
    const std::string n = std::to_string(i);
    lines += n + ";Family" + n + ";Name" + n + ";" + std::string(60, 'a') + n + ";Dept" +
             std::to_string(i % 7) + "\r\n";
  }
  const std::string input = TempDir() + "/journal-full.txt";
  WriteFile(input, lines);
  const std::string json = TempDir() + "/journal-full.json";

  const ProcessResult r = Import({"-p", profile, "-d", db, "-u", "SYSDBA", "--no-skip-first-line",
                                  "--journal-dir", small.dir(), "--summary-json", json, input});
  EXPECT_EQ(r.exitCode, 3) << Show(r);
  EXPECT_NE(r.err.find("the journal could not be written: no room for the records of the next "
                       "lines: No space left on device"),
            std::string::npos)
      << Show(r);
  const nlohmann::json summary = nlohmann::json::parse(ReadFile(json));
  const int stored = Probe(db).Count("USERS");
  ASSERT_GT(stored, 0) << Show(r);
  ASSERT_LT(stored, kLines) << "the filesystem never ran full";
  EXPECT_EQ(summary["inserted"], stored) << summary;
  // The lines in order, up to where the run stopped.
  EXPECT_EQ(std::stoi(Probe(db).Value("SELECT MAX(USER_ID) FROM USERS")), stored);

  const std::vector<std::string> runs = job::ListRunFiles(small.dir());
  ASSERT_EQ(runs.size(), 1u);
  job::JournalRun run;
  ASSERT_TRUE(job::ReadJournal(runs[0], &run).ok());
  EXPECT_FALSE(run.damaged);
  EXPECT_TRUE(run.summary.has_value());
  // Every call is closed by its commit marker: no line is left that may lack its record.
  EXPECT_TRUE(run.uncertainLines.empty()) << run.uncertainLines.front().first;
  std::set<int32_t> recorded;
  for (const job::JournalRow& row : run.rows) {
    EXPECT_TRUE(row.confirmed) << row.userId;
    recorded.insert(row.userId);
  }
  EXPECT_EQ(static_cast<int>(recorded.size()), stored);
  EXPECT_EQ(static_cast<int>(run.rows.size()), stored);
  // The room reserved and not used is given back: the file ends with its last record.
  const std::string bytes = ReadFile(runs[0]);
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.back(), '\n');

  // Taken back from a copy of the journal where there is room for the undo's own.
  const std::string roomy = TempDir() + "/journal-full-undo";
  fs::create_directories(roomy);
  fs::copy_file(runs[0], roomy + "/" + fs::path(runs[0]).filename().string());
  const ProcessResult undo =
      Import({"-d", db, "-u", "SYSDBA", "--journal-dir", roomy, "--undo", run.id});
  EXPECT_EQ(undo.exitCode, 0) << Show(undo);
  EXPECT_EQ(Probe(db).Count("USERS"), 0);
}

}  // namespace
}  // namespace lomaxit::test
