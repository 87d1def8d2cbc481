// The built lomaxit-import, run as a process against real embedded databases; the database is
// checked afterwards with isql-fb.
#include "tests/cli/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QString>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "import/cp1251.h"
#include "job/journal.h"
#include "settings/settings.h"
#include "tests/support/first_journal_format.h"
#include "tests/support/require.h"
#include "tests/support/testdb.h"

namespace lomaxit::test {
namespace {

namespace fs = std::filesystem;

// Both messages are looked for word for word on standard error, so a new wording in the program
// has to be carried over here.
const std::string kProfileMessage = "Не настроен профиль конвертора данных!";
const std::string kConnectMessage = "Не могу подключиться к базе данных!";

// Windows-1251 bytes of a UTF-8 literal.
std::string W(const std::string& utf8) {
  // ADD_FAILURE records the failure but does not stop the test, so a literal with a character that
  // Windows-1251 lacks fails the test and the function still returns.
  std::string out, reason;
  if (!Utf8ToCp1251(utf8, &out, &reason)) ADD_FAILURE() << reason;
  return out;
}

// Lines joined with CR LF, each line ended.
std::string Lines(const std::vector<std::string>& lines) {
  // {"a", "b"} gives "a\r\nb\r\n". Expected files are built with this function too and compared
  // byte for byte, so the ending after the last line matters.
  std::string s;
  for (const std::string& l : lines) s += l + "\r\n";
  return s;
}

// Reads one integer, not only counts: several tests fetch a USER_ID with it. The select becomes a
// subquery over RDB$DATABASE, which has exactly one row, and the "N=" mark lets the pattern find
// the number among isql's padding. The select must therefore give one column and at most one row.
// A NULL makes the whole concatenation NULL, so nothing matches, the test fails and -1 comes back.
int64_t Count(const std::string& db, const std::string& select) {
  const std::string out =
      Isql(db, "SET HEADING OFF; SELECT 'N=' || (" + select + ") FROM RDB$DATABASE;");
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("N=(-?\\d+)"))) {
    ADD_FAILURE() << "no count in: " << out;
    return -1;
  }
  return std::stoll(m[1]);
}

// One value as text (UTF-8), "<null>" for NULL.
std::string Value(const std::string& db, const std::string& select) {
  // The brackets keep blanks visible: a name stored as one space comes back as " " and not as an
  // empty string. COALESCE is needed because a NULL would otherwise swallow the marks as well. The
  // pattern ends at the first closing bracket, so a value that contains one would be cut there. An
  // empty result is either an empty value or a failed match, and the recorded failure tells them
  // apart.
  const std::string out = Isql(db, "SET HEADING OFF; SELECT 'V=[' || COALESCE((" + select +
                                       "), '<null>') || ']' FROM RDB$DATABASE;");
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("V=\\[([^\\]]*)\\]"))) {
    ADD_FAILURE() << "no value in: " << out;
    return "";
  }
  return m[1];
}

// Counts line feeds, so a last line without one is not counted.
int CountLines(const std::string& text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// The columns of the small fixtures:
// 0 Id, 1 last name, 2 first name, 3 middle name, 4 department, 5 position, 6 birth date,
// 7 card, 8 access level.
const char* kProfile =
    "[Columns]\nId=0\nLastName=1\nFirstName=2\nMiddleName=3\nDepartment=4\nPosition=5\n"
    "BirthDay=6\nCard=7\nAcl=8\n";
// Plain ASCII, hence the same bytes in Windows-1251 and UTF-8 and no need for W. The profile finds
// columns by number, so these names carry no meaning; read as data, the line would be rejected, as
// "Id" is no integer.
const char* kHeader = "Id;Family;Name;Middle;Dept;Position;Born;Card;Level";

// Gives each test a folder of its own with the small profile in it. Tests write their input with
// Write, start the program through Run, which shuts out the settings and password of the
// surrounding environment, or through Import, which adds the profile, the database and the user
// first, and then look at the exit code, the output, the files and the database.
class LomaxitImport : public ::testing::Test {
 protected:
  void SetUp() override {
    // googletest makes a new fixture object for each test, so the number must be static to go on
    // counting. The pid separates test processes that run at the same time.
    static int n = 0;
    dir_ = TempDir() + "/cli-" + std::to_string(getpid()) + "-" + std::to_string(n++);
    fs::create_directories(dir_ + "/xdg");
    profile_ = Write("people.profile", kProfile);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // Returns the path so that the call can stand in an argument list. Writing a name again replaces
  // the content, which tests that run a changed file a second time depend on.
  std::string Write(const std::string& name, const std::string& bytes) const {
    WriteFile(Path(name), bytes);
    return Path(name);
  }

  // Runs lomaxit-import with `args`, its saved settings in a folder of this test alone.
  ProcessResult Run(const std::vector<std::string>& args, ProcessOptions options = {}) const {
    std::vector<std::string> argv = {LOMAXIT_IMPORT_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    // emplace leaves an entry that is already there alone, so whatever a test put into options.env
    // wins over these defaults. With operator[] the password tests would lose the LOMAXIT_PASSWORD
    // they set.
    options.env.emplace("XDG_CONFIG_HOME", dir_ + "/xdg");
    options.env.emplace("XDG_DATA_HOME", dir_ + "/xdg");
    // The fixture never creates this file, so defaults installed on the machine cannot change a
    // result.
    options.env.emplace("LOMAXIT_DEFAULTS_FILE", dir_ + "/no-defaults.ini");
    // std::nullopt removes the variable from the child's environment; a password exported in the
    // developer's shell would otherwise reach the program.
    options.env.emplace("LOMAXIT_PASSWORD", std::nullopt);
    return RunProcess(argv, options);
  }

  // Imports `file` into `db` with the fixture profile and the given extra options.
  ProcessResult Import(const std::string& db, const std::string& file,
                       std::vector<std::string> extra = {}, ProcessOptions options = {}) const {
    // `extra` comes after the common options and the input file stands last.
    std::vector<std::string> args = {"-p", profile_, "-d", db, "-u", "SYSDBA"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(file);
    return Run(args, std::move(options));
  }

  // No slash at the end; Path adds it.
  std::string dir_;
  std::string profile_;
};

// Streamed into the assertions so that a failure shows the whole run. "exit -1" means that no exit
// code was collected, as when a signal ended the child.
std::string Show(const ProcessResult& r) {
  return "exit " + std::to_string(r.exitCode) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

// --- usage, help, version ------------------------------------------------------------------

TEST_F(LomaxitImport, HelpAndVersionExitZero) {
  // No file, profile or database is given: both options have to work without them.
  ProcessResult r = Run({"--help"});
  EXPECT_EQ(r.exitCode, 0) << Show(r);
  EXPECT_NE(r.out.find("Usage: lomaxit-import [options] FILE"), std::string::npos);
  r = Run({"--version"});
  EXPECT_EQ(r.exitCode, 0) << Show(r);
  EXPECT_NE(r.out.find("lomaxit-import "), std::string::npos);
}

TEST_F(LomaxitImport, UsageErrorsExitTwo) {
  // `message` is only a piece of the expected text, enough to tell that the error is about the
  // right option.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "no input file given"},
      {{"a.txt", "b.txt"}, "one input file only"},
      {{"--bogus", "a.txt"}, "unknown option --bogus"},
      {{"--check", "--dry-run", "a.txt"}, "exclude each other"},
      {{"--max-errors", "x", "a.txt"}, "--max-errors"},
      {{"--password=Pw-On-Command-Line", "a.txt"}, "LOMAXIT_PASSWORD"},
      {{"--check", "--report-missing", "m.txt", "a.txt"}, "not with --check"},
      {{"--check", "--release-missing-cards", "a.txt"}, "not with --check"},
      {{"--max-missing", "3", "a.txt"}, "--max-missing goes only with --release-missing-cards"},
  };
  // Each case must fail with code 2 although most name an input file that does not exist: the
  // wrong usage has to be what is reported.
  for (const auto& c : cases) {
    const ProcessResult r = Run(c.args);
    EXPECT_EQ(r.exitCode, 2) << Show(r);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << Show(r);
    // Matters for the --password case, where an error that quotes the argument as typed would
    // print the password. The other cases pass this check trivially.
    EXPECT_EQ(r.err.find("Pw-On-Command-Line"), std::string::npos) << Show(r);
  }
}

// --- nothing imported: profile, input file, connection -------------------------------------

TEST_F(LomaxitImport, MissingOrEmptyProfileExitsTwo) {
  // The database and the input file are both good, so exit code 2 can come only from the profile.
  const std::string db = NewDatabase("cli");
  const std::string file = Write("people.txt", Lines({kHeader, W("1;Иванов;Иван;Иванович")}));

  ProcessResult r = Run({"-p", Path("missing.profile"), "-d", db, "-u", "SYSDBA", file});
  EXPECT_EQ(r.exitCode, 2) << Show(r);
  EXPECT_NE(r.err.find(kProfileMessage), std::string::npos) << Show(r);

  // The file exists and can be parsed, but maps no column. That counts as no profile, since no
  // field could be filled from a line.
  const std::string empty = Write("empty.profile", "[Options]\nUserIdOffset=5\nGroupId=2\n");
  r = Run({"-p", empty, "-d", db, "-u", "SYSDBA", file});
  EXPECT_EQ(r.exitCode, 2) << Show(r);
  EXPECT_NE(r.err.find(kProfileMessage), std::string::npos) << Show(r);

  // Neither given nor saved.
  r = Run({"-d", db, "-u", "SYSDBA", file});
  EXPECT_EQ(r.exitCode, 2) << Show(r);
  EXPECT_NE(r.err.find(kProfileMessage), std::string::npos) << Show(r);

  // None of the three runs may have written anybody before noticing the profile.
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM USERS"), 0);
}

TEST_F(LomaxitImport, MissingOrUnreadableInputFileExitsTwo) {
  const std::string db = NewDatabase("cli");
  ProcessResult r = Import(db, Path("missing.txt"));
  EXPECT_EQ(r.exitCode, 2) << Show(r);
  EXPECT_NE(r.err.find("missing.txt"), std::string::npos) << Show(r);

  // A folder passes a test for mere existence, so this case needs the program to notice that it
  // cannot be opened or read as a file.
  fs::create_directories(Path("folder.txt"));
  r = Import(db, Path("folder.txt"));
  EXPECT_EQ(r.exitCode, 2) << Show(r);
  EXPECT_NE(r.err.find("folder.txt"), std::string::npos) << Show(r);
}

TEST_F(LomaxitImport, FailedConnectionExitsTwoWithTheReason) {
  // The parent folder is missing too, so the database can neither be opened nor be created at this
  // path.
  const std::string db = Path("no-such-folder/vl.fdb");
  const std::string file = Write("people.txt", Lines({kHeader, W("1;Иванов;Иван;Иванович")}));
  const ProcessResult r = Import(db, file);
  EXPECT_EQ(r.exitCode, 2) << Show(r);
  const size_t at = r.err.find(kConnectMessage);
  ASSERT_NE(at, std::string::npos) << Show(r);
  // Firebird's reason follows the message.
  const std::string rest = r.err.substr(at + kConnectMessage.size());
  // Two checks are needed. The first wants at least one blank or line end between the message and
  // the reason, but npos is the largest size_t and would pass it as well; the second rules that
  // out by asking for a character that is neither.
  EXPECT_GT(rest.find_first_not_of(" \r\n"), 0u) << Show(r);
  EXPECT_NE(rest.find_first_not_of(" \r\n"), std::string::npos) << Show(r);
  // A failed connection must not leave a database file behind.
  EXPECT_FALSE(fs::exists(db));
}

// Switches an embedded database to read-only, as an administrator would.
void MakeReadOnly(const std::string& db) {
  const std::string command = "gfix -user SYSDBA -password x -mode read_only '" + db + "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The journals of the runs in `folder`: the rows they recorded, the calls they recorded as
// sent and the changes of an undo, all together.
size_t JournalWrites(const std::string& folder) {
  size_t writes = 0;
  for (const std::string& path : job::ListRunFiles(folder)) {
    job::JournalRun run;
    EXPECT_TRUE(job::ReadJournal(path, &run).ok()) << path;
    writes += run.rows.size() + run.uncertainLines.size() + run.actions.size();
  }
  return writes;
}

// A read-only database is told once, at the connect, and nothing starts: no line fails one by
// one, none goes to the rejects file, and the journal records no write. The dry run too: its
// writes, rolled back, are refused just the same. So is taking a run back.
TEST_F(LomaxitImport, AReadOnlyDatabaseIsRefusedAtTheConnect) {
  const std::string file =
      Write("people.txt", Lines({kHeader, W("1;Иванов;Иван;Иванович;Склад;;;100,1;"),
                                 W("2;Петрова;Анна;;Склад;;;100,2;")}));
  const std::string folder = dir_ + "/xdg/lomaxit";
  for (const std::vector<std::string>& mode :
       std::vector<std::vector<std::string>>{{}, {"--commit-every", "2"}, {"--dry-run"}}) {
    SCOPED_TRACE(mode.empty() ? "per line" : mode.front());
    const std::string db = NewDatabase("read-only");
    MakeReadOnly(db);
    std::vector<std::string> args = mode;
    args.insert(args.end(), {"--skip-first-line", "--rejects", Path("rejects.txt")});
    const ProcessResult r = Import(db, file, args);
    EXPECT_EQ(r.exitCode, 2) << Show(r);
    const size_t at = r.err.find(kConnectMessage);
    ASSERT_NE(at, std::string::npos) << Show(r);
    EXPECT_NE(r.err.find("read-only", at), std::string::npos) << Show(r);
    EXPECT_EQ(r.out.find("failed"), std::string::npos) << Show(r);
    EXPECT_EQ(CountLines(fs::exists(Path("rejects.txt")) ? ReadFile(Path("rejects.txt")) : ""), 0);
    EXPECT_EQ(JournalWrites(folder), 0u);
  }

  // A run into a database that is then made read-only: its undo is refused before any change.
  const std::string db = NewDatabase("read-only-undo");
  ProcessResult r = Import(db, file, {"--skip-first-line"});
  ASSERT_EQ(r.exitCode, 0) << Show(r);
  const size_t recorded = JournalWrites(folder);
  MakeReadOnly(db);
  r = Run({"-d", db, "-u", "SYSDBA", "--undo", "last"});
  EXPECT_EQ(r.exitCode, 2) << Show(r);
  EXPECT_NE(r.err.find("read-only"), std::string::npos) << Show(r);
  EXPECT_EQ(r.out.find("conflict"), std::string::npos) << Show(r);
  EXPECT_EQ(JournalWrites(folder), recorded);
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM USERS"), 2);
}

// --- a run ---------------------------------------------------------------------------------

// Input from a pipe is read once, from its first byte: the look at the file's start that
// guesses its encoding takes nothing away from the lines.
TEST_F(LomaxitImport, InputFromAPipeLosesNothing) {
  const std::string file = Path("many.txt");
  // A Linux pipe holds 64 KiB by default, so a file of this size reaches the program in several
  // pieces and cannot be taken in with one read.
  const std::string gen =
      std::string(LOMAXIT_GEN_PEOPLE) + " --clean 2000 5 > '" + file + "'";  // ~250 KiB
  // std::system gives the wait status, which is 0 only when the shell ran and the generator exited
  // with 0.
  ASSERT_EQ(std::system(gen.c_str()), 0);
  const std::string db = NewDatabase("pipe");
  const std::string profile = std::string(LOMAXIT_DEMO_DIR) + "/people.profile";
  // The check comes first, then the import into the same database. Both must count all 2000
  // records, so bytes lost at the start would show in either mode.
  for (const bool check : {true, false}) {
    SCOPED_TRACE(check ? "--check" : "import");
    // The exit code of a pipeline is that of its last command, here the importer and not cat. The
    // paths stand in single quotes, so they must not contain one themselves.
    const std::string command = "cat '" + file + "' | '" + LOMAXIT_IMPORT_BIN + "' -p '" + profile +
                                "' -d '" + db + "' -u SYSDBA --skip-first-line " +
                                (check ? "--check " : "--commit-every 100 ") + "/dev/stdin";
    // The program started here is the shell, so Run cannot be used and its isolation is repeated
    // by hand. The shell passes these variables on to the importer.
    ProcessOptions o;
    o.env["XDG_CONFIG_HOME"] = dir_ + "/xdg";
    o.env["XDG_DATA_HOME"] = dir_ + "/xdg";
    o.env["LOMAXIT_DEFAULTS_FILE"] = dir_ + "/no-defaults.ini";
    const ProcessResult r = RunProcess({"/bin/sh", "-c", command}, o);
    EXPECT_EQ(r.exitCode, 0) << Show(r);
    EXPECT_NE(r.err.find("records: 2000, errors: 0"), std::string::npos) << Show(r);
  }
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM USERS"), 2000);
}

// A file that fails mid-read is no file that ended: the run stops with the reason and its own
// exit code, and the summary says so (here the process's memory, unreadable at its start).
// A read error at the first byte: nothing was imported (a read error after lines were kept
// exits 3, see ImporterTest.AReadErrorStopsPartwayAfterTheLinesBeforeIt).
TEST_F(LomaxitImport, AReadErrorStopsTheRunWithItsReason) {
  // /proc/self names whichever process opens it, so the importer gets its own memory. Opening
  // succeeds, but the first read is at address 0, where nothing is mapped, and fails. That gives a
  // real read error without a faulty disk.
  const std::string db = NewDatabase("read-error");
  const std::string json = Path("summary.json");
  const ProcessResult r =
      Import(db, "/proc/self/mem",
             {"--no-skip-first-line", "--release-missing-cards", "--summary-json", json});
  // Code 2 stands for a run that imported nothing.
  EXPECT_EQ(r.exitCode, 2) << Show(r);
  EXPECT_NE(r.err.find("the run stopped: reading the input failed: "), std::string::npos)
      << Show(r);
  const std::string summary = ReadFile(json);
  EXPECT_NE(summary.find("\"exit_code\": 2"), std::string::npos) << summary;
  // After a broken read, people on the unread lines would look as if they had left. The release of
  // their cards must be skipped, and the summary has to name the read error as the reason.
  EXPECT_NE(summary.find("\"release_skipped\": \"read_error\""), std::string::npos) << summary;
}

// An empty export is no successful import, whatever form it takes.
TEST_F(LomaxitImport, AnInputWithNoLineToImportSaysSoAndExitsOne) {
  const std::string db = NewDatabase("empty");
  // `extra` holds the skip option, which decides whether the bytes contain a line to import: the
  // header alone is empty input only when the first line is skipped.
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> extra;
  };
  const Case cases[] = {
      {"zero bytes", "", {"--no-skip-first-line"}},
      {"empty lines only", "\r\n\r\n\r\n", {"--no-skip-first-line"}},
      {"a header alone", std::string(kHeader) + "\r\n", {"--skip-first-line"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = Write("empty.txt", c.bytes);
    // The import and the check must agree, so that a check beforehand already reveals an empty
    // export.
    for (const bool check : {false, true}) {
      std::vector<std::string> extra = c.extra;
      if (check) extra.push_back("--check");
      const ProcessResult r = Import(db, file, extra);
      // Code 1 and not 0, so that a nightly job notices an export that came out empty.
      EXPECT_EQ(r.exitCode, 1) << Show(r);
      EXPECT_NE(r.err.find("holds no line to import"), std::string::npos) << Show(r);
    }
  }
}

// Control characters of the file reach neither the terminal nor the log as they are; the
// rejects file keeps the line's own bytes.
TEST_F(LomaxitImport, ControlCharactersOfTheFileAreShownEscaped) {
  const std::string db = NewDatabase("escape");
  // Two routes for a control character to get out. The first line is valid and its department name
  // appears in the dry run's plan; the second has an identifier that is no integer, so the error
  // message quotes it. The text is ASCII and needs no W.
  const std::string file =
      Write("people.txt", Lines({"1;Ivanov;;;Dep\x1b[31mRED;;;;", "x\x1b[2J;Petrov;;;;;;;"}));
  const std::string rejects = Path("bad.txt");
  const ProcessResult r =
      Import(db, file, {"--no-skip-first-line", "--dry-run", "--rejects", rejects});
  EXPECT_EQ(r.exitCode, 1) << Show(r);
  const std::string log = ReadFile(rejects + ".log");
  // The doubled backslash makes the expected text the four characters \x1b, the visible form of
  // the byte 0x1B.
  EXPECT_NE(r.out.find("department \"Dep\\x1b[31mRED\" created"), std::string::npos) << Show(r);
  EXPECT_NE(log.find("\\x1b[2J"), std::string::npos) << log;
  // Standard output, standard error and the log are each searched for the raw byte, so one message
  // that forgets to escape is enough to fail.
  for (const std::string& shown : {r.out, r.err, log})
    EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
  // Escaping here would change the data: the rejects file is meant to be mended and imported
  // again.
  EXPECT_NE(ReadFile(rejects).find("x\x1b[2J;Petrov"), std::string::npos);
}

// A value of the profile that could not be used is shown before a run is made for real.
TEST_F(LomaxitImport, CheckListsProfileValuesThatCouldNotBeUsed) {
  // 9999999999999 is far above 2147483647, the largest 32-bit integer. The value is replaced by 0,
  // which would shift the identifiers of a real import unnoticed if the check did not mention it.
  const std::string profile =
      Write("odd.profile", "[Columns]\nId=0\nLastName=1\n[Options]\nUserIdOffset=9999999999999\n");
  const std::string file = Write("people.txt", Lines({"1;Ivanov"}));
  // No -d and no user: a check has to manage without a database. The exit code stays 0, as a
  // warning is not an error.
  const ProcessResult r = Run({"-p", profile, "--check", "--no-skip-first-line", file});
  EXPECT_EQ(r.exitCode, 0) << Show(r);
  EXPECT_NE(r.err.find("warning: profile " + profile +
                       ": UserIdOffset=9999999999999: not a number that fits; 0 taken"),
            std::string::npos)
      << Show(r);
}

// The report files are this run's own: created anew for their owner only and renamed into
// place (a symbolic link at the path is replaced, never written through); a run that cannot
// start leaves last night's rejects as they were, and its summary says why.
TEST_F(LomaxitImport, ReportFilesAreReplacedWholeAndNeverWrittenThroughALink) {
  const std::string db = NewDatabase("reports");
  // One rejected and one valid line, so that the second run has something to put into the rejects
  // file and ends with code 1.
  const std::string file = Write("people.txt", Lines({kHeader, "x;Bad", W("1;Иванов;;;;;;;")}));
  const std::string rejects = Path("bad.txt"), json = Path("summary.json");
  const std::string target = Write("target.json", "someone else's file\n");
  // Puts the reports into the state a run finds: old rejects readable by others, and a symbolic
  // link where the summary goes. It is called before each run because a run replaces the link.
  // fs::remove takes away the link itself and leaves its target; create_symlink would fail if the
  // path still existed.
  auto lastNight = [&] {
    for (const std::string& p : {rejects, rejects + ".log"}) {
      WriteFile(p, "last night\n");
      chmod(p.c_str(), 0644);
    }
    fs::remove(json);
    fs::create_symlink(target, json);
  };
  // lstat is needed here: stat would follow a link and describe the target, so a link left in
  // place would pass for a regular file.
  auto ownerOnly = [&](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << p;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  };

  lastNight();
  // The profile does not exist, so the run cannot start. Only the summary may be written.
  ProcessResult r = Run({"-p", Path("no.profile"), "-d", db, "-u", "SYSDBA", "--rejects", rejects,
                         "--summary-json", json, file});
  EXPECT_EQ(r.exitCode, 2) << Show(r);
  ownerOnly(json);
  const std::string summary = ReadFile(json);
  EXPECT_NE(summary.find("\"exit_code\": 2"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"error\": \""), std::string::npos) << summary;
  // Opening the rejects for writing before the profile was checked would have emptied both files.
  EXPECT_EQ(ReadFile(rejects), "last night\n");
  EXPECT_EQ(ReadFile(rejects + ".log"), "last night\n");
  EXPECT_EQ(ReadFile(target), "someone else's file\n");

  lastNight();
  r = Import(db, file, {"--skip-first-line", "--rejects", rejects, "--summary-json", json});
  EXPECT_EQ(r.exitCode, 1) << Show(r);
  // The old files had mode 0644. Finding 0600 shows that they were created anew, since writing
  // into an existing file keeps its mode.
  for (const std::string& p : {json, rejects, rejects + ".log"}) ownerOnly(p);
  EXPECT_NE(ReadFile(rejects).find("x;Bad"), std::string::npos);
  EXPECT_NE(ReadFile(json).find("\"exit_code\": 1"), std::string::npos);
  EXPECT_EQ(ReadFile(target), "someone else's file\n");
  // No temporary file is left beside them.
  for (const auto& entry : fs::directory_iterator(dir_))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
}

TEST_F(LomaxitImport, ImportsEveryLineAndExitsZero) {
  const std::string db = NewDatabase("cli");
  // Card "12,345" is stored as 12 * 65536 + 345 = 786777, while "786778" without a comma stands
  // for itself. The neighbouring numbers make a mix-up of the two forms visible.
  const std::string file =
      Write("people.txt",
            Lines({kHeader, W("1;Иванов;Иван;Иванович;Склад;кладовщик;03.04.1980;12,345;Склад"),
                   W("2;Петрова;Анна;Сергеевна;Склад;бухгалтер;;786778;Офис"),
                   W("3;Сидоров;;;Охрана;охранник;;;")}));
  const ProcessResult r = Import(db, file, {"--skip-first-line"});
  EXPECT_EQ(r.exitCode, 0) << Show(r);
  EXPECT_NE(r.err.find("records: 3, errors: 0, elapsed: "), std::string::npos) << Show(r);
  EXPECT_NE(r.err.find("inserted 3 people"), std::string::npos) << Show(r);
  // A real run keeps standard output empty; its summary goes to standard error.
  EXPECT_EQ(r.out, "");

  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM USERS"), 3);
  // Two people share one department, which must be created once: three lines, two rows.
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM DEPARTMENTS"), 2);
  // With dots the date is day-first: 03.04.1980 becomes 3 April, 1980-04-03.
  EXPECT_EQ(Value(db,
                  "SELECT FAMILY || '|' || NAME || '|' || FNAME || '|' || BIRTHDAY FROM USERS "
                  "WHERE USER_ID = 1"),
            "Иванов|Иван|Иванович|1980-04-03");
  // Count is used to read the holder of the card, not a number of rows.
  EXPECT_EQ(Count(db, "SELECT USER_ID FROM CARDS WHERE CARD_NUM = 786777"), 1);
  EXPECT_EQ(Count(db, "SELECT USER_ID FROM CARDS WHERE CARD_NUM = 786778"), 2);
  EXPECT_EQ(Value(db,
                  "SELECT a.ACL_NAME FROM USERS u JOIN ACC_LEVELS a ON a.ACC_LVL = u.ACC_LVL "
                  "WHERE u.USER_ID = 2"),
            "Офис");
  // A missing first name is stored as a single space, neither NULL nor an empty string.
  EXPECT_EQ(Value(db, "SELECT NAME FROM USERS WHERE USER_ID = 3"), " ");
}

// The fixture with bad lines: line numbers count from 1 with the header.
std::vector<std::string> MixedLines() {
  // The numbers in several tests come from this list. Of six data lines, those of people 1 and 6
  // are good; three are rejected by the importer and one is refused by the server. That makes 6
  // records, 3 rejected, 1 failed, 4 errors, 2 inserted, 2 departments and 2 cards. A line added
  // or changed here changes those tests too.
  return {kHeader,
          W("1;Иванов;Иван;Иванович;Склад;кладовщик;;100,1;"),
          W("7x;Петров;Пётр;;Склад;;;100,2;"),        // line 3: not an integer
          W("3;;;;Склад;;;100,3;"),                   // line 4: no name
          W("4;Кузнецов;;;Склад;;;12 345;"),          // line 5: unreadable card
          W("5;Смирнов;;;Склад;;31.02.1985;100,5;"),  // line 6: the server refuses the date
          W("6;Попов;Олег;;Охрана;;;100,6;")};
}

TEST_F(LomaxitImport, RejectsReportAndFeedingItBack) {
  const std::string db = NewDatabase("cli");
  const std::vector<std::string> lines = MixedLines();
  const std::string file = Write("people.txt", Lines(lines));
  const std::string rejects = Path("bad.txt");
  ProcessResult r = Import(db, file, {"--skip-first-line", "--rejects", rejects});
  EXPECT_EQ(r.exitCode, 1) << Show(r);
  EXPECT_NE(r.err.find("records: 6, errors: 4, elapsed: "), std::string::npos) << Show(r);
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM USERS"), 2);

  // The file's own bytes, the skipped first line on top, CR LF after each.
  EXPECT_EQ(ReadFile(rejects), Lines({lines[0], lines[2], lines[3], lines[4], lines[5]}));
  const std::string log = ReadFile(rejects + ".log");
  EXPECT_EQ(CountLines(log), 4) << log;
  EXPECT_NE(log.find("line 3: '7x' is not a valid integer value\n"), std::string::npos) << log;
  EXPECT_NE(log.find("line 4: Wrong FIO!\n"), std::string::npos) << log;
  EXPECT_NE(log.find("line 5: Wrong card num!\n"), std::string::npos) << log;
  // The wording for this line is the server's, so only the refused date is required in it.
  EXPECT_TRUE(std::regex_search(log, std::regex("line 6: [^\n]*31\\.02\\.1985[^\n]*\n"))) << log;

  // Mended, the same options import every line of it.
  std::string mended = ReadFile(rejects);
  // Searched in Windows-1251 bytes, which works because each `from` is ASCII. The new texts keep
  // the number of semicolons, so no column moves: "3;;;;" and "3;Соколов;;;" both have four.
  for (const auto& [from, to] :
       std::vector<std::pair<std::string, std::string>>{{"7x;", "2;"},
                                                        {"3;;;;", W("3;Соколов;;;")},
                                                        {"12 345", "100,4"},
                                                        {"31.02.1985", "28.02.1985"}}) {
    const size_t at = mended.find(from);
    // ASSERT and not EXPECT, because replace throws std::out_of_range for npos.
    ASSERT_NE(at, std::string::npos) << from;
    mended.replace(at, from.size(), to);
  }
  WriteFile(rejects, mended);
  const std::string rejects2 = Path("bad2.txt");
  // The skipped header was copied to the top of the rejects, so the same option fits again.
  // Without that copy, the first mended person would be skipped.
  r = Import(db, rejects, {"--skip-first-line", "--rejects", rejects2});
  EXPECT_EQ(r.exitCode, 0) << Show(r);
  // Two from the first run and four mended lines. "7x" became 2, an identifier not yet taken, so
  // each line adds a person.
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM USERS"), 6);
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM CARDS"), 6);
  EXPECT_EQ(Value(db, "SELECT FAMILY FROM USERS WHERE USER_ID = 3"), "Соколов");
  // Nothing was rejected: the report files are there, and empty.
  EXPECT_EQ(ReadFile(rejects2), "");
  EXPECT_EQ(ReadFile(rejects2 + ".log"), "");
}

TEST_F(LomaxitImport, RejectsWithoutSkippedFirstLine) {
  const std::string db = NewDatabase("cli");
  const std::string file =
      Write("people.txt", Lines({W("1;Иванов;;;;;;;"), W("2;;;;;;;;"), W("3;Сидоров;;;;;;;")}));
  const std::string rejects = Path("bad.txt");
  const ProcessResult r = Import(db, file, {"--no-skip-first-line", "--rejects", rejects});
  EXPECT_EQ(r.exitCode, 1) << Show(r);
  // Only the rejected line. With nothing skipped, no first line may be copied to the top, or
  // person 1 would be imported twice when the file is fed back.
  EXPECT_EQ(ReadFile(rejects), Lines({W("2;;;;;;;;")}));
  EXPECT_EQ(ReadFile(rejects + ".log"), "line 2: Wrong FIO!\n");
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM USERS"), 2);
}

TEST_F(LomaxitImport, SummaryJson) {
  const std::string db = NewDatabase("cli");
  const std::string file = Write("people.txt", Lines(MixedLines()));
  const std::string json = Path("summary.json");
  const ProcessResult r = Import(db, file, {"--skip-first-line", "--summary-json", json});
  EXPECT_EQ(r.exitCode, 1) << Show(r);
  const std::string s = ReadFile(json);
  // The comma after a number pins its end: "6," does not match 60. Rejected and failed are counted
  // apart and add up to errors, 3 + 1 = 4.
  for (const char* expected :
       {"\"records\": 6,", "\"errors\": 4,", "\"inserted\": 2,", "\"updated\": 0,",
        "\"rejected\": 3,", "\"failed\": 1,", "\"departments_created\": 2,",
        "\"cards_assigned\": 2,", "\"cards_moved\": 0,", "\"interrupted\": false,",
        "\"elapsed_seconds\": ", "\"exit_code\": 1"})
    EXPECT_NE(s.find(expected), std::string::npos) << expected << "\n" << s;
  // The path is compared as it is, so it must contain no character that JSON escapes.
  EXPECT_NE(s.find("\"file\": \"" + file + "\""), std::string::npos) << s;
  // The summary in words says the same.
  EXPECT_NE(r.err.find("inserted 2 people, updated 0, rejected 3 lines, 1 line failed"),
            std::string::npos)
      << Show(r);
}

TEST_F(LomaxitImport, MaxErrorsStopsTheRunAndKeepsTheLinesBefore) {
  const std::string db = NewDatabase("cli");
  const std::string file = Write("people.txt", Lines(MixedLines()));
  const std::string json = Path("summary.json");
  const ProcessResult r =
      Import(db, file, {"--skip-first-line", "--max-errors", "2", "--summary-json", json});
  EXPECT_EQ(r.exitCode, 1) << Show(r);
  // The lines read are 2 (good), 3 and 4 (both rejected). The run stops right at the second error,
  // so three records are counted and the remaining three lines are not looked at.
  EXPECT_NE(r.err.find("records: 3, errors: 2"), std::string::npos) << Show(r);
  EXPECT_NE(r.err.find("stopped after 2 rejected or failed lines"), std::string::npos) << Show(r);
  EXPECT_NE(ReadFile(json).find("\"stopped_at_max_errors\": true"), std::string::npos);
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM USERS"), 1);  // line 2 stays
}

TEST_F(LomaxitImport, CommitEveryGivesTheSameStateAsCommittingEachLine) {
  // The same mixed file per line and in batches of 2 and 4: a failing line (the refused date,
  // in the middle of a batch) is undone alone, the lines around it land, the last short batch
  // is committed at the end, and with --max-errors the batch in progress is committed too.
  const std::string file = Write("people.txt", Lines(MixedLines()));
  // One text for all people, each as USER_ID:DEPT_ID. COALESCE is needed because a NULL department
  // would make the whole element NULL, and LIST leaves NULLs out, so that person would vanish from
  // the comparison. The ordered subquery keeps the order the same for each database.
  const char* state =
      "SELECT LIST(USER_ID || ':' || COALESCE(DEPT_ID, 0), ',') FROM (SELECT USER_ID, "
      "DEPT_ID FROM USERS ORDER BY USER_ID)";
  const std::string perLine = NewDatabase("cli");
  // The reference for the batches. ASSERT, as comparing with a reference that went wrong proves
  // nothing.
  ASSERT_EQ(Import(perLine, file, {"--skip-first-line"}).exitCode, 1);
  for (const char* n : {"2", "4"}) {
    SCOPED_TRACE(n);
    const std::string db = NewDatabase("cli");
    const ProcessResult r = Import(db, file, {"--skip-first-line", "--commit-every", n});
    EXPECT_EQ(r.exitCode, 1) << Show(r);
    EXPECT_NE(r.err.find("records: 6, errors: 4"), std::string::npos) << Show(r);
    EXPECT_EQ(Value(db, state), Value(perLine, state));
    EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM CARDS"),
              Count(perLine, "SELECT COUNT(*) FROM CARDS"));
  }
  const std::string db = NewDatabase("cli");
  // A batch of 1000 never fills up with this file, so person 1 can be in the database only if the
  // batch in progress is committed when the error limit stops the run.
  const ProcessResult r =
      Import(db, file, {"--skip-first-line", "--commit-every", "1000", "--max-errors", "2"});
  EXPECT_EQ(r.exitCode, 1) << Show(r);
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM USERS"), 1);  // line 2, committed at the stop
}

// --- people who left -----------------------------------------------------------------------

// Group 1 holds 1 and 4 (in the file), 2 and 3 (not); 50 of group 2 is in no file either.
// Card 786777 (12,345) and 100 (0,100) are of STATUS 1, card 5 of STATUS 2.
TEST_F(LomaxitImport, MissingPeopleAreReportedAndTheirCardsReleasedBehindTheGuards) {
  const std::string db = NewDatabase("cli");
  // GROUP is a reserved word and has to be quoted. The blank names are single spaces, the form in
  // which the importer stores an empty name. Person 2 has a card of each status, so the release
  // must choose by card and not by person.
  Isql(db,
       "INSERT INTO USERS (USER_ID, FAMILY, NAME, FNAME, \"GROUP\") VALUES "
       "(1, 'Иванов', ' ', ' ', 1);\n"
       "INSERT INTO USERS (USER_ID, FAMILY, NAME, FNAME, \"GROUP\") VALUES "
       "(2, 'Петров', 'Пётр', ' ', 1);\n"
       "INSERT INTO USERS (USER_ID, FAMILY, NAME, FNAME, \"GROUP\") VALUES "
       "(3, 'Сидоров', ' ', ' ', 1);\n"
       "INSERT INTO USERS (USER_ID, FAMILY, NAME, FNAME, \"GROUP\") VALUES "
       "(4, 'Смирнов', ' ', ' ', 1);\n"
       "INSERT INTO USERS (USER_ID, FAMILY, NAME, FNAME, \"GROUP\") VALUES "
       "(50, 'Другой', ' ', ' ', 2);\n"
       "INSERT INTO CARDS (CARD_NUM, USER_ID, STATUS) VALUES (786777, 2, 1);\n"
       "INSERT INTO CARDS (CARD_NUM, USER_ID, STATUS) VALUES (5, 2, 2);\n"
       "INSERT INTO CARDS (CARD_NUM, USER_ID, STATUS) VALUES (100, 3, 1);\n"
       "INSERT INTO CARDS (CARD_NUM, USER_ID, STATUS) VALUES (7, 50, 1);\nCOMMIT;\n");
  // People 1 and 4 are matched, which leaves 2 missing of the 4 in group 1.
  const std::string file =
      Write("people.txt", Lines({kHeader, W("1;Иванов;;;;;;;"), W("4;Смирнов;;;;;;;")}));
  const std::string report = Path("missing.txt"), json = Path("summary.json");
  // A sorted list in one string, so that one comparison shows both which cards went and which
  // stayed.
  const char* cards = "SELECT LIST(CARD_NUM, ',') FROM (SELECT CARD_NUM FROM CARDS ORDER BY 1)";
  const std::vector<std::string> options = {
      "--skip-first-line",      "--report-missing", report, "--summary-json", json,
      "--release-missing-cards"};
  // Puts the common options before the additional ones and leaves `options` as it is for the next
  // run.
  auto with = [&](std::vector<std::string> more) {
    more.insert(more.begin(), options.begin(), options.end());
    return more;
  };
  // The report is Windows-1251 with CR LF, like the input. Cards appear in the two-part form,
  // 786777 as 12,345, and a blank name keeps its space. Card 5 of person 2 is not listed, as its
  // status is 2.
  const std::string expected = "USER_ID;FAMILY;NAME;FNAME;CARDS\r\n" +
                               W("2;Петров;Пётр; ;12,345\r\n3;Сидоров; ; ;0,100\r\n");

  // The dry run shows the release per person and changes nothing.
  ProcessResult r = Import(db, file, with({"--dry-run", "--max-missing", "2"}));
  EXPECT_EQ(r.exitCode, 0) << Show(r);
  EXPECT_NE(r.out.find("missing: USER_ID 2 Петров Пётр; card 786777 (12,345) released\n"
                       "missing: USER_ID 3 Сидоров; card 100 (0,100) released\n"),
            std::string::npos)
      << Show(r);
  // The report file is written in a dry run as well; only the database must stay as it was.
  EXPECT_EQ(ReadFile(report), expected);
  EXPECT_EQ(Value(db, cards), "5,7,100,786777");

  // Two missing of four: more than the default limit (5%, at least 1); the cards stay.
  r = Import(db, file, options);
  // 5% of four people is 0.2, so the minimum of 1 applies, and two missing are above it. The code
  // is 1 although each line was imported, so that the withheld release does not go unnoticed.
  EXPECT_EQ(r.exitCode, 1) << Show(r);
  EXPECT_NE(r.err.find("the cards of the missing people were not released (too_many_missing): 2 "
                       "people are missing, more than 1"),
            std::string::npos)
      << Show(r);
  // The texts span line breaks and thus pin the order and the indentation of these fields, too.
  std::string s = ReadFile(json);
  EXPECT_NE(s.find("\"missing\": 2,\n  \"cards_released\": 0,\n  \"release_skipped\": "
                   "\"too_many_missing\","),
            std::string::npos)
      << s;
  EXPECT_EQ(Value(db, cards), "5,7,100,786777");

  // Within the limit: the STATUS 1 cards of 2 and 3 go; card 5 and the other group's stay.
  r = Import(db, file, with({"--max-missing", "2"}));
  EXPECT_EQ(r.exitCode, 0) << Show(r);
  EXPECT_NE(
      r.err.find("missing: 2 people of 4 in group 1 matched by no line (listed in " + report + ")"),
      std::string::npos)
      << Show(r);
  EXPECT_NE(r.err.find("released 2 cards of 2 missing people"), std::string::npos) << Show(r);
  EXPECT_EQ(Value(db, cards), "5,7");
  // Only cards are released. The missing people's rows remain, five in all.
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM USERS"), 5);
  // Reads a column, not a count: person 50 must still be in group 2.
  EXPECT_EQ(Count(db, "SELECT \"GROUP\" FROM USERS WHERE USER_ID = 50"), 2);
  s = ReadFile(json);
  EXPECT_NE(s.find("\"missing\": 2,\n  \"cards_released\": 2,\n  \"release_skipped\": null,"),
            std::string::npos)
      << s;
  // The report lists the cards the release took.
  EXPECT_EQ(ReadFile(report), expected);
  // The report holds names and card numbers, so nobody but its owner may read it.
  struct stat st {};
  ASSERT_EQ(stat(report.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// --- check and dry run ---------------------------------------------------------------------

std::vector<std::string> DatedLines() {
  // The separator decides how a date is read: with dots it is day-first, with slashes or hyphens
  // month-first. The day and the month are both at most 12 in the first two dates, so either
  // reading would give a real date.
  return {kHeader, W("1;Иванов;;;;;03.04.1980;;"),
          W("2;Петров;;;;;03/04/1980;;"),    // month-first: 4 March
          W("3;;;;;;;;"),                    // no name
          W("4;Сидоров;;;;;15-03-1980;;")};  // month-first: no month 15
}

TEST_F(LomaxitImport, CheckTouchesNoDatabase) {
  const std::string file = Write("people.txt", Lines(DatedLines()));
  const std::string absent = Path("absent/vl.fdb");
  const std::string none = Path("vl.fdb");
  // A file in a missing folder, a file missing from an existing folder, and a server address. An
  // attempt to connect to one of them would give exit code 2 and the connection message, so code 1
  // with the message absent shows that none was made.
  for (const std::string& db : {absent, none, std::string("127.0.0.1/1:/nowhere.fdb")}) {
    const ProcessResult r = Import(db, file, {"--skip-first-line", "--check"});
    EXPECT_EQ(r.exitCode, 1) << Show(r);
    EXPECT_EQ(r.err.find(kConnectMessage), std::string::npos) << Show(r);
    EXPECT_NE(r.out.find("line 4: rejected: Wrong FIO!\n"), std::string::npos) << Show(r);
    EXPECT_NE(r.out.find("line 3: warning: BirthDay (column 6): \"03/04/1980\" is read "
                         "month-first as 4 March 1980; day-first it would be 3 April 1980\n"),
              std::string::npos)
        << Show(r);
    EXPECT_NE(r.out.find("line 5: warning: BirthDay (column 6): \"15-03-1980\""), std::string::npos)
        << Show(r);
    EXPECT_EQ(r.out.find("line 2:"), std::string::npos) << Show(r);
    EXPECT_NE(r.err.find("check only, no database: 3 lines valid, 1 rejected"), std::string::npos)
        << Show(r);
  }
  EXPECT_FALSE(fs::exists(absent));
  EXPECT_FALSE(fs::exists(none));

  // A database that exists stays as it was.
  const std::string db = NewDatabase("cli");
  const ProcessResult r = Import(db, file, {"--skip-first-line", "--check"});
  EXPECT_EQ(r.exitCode, 1) << Show(r);
  // The database could have been reached this time, and its valid lines must still not be written.
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM USERS"), 0);

  // Every line valid: exit 0.
  const std::string good = Write("good.txt", Lines({kHeader, W("1;Иванов;;;;;;;")}));
  // The path of a missing database again, so success depends on the lines alone.
  EXPECT_EQ(Import(absent, good, {"--skip-first-line", "--check"}).exitCode, 0);
}

// Warnings change nothing that is written; each is told per line and counted by kind.
TEST_F(LomaxitImport, WarningsArePerLineAndCountedByKind) {
  const std::string db = NewDatabase("cli");
  const std::string longPosition(130, 'x');
  const std::string file =
      Write("people.txt", Lines({kHeader, W("1;Иванов;;;;;05/04/1979;70000,1;Полный доступ"),
                                 W("2;Петров;;;;" + longPosition + ";;;Нет такого")}));
  const std::string rejects = Path("bad.txt"), summary = Path("summary.json");
  ProcessResult r =
      Import(db, file, {"--skip-first-line", "--rejects", rejects, "--summary-json", summary});
  EXPECT_EQ(r.exitCode, 0) << Show(r);
  const std::string expected[] = {
      "line 2: warning: BirthDay (column 6): \"05/04/1979\" is read month-first",
      "line 2: warning: card number \"70000,1\" has a part above 65535",
      "line 3: warning: access level \"Нет такого\" is not in ACC_LEVELS: ACC_LVL is left empty",
      "line 3: warning: POSITION (column 5) is 130 bytes: only the first 128 are stored",
  };
  const std::string log = ReadFile(rejects + ".log");
  for (const std::string& w : expected) {
    EXPECT_NE(r.err.find(w), std::string::npos) << w << "\n" << Show(r);
    EXPECT_NE(log.find(w), std::string::npos) << w << "\n" << log;
  }
  const std::string json = ReadFile(summary);
  EXPECT_NE(
      json.find("\"warnings\": {\n    \"month_first_date\": 1,\n    \"unknown_access_level\": "
                "1,\n    \"card_number_wraps\": 1,\n    \"field_cut\": 1,\n    "
                "\"lookup_left_out\": 0\n  }"),
      std::string::npos)
      << json;
  EXPECT_EQ(Value(db, "SELECT ACC_LVL FROM USERS WHERE USER_ID = 2"), "<null>");
  EXPECT_EQ(Count(db, "SELECT CHAR_LENGTH(\"POSITION\") FROM USERS WHERE USER_ID = 2"), 128);

  // --quiet keeps standard error for the summary's failures only; the log still has them.
  r = Import(db, file, {"--skip-first-line", "--quiet", "--rejects", rejects});
  EXPECT_EQ(r.err.find("warning"), std::string::npos) << Show(r);
  EXPECT_NE(ReadFile(rejects + ".log").find(expected[2]), std::string::npos);
}

// A second run of the same file with --skip-unchanged runs no statement for anybody: a trigger
// counting the writes to USERS and CARDS proves it.
TEST_F(LomaxitImport, SkipUnchangedWritesNothingOnASecondRun) {
  const std::string db = NewDatabase("cli");
  // The triggers fire for each row that is written, even when an UPDATE sets the old values again,
  // which a comparison of the data could not reveal. SET TERM changes isql's statement end to ^,
  // because the trigger bodies contain semicolons themselves.
  Isql(db,
       "CREATE TABLE WRITES (N INTEGER);\nINSERT INTO WRITES VALUES (0);\nCOMMIT;\n"
       "SET TERM ^ ;\n"
       "CREATE TRIGGER USERS_WRITES FOR USERS AFTER INSERT OR UPDATE OR DELETE AS "
       "BEGIN UPDATE WRITES SET N = N + 1; END^\n"
       "CREATE TRIGGER CARDS_WRITES FOR CARDS AFTER INSERT OR UPDATE OR DELETE AS "
       "BEGIN UPDATE WRITES SET N = N + 1; END^\n"
       "SET TERM ; ^\nCOMMIT;\n");
  std::vector<std::string> lines = {kHeader, W("1;Иванов;Иван;;Склад;кладовщик;03.04.1980;12,345;"),
                                    W("2;Петров;;;Склад;;;;Полный доступ"),
                                    W("3;Сидоров;;;Офис;;;7,7;")};
  const std::string file = Write("people.txt", Lines(lines));
  const std::string summary = Path("summary.json");
  ProcessResult r = Import(db, file, {"--skip-first-line"});
  ASSERT_EQ(r.exitCode, 0) << Show(r);
  // The state after the first import. Later runs are measured against this number, which must be
  // above 0 to show that the triggers count at all.
  const int64_t writes = Count(db, "SELECT N FROM WRITES");
  EXPECT_GT(writes, 0);

  r = Import(db, file, {"--skip-first-line", "--skip-unchanged", "--summary-json", summary});
  EXPECT_EQ(r.exitCode, 0) << Show(r);
  // The same number means that not one row of USERS or CARDS was touched.
  EXPECT_EQ(Count(db, "SELECT N FROM WRITES"), writes);
  EXPECT_NE(r.err.find("updated 0, left 3 unchanged"), std::string::npos) << Show(r);
  EXPECT_NE(ReadFile(summary).find("\"unchanged\": 3,"), std::string::npos) << ReadFile(summary);

  // The dry run says so too; without --skip-unchanged it shows that no column would change.
  r = Import(db, file, {"--skip-first-line", "--dry-run", "--skip-unchanged"});
  EXPECT_NE(r.out.find("line 2: USER_ID 1 unchanged, nothing written\n"), std::string::npos)
      << Show(r);
  // Without the option, the person's columns are reported as unchanged, but the card would be
  // written again all the same.
  r = Import(db, file, {"--skip-first-line", "--dry-run"});
  // The card is theirs with STATUS 1: a real run deletes its row and inserts it anew.
  EXPECT_NE(r.out.find("line 2: update of USER_ID 1; unchanged; card 786777 (12,345) assigned "
                       "again: their card row is deleted and inserted anew (CARD_TYPE 0, DB_SEG "
                       "1, a new issue date)\n"),
            std::string::npos)
      << Show(r);

  // One changed column, one changed card: those people are written, the third is not.
  lines[1] = W("1;Иванов;Иван;;Склад;старший кладовщик;03.04.1980;12,345;");
  lines[3] = W("3;Сидоров;;;Офис;;;7,8;");
  // The same name as before, so `file` now leads to the changed lines.
  Write("people.txt", Lines(lines));
  r = Import(db, file, {"--skip-first-line", "--skip-unchanged"});
  EXPECT_EQ(r.exitCode, 0) << Show(r);
  EXPECT_NE(r.err.find("updated 2, left 1 unchanged"), std::string::npos) << Show(r);
  EXPECT_GT(Count(db, "SELECT N FROM WRITES"), writes);
  EXPECT_EQ(Value(db, "SELECT \"POSITION\" FROM USERS WHERE USER_ID = 1"), "старший кладовщик");
  // 7 * 65536 + 8 = 458760.
  EXPECT_EQ(Count(db, "SELECT USER_ID FROM CARDS WHERE CARD_NUM = 458760"), 3);  // 7,8
}

// The dry run leaves the schema as it is; where a line needs the widening that a real run
// makes first, the plan says so instead of failing the line.
TEST_F(LomaxitImport, DryRunTellsWhereTheSchemaAdjustmentMatters) {
  const std::string db = NewDatabase("cli");
  // A profile with DocPlace, which goes into PASP_COMMENT; the small profile does not fill that
  // column.
  const std::string profile = Write("place.profile", "[Columns]\nId=0\nLastName=1\nDocPlace=2\n");
  // Longer than the 100 characters of the column today and shorter than the 255 it is widened to,
  // so the line depends on the widening.
  const std::string place(150, 'p');
  const std::string file = Write("people.txt", Lines({"1;Ivanov;" + place}));
  ProcessResult r =
      Run({"-p", profile, "-d", db, "-u", "SYSDBA", "--no-skip-first-line", "--dry-run", file});
  EXPECT_EQ(r.exitCode, 0) << Show(r);
  EXPECT_NE(r.out.find("PASP_COMMENT is 100 characters today and the text is longer: a real run "
                       "widens the column to 255 first"),
            std::string::npos)
      << Show(r);
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM USERS"), 0);

  r = Run({"-p", profile, "-d", db, "-u", "SYSDBA", "--no-skip-first-line", file});
  EXPECT_EQ(r.exitCode, 0) << Show(r);
  // All 150 characters are there: the real run did what the plan said.
  EXPECT_EQ(Count(db, "SELECT CHAR_LENGTH(PASP_COMMENT) FROM USERS WHERE USER_ID = 1"), 150);

  // The installation's APPL may write USERS but not alter it: its real run keeps the column
  // at 100 and the line fails there, so its dry run says so and fails the line too.
  const std::string other = NewDatabase("cli-appl");
  r = Run({"-p", profile, "-d", other, "-u", "APPL", "--no-skip-first-line", "--dry-run", file});
  EXPECT_EQ(r.exitCode, 1) << Show(r);
  EXPECT_NE(r.err.find("warning: USERS.PASP_COMMENT is 100 characters and this user may not "
                       "widen it"),
            std::string::npos)
      << Show(r);
  // The plan must not promise a widening that this user's real run cannot make.
  EXPECT_EQ(r.out.find("a real run widens"), std::string::npos) << Show(r);
  EXPECT_NE(r.out.find("line 1: failed: "), std::string::npos) << Show(r);
  EXPECT_NE(r.out.find("string right truncation"), std::string::npos) << Show(r);
  // The real run for the same user, to show that the dry run told the truth: the same exit code,
  // and nobody inserted.
  r = Run({"-p", profile, "-d", other, "-u", "APPL", "--no-skip-first-line", file});
  EXPECT_EQ(r.exitCode, 1) << Show(r);
  EXPECT_EQ(Count(other, "SELECT COUNT(*) FROM USERS"), 0);
}

TEST_F(LomaxitImport, DryRunReportsAndRollsEverythingBack) {
  const std::string db = NewDatabase("cli");
  // Person 2 exists; card 786777 (12,345) belongs to person 50.
  Isql(db,
       "INSERT INTO USERS (USER_ID, FAMILY, NAME, FNAME) VALUES (2, 'Old', ' ', ' ');\n"
       "INSERT INTO USERS (USER_ID, FAMILY, NAME, FNAME) VALUES (50, 'Holder', ' ', ' ');\n"
       "INSERT INTO CARDS (CARD_NUM, CARD_TYPE, DB_SEG, USER_ID, STATUS) "
       "VALUES (786777, 0, 0, 50, 1);\nCOMMIT;\n");
  // One line for each outcome: an insert with a new department and a moved card, an update with an
  // ambiguous date, a line the importer rejects, and a line whose date the server refuses.
  const std::string file = Write(
      "people.txt",
      Lines({kHeader, W("1;Иванов;Иван;;Новый отдел;;;12,345;"), W("2;Петров;;;;;03/04/1980;;"),
             W("3;;;;;;;;"), W("4;Сидоров;;;;;31.02.1985;;")}));
  const ProcessResult r = Import(db, file, {"--skip-first-line", "--dry-run"});
  EXPECT_EQ(r.exitCode, 1) << Show(r);
  EXPECT_NE(r.out.find("line 2: insert as USER_ID 1; department \"Новый отдел\" created; card "
                       "786777 (12,345) moved from USER_ID 50\n"),
            std::string::npos)
      << Show(r);
  // The update shows what it would change, dates as the server reads them.
  EXPECT_NE(r.out.find("line 3: update of USER_ID 2; FAMILY: \"Old\" \u2192 \"Петров\"; "
                       "GROUP: NULL \u2192 \"1\"; "),
            std::string::npos)
      << Show(r);
  // 03/04/1980 is month-first, so the plan shows 4 March as 1980-03-04, the same reading that the
  // warning describes.
  EXPECT_NE(r.out.find("; BIRTHDAY: NULL \u2192 \"1980-03-04\";"), std::string::npos) << Show(r);
  EXPECT_NE(r.out.find("line 3: warning: BirthDay (column 6): \"03/04/1980\" is read month-first"),
            std::string::npos)
      << Show(r);
  EXPECT_NE(r.out.find("line 4: rejected: Wrong FIO!\n"), std::string::npos) << Show(r);
  // The date is refused by the server itself, so a dry run really sends its statements and does
  // not only predict them.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("line 5: failed: [^\n]*31\\.02\\.1985")))
      << Show(r);
  EXPECT_NE(r.err.find("dry run, everything rolled back"), std::string::npos) << Show(r);

  // Nothing stays, the schema adjustment included.
  EXPECT_EQ(Count(db,
                  "SELECT f.RDB$CHARACTER_LENGTH FROM RDB$RELATION_FIELDS rf JOIN RDB$FIELDS f ON "
                  "f.RDB$FIELD_NAME = rf.RDB$FIELD_SOURCE WHERE rf.RDB$RELATION_NAME = 'USERS' "
                  "AND rf.RDB$FIELD_NAME = 'PASP_COMMENT'"),
            100);
  // The two people inserted by hand. Person 1, whom the plan inserted, must be gone again.
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM USERS"), 2);
  EXPECT_EQ(Value(db, "SELECT FAMILY FROM USERS WHERE USER_ID = 2"), "Old");
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM DEPARTMENTS"), 0);
  // The card is back with its old holder.
  EXPECT_EQ(Count(db, "SELECT USER_ID FROM CARDS WHERE CARD_NUM = 786777"), 50);
}

// --- encodings -----------------------------------------------------------------------------

TEST_F(LomaxitImport, Utf8InputIsConvertedAndUnholdableCharactersAreRejected) {
  const std::string db = NewDatabase("cli");
  // The lines are UTF-8 as they stand, without W. People 1 and 4 can be stored; 2 and 3 each
  // contain a character that Windows-1251 does not have. Such a line is rejected as a whole and
  // not imported with a question mark in the name.
  const std::vector<std::string> lines = {
      "\xEF\xBB\xBF"
      "Id;Фамилия",
      "1;Ёлкин;Пётр;Ильич;Отдел №1;;;;",
      "2;Zoë;;;;;;;",         // ë is not in Windows-1251
      "3;Ван;Чжун 中;;;;;;",  // nor is 中
      "4;Евро€;;;;;;;"};      // € is (0x88)
  const std::string file = Write("utf8.txt", Lines(lines));
  const std::string rejects = Path("bad.txt");
  const ProcessResult r =
      Import(db, file, {"--input-encoding", "utf-8", "--skip-first-line", "--rejects", rejects});
  EXPECT_EQ(r.exitCode, 1) << Show(r);
  // The encoding was named on the command line, so the hint about UTF-8 files would be wrong here.
  EXPECT_EQ(r.err.find("warning"), std::string::npos) << Show(r);
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM USERS"), 2);
  EXPECT_EQ(Value(db, "SELECT FAMILY || '|' || NAME || '|' || FNAME FROM USERS WHERE USER_ID = 1"),
            "Ёлкин|Пётр|Ильич");
  // The number sign and the euro sign further down are outside ASCII but do exist in Windows-1251;
  // they must survive the way into the database and back.
  EXPECT_EQ(Value(db, "SELECT NAME FROM DEPARTMENTS"), "Отдел №1");
  EXPECT_EQ(Value(db, "SELECT FAMILY FROM USERS WHERE USER_ID = 4"), "Евро€");
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM USERS WHERE USER_ID IN (2, 3)"), 0);

  // The rejects are the file's own UTF-8 bytes (the mark dropped); the log names the characters.
  EXPECT_EQ(ReadFile(rejects), Lines({"Id;Фамилия", lines[2], lines[3]}));
  // The code points identify the characters even where a terminal cannot display them: U+00EB and
  // U+4E2D.
  const std::string log = ReadFile(rejects + ".log");
  EXPECT_TRUE(
      std::regex_search(log, std::regex("line 3: character U\\+00EB \"ë\"[^\n]*Windows-1251")))
      << log;
  EXPECT_TRUE(
      std::regex_search(log, std::regex("line 4: character U\\+4E2D \"中\"[^\n]*Windows-1251")))
      << log;
}

TEST_F(LomaxitImport, ByteOrderMarkIsDroppedInUtf8Mode) {
  const std::string db = NewDatabase("cli");
  const std::string file = Write("bom.txt", Lines({"\xEF\xBB\xBF"
                                                   "1;Иванов;;;;;;;"}));
  ProcessResult r = Import(db, file, {"--input-encoding", "utf-8", "--no-skip-first-line"});
  EXPECT_EQ(r.exitCode, 0) << Show(r);
  EXPECT_EQ(Value(db, "SELECT FAMILY FROM USERS WHERE USER_ID = 1"), "Иванов");

  // Read as Windows-1251, the mark belongs to the identifier, which then is no integer.
  const std::string db2 = NewDatabase("cli");
  r = Import(db2, file, {"--input-encoding", "cp1251", "--no-skip-first-line"});
  EXPECT_EQ(r.exitCode, 1) << Show(r);
  EXPECT_EQ(Count(db2, "SELECT COUNT(*) FROM USERS"), 0);
}

TEST_F(LomaxitImport, Windows1251ModeWarnsAboutUtf8Files) {
  const std::string db = Path("absent.fdb");
  const struct {
    std::string name, bytes;
    bool warns;
    std::string says;
  } cases[] = {
      {"bom.txt",
       Lines({"\xEF\xBB\xBF"
              "Id;Name",
              "1;Ivanov;;;;;;;"}),
       true, "byte-order mark"},
      {"utf8.txt", Lines({"Id;Name", "1;Иванов;;;;;;;"}), true, "looks like UTF-8"},
      {"cp1251.txt", Lines({"Id;Name", W("1;Иванов;;;;;;;")}), false, ""},
      {"ascii.txt", Lines({"Id;Name", "1;Ivanov;;;;;;;"}), false, ""},
  };
  for (const auto& c : cases) {
    const ProcessResult r = Import(db, Write(c.name, c.bytes),
                                   {"--check", "--skip-first-line", "--input-encoding", "cp1251"});
    EXPECT_EQ(r.exitCode, 0) << c.name << "\n" << Show(r);
    const size_t at = r.err.find("warning:");
    if (!c.warns) {
      EXPECT_EQ(at, std::string::npos) << c.name << "\n" << Show(r);
      continue;
    }
    ASSERT_NE(at, std::string::npos) << c.name << "\n" << Show(r);
    const std::string line = r.err.substr(at, r.err.find('\n', at) - at);
    EXPECT_NE(line.find(c.says), std::string::npos) << line;
    EXPECT_NE(line.find("--input-encoding utf-8"), std::string::npos) << line;
    EXPECT_EQ(r.err.find("warning:", at + 1), std::string::npos) << Show(r);  // one line only
  }
  // The hint comes as soon as the file is read, before the connect: a database that cannot be
  // reached does not hide it.
  const ProcessResult r = Import(db, Write("utf8-import.txt", Lines({"Id;Name", "1;Иванов;;;"})),
                                 {"--skip-first-line", "--input-encoding", "cp1251"});
  EXPECT_EQ(r.exitCode, 2) << Show(r);
  const size_t hint = r.err.find("looks like UTF-8");
  ASSERT_NE(hint, std::string::npos) << Show(r);
  const size_t connect = r.err.find("absent.fdb");  // the failed connect names the database
  ASSERT_NE(connect, std::string::npos) << Show(r);
  EXPECT_LT(hint, connect) << Show(r);
}

// Files that are no text of lines, or whose lines cannot be stored as they stand, checked
// without a database: what the run says, its exit code, and how it read the file.
TEST_F(LomaxitImport, LineEndsEncodingsAndInputsThatAreNoText) {
  const std::string offsetProfile =
      Write("offset.profile", std::string(kProfile) + "[Options]\nUserIdOffset=2147483647\n");
  const struct {
    std::string name, bytes, profile;
    int exitCode;
    std::string says;  // in what it prints
    std::vector<std::string> json;
  } cases[] = {
      // A CR LF header over LF lines: every line is a person, not one of them all.
      {"crlf-header.txt",
       kHeader + std::string("\r\n1;A;;;;;;;\n2;B;;;;;;;\n3;C;;;;;;;\n4;D;;;;;;;\n"),
       profile_,
       0,
       "read with LF line ends",
       {"\"valid\": 4,", "\"line_ends\": \"lf\"", "\"encoding\": \"cp1251\""}},
      {"utf8-bom.txt",
       Lines({"\xEF\xBB\xBF" + std::string(kHeader), "1;Иванов;;;;;;;"}),
       profile_,
       0,
       "note: ",
       {"\"valid\": 1,", "\"line_ends\": \"crlf\"", "\"encoding\": \"utf-8\""}},
      {"cr-only.txt",
       kHeader + std::string("\r1;A;;;;;;;\r2;B;;;;;;;\r"),
       profile_,
       2,
       "CR-only line ends",
       {"\"exit_code\": 2"}},
      {"utf16.txt",
       std::string("\xFF\xFEI\0d\0\r\0\n\0", 10),
       profile_,
       2,
       "UTF-16LE byte-order mark",
       {"\"exit_code\": 2"}},
      {"nul.txt",
       Lines({kHeader, std::string("1;Iv\0an;;;;;;;", 14), "2;B;;;;;;;"}),
       profile_,
       1,
       "NUL byte",
       {"\"valid\": 1,", "\"rejected\": 1,"}},
      {"offset.txt",
       Lines({kHeader, "1;A;;;;;;;", "0;B;;;;;;;"}),
       offsetProfile,
       1,
       "outside the range of USER_ID",
       {"\"valid\": 1,", "\"rejected\": 1,"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string json = Path(c.name + ".json");
    const ProcessResult r = Run({"-p", c.profile, "--check", "--skip-first-line", "--summary-json",
                                 json, Write(c.name, c.bytes)});
    EXPECT_EQ(r.exitCode, c.exitCode) << Show(r);
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << Show(r);
    const std::string summary = ReadFile(json);
    for (const std::string& j : c.json) EXPECT_NE(summary.find(j), std::string::npos) << summary;
  }
}

// A refused file is refused before the connect: a database that cannot be reached is not
// even tried.
TEST_F(LomaxitImport, ARefusedFileConnectsNothing) {
  const std::string db = Path("absent.fdb");
  for (const std::string& bytes : {std::string("a\rb\rc\r"), std::string("\xFE\xFF\0a\0\n", 6)}) {
    const ProcessResult r = Import(db, Write("refused.txt", bytes));
    EXPECT_EQ(r.exitCode, 2) << Show(r);
    EXPECT_NE(r.err.find("it is not read"), std::string::npos) << Show(r);
    EXPECT_EQ(r.err.find(kConnectMessage), std::string::npos) << Show(r);
  }
}

// An input without end (a device that gives bytes for ever) ends as unreadable input instead
// of running until a signal.
TEST_F(LomaxitImport, AnEndlessInputEndsAsUnreadable) {
  ProcessOptions options;
  options.timeoutSeconds = 60;
  const ProcessResult r = Run({"-p", profile_, "--check", "/dev/zero"}, options);
  EXPECT_EQ(r.exitCode, 2) << Show(r);
  EXPECT_NE(r.err.find("64 MiB without a line end"), std::string::npos) << Show(r);
}

// Imported with the default encoding, a UTF-8 file is stored as its letters, not as mojibake.
TEST_F(LomaxitImport, Utf8IsReadAsUtf8ByDefault) {
  const std::string db = NewDatabase("cli");
  const std::string file = Write("auto.txt", Lines({"\xEF\xBB\xBF"
                                                    "1;Ёлкин;Пётр;;;;;;"}));
  const ProcessResult r = Import(db, file, {"--no-skip-first-line"});
  EXPECT_EQ(r.exitCode, 0) << Show(r);
  EXPECT_EQ(Value(db, "SELECT FAMILY || '|' || NAME FROM USERS WHERE USER_ID = 1"), "Ёлкин|Пётр");
  EXPECT_NE(r.err.find("is UTF-8"), std::string::npos) << Show(r);
}

// --- passwords -----------------------------------------------------------------------------

TEST_F(LomaxitImport, PasswordFromEnvironmentOrFileIsNeverEchoed) {
  const std::string db = NewDatabase("cli");
  const std::string file = Write("people.txt", Lines({kHeader, W("1;Иванов;;;;;;;")}));
  const std::string envPw = "Env-Secret-4711";
  const std::string filePw = "File-Secret-0815";
  const std::string pwFile = Write("pw.txt", filePw + "\n");
  ASSERT_EQ(chmod(pwFile.c_str(), 0600), 0);  // one others may read is refused (below)

  ProcessOptions withEnv;
  withEnv.env["LOMAXIT_PASSWORD"] = envPw;
  for (const auto& [extra, options] :
       std::vector<std::pair<std::vector<std::string>, ProcessOptions>>{
           {{"--skip-first-line"}, withEnv},
           {{"--skip-first-line", "--password-file", pwFile}, {}},
           {{"--skip-first-line", "--dry-run", "--password-file", pwFile}, withEnv}}) {
    const ProcessResult r = Import(db, file, extra, options);
    EXPECT_EQ(r.exitCode, 0) << Show(r);
    for (const std::string& pw : {envPw, filePw}) {
      EXPECT_EQ(r.out.find(pw), std::string::npos) << Show(r);
      EXPECT_EQ(r.err.find(pw), std::string::npos) << Show(r);
    }
  }
  // Nor when the connection fails.
  const ProcessResult r = Import(Path("none/vl.fdb"), file, {"--password-file", pwFile}, withEnv);
  EXPECT_EQ(r.exitCode, 2) << Show(r);
  EXPECT_EQ(r.err.find(envPw), std::string::npos) << Show(r);
  EXPECT_EQ(r.err.find(filePw), std::string::npos) << Show(r);
  // An unreadable password file is a usage error.
  EXPECT_EQ(Import(db, file, {"--password-file", Path("no-pw.txt")}).exitCode, 2);
  // So is one others may read: no secret, as libpq holds of such a .pgpass. Nothing is written.
  ASSERT_EQ(chmod(pwFile.c_str(), 0644), 0);
  const std::string other = Write("other.txt", Lines({kHeader, W("2;Петров;;;;;;;")}));
  const ProcessResult open = Import(db, other, {"--password-file", pwFile});
  EXPECT_EQ(open.exitCode, 2) << Show(open);
  EXPECT_NE(open.err.find("the password file " + pwFile +
                          " may be read by others than its owner (mode 0644)"),
            std::string::npos)
      << Show(open);
  EXPECT_EQ(open.err.find(filePw), std::string::npos) << Show(open);
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM USERS WHERE USER_ID = 2"), 0);
}

// A line that the server-side calls do not serve (a department name wider than their inputs)
// goes alone by the statements; when it fails, the call its lines were noted for has ended all
// the same, and the undo knows every line: nothing is told as possibly written without a record.
TEST_F(LomaxitImport, ALineThatFailsAloneLeavesNoCallOpenForTheUndo) {
  const std::string db = NewDatabase("alone");
  std::vector<std::string> lines = {kHeader};
  for (int i = 1; i <= 12; ++i) {
    const std::string id = std::to_string(i);
    const std::string dept = i == 4 || i == 9 ? std::string(300, 'D') : "Отдел";
    const std::string born = i == 4 || i == 9 ? "32.01.1990" : "01.02.1990";
    lines.push_back(W(id + ";Фамилия" + id + ";Имя;;" + dept + ";;" + born + ";" +
                      std::to_string(5000 + i) + ";"));
  }
  const std::string file = Write("people.txt", Lines(lines));
  ProcessResult r = Import(db, file, {"--skip-first-line"});
  EXPECT_EQ(r.exitCode, 1) << Show(r);
  EXPECT_NE(r.err.find("inserted 10 people"), std::string::npos) << Show(r);
  r = Run({"-d", db, "-u", "SYSDBA", "--undo", "last"});
  EXPECT_EQ(r.exitCode, 0) << Show(r);
  EXPECT_EQ(r.out.find("were sent in one call"), std::string::npos) << Show(r);
  EXPECT_EQ(r.err.find("were sent in one call"), std::string::npos) << Show(r);
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM USERS"), 0);
}

// The summary, its JSON and the dry run's plan name the server and the way the rows went:
// embedded (no network), through the server (with whether the wire is encrypted), and the
// dry run's statements. A connection that is not encrypted is warned about; the local server
// encrypts, so no warning here.
TEST_F(LomaxitImport, TheServerAndTheWayTheRowsWentAreTold) {
  const ServerAccess server = LocalServer();
  LOMAXIT_REQUIRE(server.available(), "no local Firebird server (run through scripts/test)");
  const std::string file =
      Write("people.txt", Lines({kHeader, W("1;Иванов;Иван;;;;;;"), W("2;Петров;Пётр;;;;;;")}));
  struct Case {
    const char* name;
    std::string db;
    std::vector<std::string> extra;
    const char* protocol;  // nullptr: embedded
    const char* rows;
  };
  const std::vector<Case> cases = {
      {"embedded", NewDatabase("srv-embedded"), {}, nullptr, "calls"},
      {"through the server",
       server.host + ":" + NewServerDatabase("srv-tcp"),
       {},
       "TCPv4",
       "calls"},
      {"dry run", NewDatabase("srv-dry"), {"--dry-run"}, nullptr, "statements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string json = Path(std::string(c.name) + ".json");
    std::vector<std::string> extra = {"--skip-first-line", "--summary-json", json};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    ProcessOptions o;
    o.env["LOMAXIT_PASSWORD"] = server.password;
    std::vector<std::string> args = {"-p", profile_, "-d", c.db, "-u", server.user};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(file);
    const ProcessResult r = Run(args, o);
    EXPECT_EQ(r.exitCode, 0) << Show(r);
    const nlohmann::json j = nlohmann::json::parse(ReadFile(json));
    ASSERT_TRUE(j["server"].is_object()) << j;
    EXPECT_EQ(j["server"]["version"].get<std::string>().rfind("3.", 0), 0u) << j;
    EXPECT_EQ(j["server"]["rows"], c.rows) << j;
    if (c.protocol == nullptr) {
      EXPECT_TRUE(j["server"]["protocol"].is_null()) << j;
      EXPECT_TRUE(j["server"]["wire_encrypted"].is_null()) << j;
      EXPECT_NE(r.err.find(" (embedded); rows written by "), std::string::npos) << Show(r);
    } else {
      EXPECT_EQ(j["server"]["protocol"], c.protocol) << j;
      EXPECT_EQ(j["server"]["wire_encrypted"], true) << j;
      EXPECT_NE(r.err.find(" over TCPv4, encrypted; rows written by server-side calls"),
                std::string::npos)
          << Show(r);
    }
    EXPECT_EQ(r.err.find("not encrypted"), std::string::npos) << Show(r);
    // The dry run's plan says it too, on standard output.
    EXPECT_EQ(r.out.find("rows written by statements one at a time") != std::string::npos,
              c.extra == std::vector<std::string>{"--dry-run"})
        << Show(r);
  }
  // --check reaches no server.
  const std::string json = Path("check.json");
  const ProcessResult r =
      Run({"-p", profile_, "--check", "--skip-first-line", "--summary-json", json, file});
  EXPECT_EQ(r.exitCode, 0) << Show(r);
  EXPECT_TRUE(nlohmann::json::parse(ReadFile(json))["server"].is_null());
}

TEST_F(LomaxitImport, PasswordReachesTheServer) {
  const ServerAccess server = LocalServer();
  LOMAXIT_REQUIRE(server.available(), "no local Firebird server (run through scripts/test)");
  const std::string db = server.host + ":" + NewServerDatabase("cli-srv");
  const std::string file = Write("people.txt", Lines({kHeader, W("1;Иванов;;;;;;;")}));
  auto run = [&](const std::vector<std::string>& pwArgs, const std::optional<std::string>& env) {
    ProcessOptions o;
    if (env) o.env["LOMAXIT_PASSWORD"] = *env;
    std::vector<std::string> args = {"-p",        profile_,           "-d", db, "-u",
                                     server.user, "--skip-first-line"};
    args.insert(args.end(), pwArgs.begin(), pwArgs.end());
    args.push_back(file);
    const ProcessResult r = Run(args, o);
    EXPECT_EQ(r.err.find(server.password), std::string::npos) << Show(r);
    EXPECT_EQ(r.out.find(server.password), std::string::npos) << Show(r);
    EXPECT_EQ(r.err.find("Wrong-Password-1"), std::string::npos) << Show(r);
    return r;
  };
  const std::string right = Write("right.txt", server.password + "\n");
  const std::string wrong = Write("wrong.txt", "Wrong-Password-1\n");
  for (const std::string& f : {right, wrong}) ASSERT_EQ(chmod(f.c_str(), 0600), 0);

  EXPECT_EQ(run({}, server.password).exitCode, 0);
  EXPECT_EQ(run({"--password-file", right}, std::nullopt).exitCode, 0);
  // The environment comes before the file.
  EXPECT_EQ(run({"--password-file", wrong}, server.password).exitCode, 0);
  ProcessResult r = run({}, std::string("Wrong-Password-1"));
  EXPECT_EQ(r.exitCode, 2) << Show(r);
  EXPECT_NE(r.err.find(kConnectMessage), std::string::npos) << Show(r);
  r = run({"--password-file", wrong}, std::nullopt);
  EXPECT_EQ(r.exitCode, 2) << Show(r);
}

// --- saved settings and the window ---------------------------------------------------------

// Saves the window's settings into the folders that a child of this test reads.
void SaveFor(const std::string& xdg, const settings::Settings& s) {
  // The variables are set in the test process itself, as SaveSettings runs here and has to write
  // where the child will read. They stay set after the function returns; later children started
  // with Run get their own values all the same.
  setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
  setenv("XDG_DATA_HOME", xdg.c_str(), 1);
  setenv("LOMAXIT_DEFAULTS_FILE", (xdg + "/no-defaults.ini").c_str(), 1);
  EXPECT_TRUE(settings::SaveSettings(s).ok());
}

TEST_F(LomaxitImport, SavedSettingsFillWhatTheCommandLineLeavesOpen) {
  const std::string db = NewDatabase("cli");
  settings::Settings s = settings::DefaultSettings();
  s.DatabasePath = QString::fromStdString(db);
  s.UserName = "SYSDBA";
  s.ProfileFileName = QString::fromStdString(profile_);
  // The first line is a person here. Skipping it would leave one row in USERS instead of two.
  s.SkipFirstLine = false;
  // The same folder that Run gives to the child.
  SaveFor(dir_ + "/xdg", s);
  const std::string file = Write("people.txt", Lines({W("1;Иванов;;;;;;;"), W("2;Петров;;;;;;;")}));
  // Only the file is named, so the database, the user, the profile and the skipping must all come
  // from the saved settings.
  const ProcessResult r = Run({file});
  EXPECT_EQ(r.exitCode, 0) << Show(r);
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM USERS"), 2);  // the first line was not skipped
}

#ifdef LOMAXIT_WINDOW_BIN
// Every row of the three tables, without the columns the server fills with the time.
std::string Dump(const std::string& db) {
  // SET LIST puts each column on a line of its own with its name. The ORDER BY clauses are needed
  // because two databases may return the same rows in a different order, and the texts are
  // compared as a whole.
  return Isql(db,
              "SET LIST ON;\n"
              "SELECT USER_ID, FAMILY, NAME, FNAME, \"GROUP\", PHONE, MOBIL_PHONE, PASP_SERIES,"
              " PASP_NUMBER, PASP_COMMENT, BIRTHDAY, COMMENT, ADDRESS, \"POSITION\", TA_MARK,"
              " ACTIVATE, DEACTIVATE, DEPT_ID, ACC_LVL FROM USERS ORDER BY USER_ID;\n"
              "SELECT CARD_NUM, CARD_TYPE, DB_SEG, USER_ID, STATUS FROM CARDS ORDER BY CARD_NUM;\n"
              "SELECT DEPT_ID, PARENT_ID, NAME FROM DEPARTMENTS ORDER BY DEPT_ID;\n");
}

TEST_F(LomaxitImport, WindowBatchStartAndCommandLineGiveTheSameState) {
  const std::string file = Path("people.txt");
  const std::string command = std::string(LOMAXIT_GEN_PEOPLE) + " --bad 14 600 11 > '" + file + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string profile = std::string(LOMAXIT_DEMO_DIR) + "/people.profile";

  const std::string byWindow = NewDatabase("window");
  settings::Settings s = settings::DefaultSettings();
  s.DatabasePath = QString::fromStdString(byWindow);
  s.UserName = "SYSDBA";
  s.SkipFirstLine = true;
  SaveFor(dir_ + "/xdg", s);
  ProcessOptions o;
  o.env["QT_QPA_PLATFORM"] = "offscreen";
  o.env["XDG_CONFIG_HOME"] = dir_ + "/xdg";
  o.env["XDG_DATA_HOME"] = dir_ + "/xdg";
  o.env["LOMAXIT_DEFAULTS_FILE"] = dir_ + "/xdg/no-defaults.ini";
  const ProcessResult w = RunProcess({LOMAXIT_WINDOW_BIN, file, profile}, o);
  ASSERT_EQ(w.exitCode, 0) << Show(w);

  const std::string byCli = NewDatabase("cli");
  const ProcessResult r =
      Run({"-p", profile, "-d", byCli, "-u", "SYSDBA", "--skip-first-line", file});
  EXPECT_EQ(r.exitCode, 1) << Show(r);  // the bad lines

  const std::string a = Dump(byWindow), b = Dump(byCli);
  EXPECT_GT(Count(byCli, "SELECT COUNT(*) FROM USERS"), 500);
  EXPECT_TRUE(a == b) << "the two databases differ";
}
#endif

#ifdef LOMAXIT_SHEET_FIXTURES
// Every row of every table, without the columns the server fills with the time.
std::string EveryTable(const std::string& db) {
  return Isql(db,
              "SET LIST ON;\n"
              "SELECT USER_ID, FAMILY, NAME, FNAME, \"GROUP\", PHONE, MOBIL_PHONE, PASP_SERIES,"
              " PASP_NUMBER, PASP_COMMENT, BIRTHDAY, COMMENT, ADDRESS, \"POSITION\", TA_MARK,"
              " ACTIVATE, DEACTIVATE, DEPT_ID, ACC_LVL, PHOTO_FILE FROM USERS ORDER BY USER_ID;\n"
              "SELECT CARD_NUM, CARD_TYPE, DB_SEG, USER_ID, STATUS FROM CARDS ORDER BY CARD_NUM;\n"
              "SELECT DEPT_ID, PARENT_ID, NAME, SORT_ORDER FROM DEPARTMENTS ORDER BY DEPT_ID;\n"
              "SELECT ACC_LVL, ACL_NAME, DOORS FROM ACC_LEVELS ORDER BY ACC_LVL;\n"
              "SELECT TRIM(RDB$RELATION_NAME) AS USER_TABLE FROM RDB$RELATIONS"
              " WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0 ORDER BY 1;\n");
}

// The demo file saved by LibreOffice as workbooks (tests/fixtures/sheets/make-fixtures: the
// Russian locale, its own type detection, the card column as text) imports as the text does.
TEST_F(LomaxitImport, TheDemoAsWorkbooksGivesTheTextsState) {
  const std::string profile = std::string(LOMAXIT_DEMO_DIR) + "/people.profile";
  const std::string fixtures = LOMAXIT_SHEET_FIXTURES;
  const std::string byText = NewDatabase("demo-text");
  const ProcessResult t = Run({"-p", profile, "-d", byText, "-u", "SYSDBA", "--skip-first-line",
                               std::string(LOMAXIT_DEMO_DIR) + "/people.txt"});
  ASSERT_EQ(t.exitCode, 1) << Show(t);  // the demo's few bad lines
  const std::string expected = EveryTable(byText);
  ASSERT_GT(Count(byText, "SELECT COUNT(*) FROM USERS"), 1900);
  for (const char* workbook : {"demo-people.xlsx", "demo-people.ods"}) {
    SCOPED_TRACE(workbook);
    const std::string db = NewDatabase("demo-sheet");
    const ProcessResult r = Run(
        {"-p", profile, "-d", db, "-u", "SYSDBA", "--skip-first-line", fixtures + "/" + workbook});
    EXPECT_EQ(r.exitCode, t.exitCode) << Show(r);
    const std::string got = EveryTable(db);
    // The first line that differs, not gtest's whole diff of two large dumps.
    std::istringstream a(expected), b(got);
    std::string lineA, lineB;
    int line = 0;
    bool same = true;
    while (same && (std::getline(a, lineA) ? 1 : 0) + (std::getline(b, lineB) ? 1 : 0) > 0) {
      ++line;
      same = lineA == lineB && !a.eof() == !b.eof();
      if (!same)
        ADD_FAILURE() << "line " << line << ": text [" << lineA << "], " << workbook << " ["
                      << lineB << "]";
      lineA.clear();
      lineB.clear();
    }
    EXPECT_TRUE(got == expected);
  }
}
#endif

// --- the journal and --undo ------------------------------------------------------------------

namespace journal {

// Everything an import or an undo may change, as text: every column of every person (but
// those of `skipPeople`), every card (but its issue time, which a card put back does not keep)
// and every department.
std::string State(const std::string& db, const std::string& skipPeople = "-1") {
  // skipPeople goes into the statement as it is, a list of identifiers separated by commas. The
  // default -1 excludes nobody in these tests, whose identifiers are positive. It filters people
  // only: the cards and departments of those left out are still compared.
  return Isql(db,
              "SET HEADING OFF; SELECT USER_ID, FAMILY, NAME, FNAME, \"GROUP\", PHONE, "
              "MOBIL_PHONE, PASP_SERIES, PASP_NUMBER, PASP_COMMENT, BIRTHDAY, COMMENT, ADDRESS, "
              "\"POSITION\", TA_MARK, ACTIVATE, DEACTIVATE, DEPT_ID, ACC_LVL, PHOTO_FILE, "
              "CREATED_AT FROM USERS WHERE USER_ID NOT IN (" +
                  skipPeople +
                  ") ORDER BY USER_ID; SELECT CARD_NUM, CARD_TYPE, DB_SEG, USER_ID, STATUS FROM "
                  "CARDS ORDER BY CARD_NUM; SELECT DEPT_ID, PARENT_ID, NAME, SORT_ORDER FROM "
                  "DEPARTMENTS ORDER BY DEPT_ID;");
}

std::string RunId(const std::string& summaryPath) {
  std::smatch m;
  const std::string json = ReadFile(summaryPath);
  // The value must stand in quotes, so the null of a run without a journal does not match; the
  // test then fails and an empty string is returned.
  if (!std::regex_search(json, m, std::regex("\"run_id\": \"([0-9a-f-]+)\""))) {
    ADD_FAILURE() << "no run_id in " << json;
    return "";
  }
  return m[1];
}

}  // namespace journal

TEST_F(LomaxitImport, UndoTakesARunBackAndListsWhatWasChangedSince) {
  // Per line, and in batches (one call to the server for many rows).
  for (const std::vector<std::string>& mode :
       std::vector<std::vector<std::string>>{{}, {"--commit-every", "4"}}) {
    SCOPED_TRACE(mode.empty() ? "per line" : "batches");
    const std::string db = NewDatabase("undo");
    const std::string first = Write(
        "first.txt",
        Lines({kHeader, W("1;Иванов;Иван;Иванович;Склад;кладовщик;03.04.1980;100,1;Склад"),
               W("2;Петрова;Анна;Сергеевна;Склад;бухгалтер;;100,2;Офис"),
               W("3;Сидоров;Олег;;Охрана;охранник;;100,3;"), W("4;Кузнецов;Пётр;;Охрана;;;100,4;"),
               W("5;Смирнов;Илья;;Склад;;;100,5;"), W("6;Попов;Олег;;Охрана;;;100,6;")}));
    // No skip option is given, so this rests on the first line being skipped by default. Read as a
    // person, the header would be rejected and the code would be 1.
    ProcessResult r = Import(db, first, mode);
    ASSERT_EQ(r.exitCode, 0) << Show(r);
    // Taken without people 1, 2 and 4, who are edited by hand further down and will not be
    // restored. Everything else must be equal to this text after the undo.
    const std::string before = journal::State(db, "1, 2, 4");

    // Names swapped for half of the people, a new department, two cards exchanged, a new
    // person.
    const std::string second = Write(
        "second.txt",
        Lines({kHeader, W("1;Иван;Иванов;Иванович;Склад;кладовщик;03.04.1980;100,1;Склад"),
               W("2;Анна;Петрова;Сергеевна;Склад;бухгалтер;;100,2;Офис"),
               W("3;Олег;Сидоров;;Охрана;охранник;;100,3;"), W("4;Кузнецов;Пётр;;Склад;;;100,4;"),
               W("5;Смирнов;Илья;;Новый отдел;;;100,6;"), W("6;Попов;Олег;;Охрана;;;100,5;"),
               W("7;Новиков;Ян;;Новый отдел;;;100,7;")}));
    std::vector<std::string> args = mode;
    args.insert(args.end(), {"--summary-json", Path("second.json")});
    r = Import(db, second, args);
    ASSERT_EQ(r.exitCode, 0) << Show(r);
    // --undo needs the identifier, and the summary of the run tells it.
    const std::string run = journal::RunId(Path("second.json"));
    ASSERT_FALSE(run.empty());

    // The journal holds passport data: its folder and files are their owner's alone.
    const std::string folder = dir_ + "/xdg/lomaxit";
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((folder + "/" + run + ".journal").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Three of them changed by hand since.
    Isql(db, "UPDATE USERS SET PHONE = '555' WHERE USER_ID IN (1, 2, 4); COMMIT;");
    const std::string changed = journal::State(db);

    // The plan changes nothing and shows the field diffs.
    r = Run({"-d", db, "-u", "SYSDBA", "--undo", run, "--dry-run"});
    // The plan already reports the three conflicts, hence 1 and not 0.
    EXPECT_EQ(r.exitCode, 1) << Show(r);
    EXPECT_EQ(journal::State(db), changed);
    // Person 3 was not edited since, so the plan restores both swapped names. The person is named
    // as the database has them now, and each arrow leads from the present value to the earlier
    // one.
    EXPECT_NE(
        r.out.find("person 3 (" + std::string("Олег Сидоров") +
                   "): restored; FAMILY: \"Олег\" -> \"Сидоров\"; NAME: \"Сидоров\" -> \"Олег\""),
        std::string::npos)
        << Show(r);

    r = Run({"-d", db, "-u", "SYSDBA", "--undo", run, "--summary-json", Path("undo.json")});
    EXPECT_EQ(r.exitCode, 1) << Show(r);
    for (const std::string& line : std::vector<std::string>{"1", "2", "4"})
      EXPECT_NE(r.out.find("conflict: person " + line + " ("), std::string::npos) << Show(r);
    // The loop before finds the three expected conflicts; this count makes sure that there is no
    // fourth.
    size_t n = 0;
    for (size_t at = r.out.find("conflict: "); at != std::string::npos;
         at = r.out.find("conflict: ", at + 1))
      ++n;
    EXPECT_EQ(n, 3u) << Show(r);
    // The run left the phone empty and the edit set 555. The conflict shows exactly this
    // difference, what the run left against what is there now.
    EXPECT_NE(r.out.find("PHONE: \"\" -> \"555\""), std::string::npos) << Show(r);
    // Everyone else, every card and every department as before the run; the three as they are.
    EXPECT_EQ(journal::State(db, "1, 2, 4"), before);
    // Person 7 came with the run and has to go with it.
    EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM USERS WHERE USER_ID = 7"), 0);
    EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM DEPARTMENTS WHERE NAME = 'Новый отдел'"), 0);
    // The name is still the swapped one: a person in conflict is left alone entirely, and not only
    // in the column that was edited.
    EXPECT_EQ(Value(db, "SELECT FAMILY FROM USERS WHERE USER_ID = 1"), "Иван");
    const std::string json = ReadFile(Path("undo.json"));
    EXPECT_NE(json.find("\"conflicts\": 3"), std::string::npos) << json;

    // The undo is a run of the journal too.
    r = Run({"--runs"});
    // The list is read from the journal folder; no database is named.
    EXPECT_EQ(r.exitCode, 0) << Show(r);
    EXPECT_NE(r.out.find("undo of " + run), std::string::npos) << Show(r);
  }
}

// A card row the run deleted comes back whole: the columns the import never writes (an
// installation's own, and the schema's issue time) keep their values through the delete and the
// undo. The person's own card of STATUS 1 (deleted and inserted anew), a card given up (an empty
// card field) and a card replaced by another, in the procedure's calls (per line, batches) and
// in the statements (--skip-unchanged).
TEST_F(LomaxitImport, UndoPutsBackTheCardRowsTheRunDeletedWithAllTheirColumns) {
  for (const std::vector<std::string>& mode :
       std::vector<std::vector<std::string>>{{}, {"--commit-every", "4"}, {"--skip-unchanged"}}) {
    SCOPED_TRACE(mode.empty() ? "per line" : mode.front());
    const std::string db = NewDatabase("undo-cards");
    Isql(
        db,
        "ALTER TABLE CARDS ADD FLAGS INTEGER DEFAULT 0, ADD NOTE VARCHAR(40), ADD PIN CHAR(6), "
        "ADD RATE DOUBLE PRECISION, ADD SUM_LEFT NUMERIC(15,4), ADD BLOCKED BOOLEAN DEFAULT FALSE, "
        "ADD OPENS TIME, ADD VALID_TO DATE, ADD KEY_BYTES VARCHAR(4) CHARACTER SET OCTETS, "
        "ADD HOLDER_NAME VARCHAR(20) CHARACTER SET UTF8, ADD TWICE COMPUTED BY (FLAGS * 2); "
        "COMMIT;");
    const std::string first =
        Write("first.txt",
              Lines({kHeader, W("1;Иванов;Иван;;Склад;кладовщик;;100,1;"),
                     W("2;Петрова;Анна;;Склад;;;100,2;"), W("3;Сидоров;Олег;;Склад;;;100,3;")}));
    ProcessResult r = Import(db, first, mode);
    ASSERT_EQ(r.exitCode, 0) << Show(r);
    // What the controllers keep with each card; a text with the separators of every format.
    Isql(db,
         "UPDATE CARDS SET FLAGS = 7, ISSUED_AT = '2001-02-03 04:05:06.7891', NOTE = "
         "'пропуск; =1:2 \\ -', PIN = '12', RATE = 3.141592653589793, SUM_LEFT = -12.3456, "
         "BLOCKED = TRUE, OPENS = '07:30:00.5', VALID_TO = '2030-12-31', KEY_BYTES = x'00FF3A2D', "
         "HOLDER_NAME = 'Ёлкина' WHERE USER_ID IN (1, 2); UPDATE CARDS SET FLAGS = 7, "
         "ISSUED_AT = '2002-03-04 05:06:07.0001', NOTE = NULL WHERE USER_ID = 3; COMMIT;");
    const std::string cards =
        "SET HEADING OFF; SELECT CARD_NUM, CARD_TYPE, DB_SEG, USER_ID, STATUS, FLAGS, "
        "CAST(ISSUED_AT AS VARCHAR(30)), NOTE, '[' || PIN || ']', CAST(RATE AS VARCHAR(30)), "
        "SUM_LEFT, BLOCKED, CAST(OPENS AS VARCHAR(20)), VALID_TO, KEY_BYTES, HOLDER_NAME, TWICE "
        "FROM CARDS ORDER BY CARD_NUM;";
    const std::string before = Isql(db, cards);
    ASSERT_NE(before.find("2001-02-03 04:05:06.7891"), std::string::npos) << before;

    // Person 1 keeps the card (its row deleted and inserted anew), 2 gives it up, 3 gets
    // another; a position changes for each, so that none is left unchanged.
    const std::string second = Write(
        "second.txt",
        Lines({kHeader, W("1;Иванов;Иван;;Склад;старший;;100,1;"),
               W("2;Петрова;Анна;;Склад;старший;;;"), W("3;Сидоров;Олег;;Склад;старший;;100,9;")}));
    std::vector<std::string> args = mode;
    args.insert(args.end(), {"--summary-json", Path("second.json")});
    r = Import(db, second, args);
    ASSERT_EQ(r.exitCode, 0) << Show(r);
    EXPECT_EQ(Count(db, "SELECT FLAGS FROM CARDS WHERE CARD_NUM = 6553601"), 0);
    EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM CARDS WHERE CARD_NUM IN (6553602, 6553603)"), 0);
    const std::string run = journal::RunId(Path("second.json"));
    ASSERT_FALSE(run.empty());

    r = Run({"-d", db, "-u", "SYSDBA", "--undo", run});
    EXPECT_EQ(r.exitCode, 0) << Show(r);
    EXPECT_EQ(Isql(db, cards), before);
    EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM CARDS WHERE FLAGS = 7"), 3);
  }
}

// A column dropped or given another type between the run and its undo: the card comes back with
// the columns that are still as they were, the others at their defaults, and the undo says so.
TEST_F(LomaxitImport, UndoNamesTheCardColumnsThatChangedSinceTheRun) {
  const std::string db = NewDatabase("undo-columns");
  Isql(db,
       "ALTER TABLE CARDS ADD FLAGS INTEGER DEFAULT 0, ADD NOTE VARCHAR(40), ADD LEVEL "
       "SMALLINT DEFAULT 1; COMMIT;");
  ProcessResult r =
      Import(db, Write("first.txt", Lines({kHeader, W("2;Петрова;Анна;;Склад;;;100,2;")})));
  ASSERT_EQ(r.exitCode, 0) << Show(r);
  Isql(db, "UPDATE CARDS SET FLAGS = 7, NOTE = 'x', LEVEL = 5; COMMIT;");
  r = Import(db, Write("second.txt", Lines({kHeader, W("2;Петрова;Анна;;Склад;;;;")})),
             {"--summary-json", Path("second.json")});
  ASSERT_EQ(r.exitCode, 0) << Show(r);
  ASSERT_EQ(Count(db, "SELECT COUNT(*) FROM CARDS"), 0);
  Isql(db, "ALTER TABLE CARDS DROP NOTE, ALTER LEVEL TYPE INTEGER; COMMIT;");

  r = Run({"-d", db, "-u", "SYSDBA", "--undo", journal::RunId(Path("second.json"))});
  EXPECT_EQ(r.exitCode, 1) << Show(r);
  for (const char* column : {"NOTE", "LEVEL"})
    EXPECT_NE(r.out.find("not known: card 6553602 of person 2: column " + std::string(column) +
                         " is no longer in CARDS as it was journaled"),
              std::string::npos)
        << Show(r);
  EXPECT_EQ(Value(db,
                  "SELECT FLAGS || '/' || LEVEL || '/' || USER_ID || '/' || STATUS FROM "
                  "CARDS WHERE CARD_NUM = 6553602"),
            "7/1/2/1");
}

TEST_F(LomaxitImport, ARunWithoutAJournalKeepsNoneAndCannotBeTakenBack) {
  const std::string db = NewDatabase("no-journal");
  const std::string file = Write("people.txt", Lines({kHeader, W("1;Иванов;Иван;;Склад;;;;")}));
  ProcessResult r = Import(db, file, {"--no-journal", "--summary-json", Path("s.json")});
  ASSERT_EQ(r.exitCode, 0) << Show(r);
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM USERS WHERE USER_ID = 1"), 1);
  // null without quotes, not an empty identifier.
  EXPECT_NE(ReadFile(Path("s.json")).find("\"run_id\": null"), std::string::npos);
  // The overloads with an error code do not throw, so a folder that was never created is as good
  // as an empty one.
  std::error_code ec;
  EXPECT_FALSE(fs::exists(dir_ + "/xdg/lomaxit", ec) && !fs::is_empty(dir_ + "/xdg/lomaxit", ec));
  r = Run({"-d", db, "-u", "SYSDBA", "--undo", "last"});
  // "last" finds no run to take back. That is an error of its own, code 2, and the person imported
  // without a journal stays.
  EXPECT_EQ(r.exitCode, 2) << Show(r);
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM USERS WHERE USER_ID = 1"), 1);
}

// A run that numbers new people itself says that it moved the generator of USER_ID, with its
// name and its new value, in the summary and its JSON; the dry run says it in its plan only.
TEST_F(LomaxitImport, TheGeneratorOfUserIdIsToldInTheSummaryTheJsonAndTheDryRunPlan) {
  const std::string db = NewDatabase("generator");
  Isql(db,
       "CREATE GENERATOR G_USERS;\nSET TERM ^;\nCREATE TRIGGER USERS_BI FOR USERS ACTIVE BEFORE "
       "INSERT AS BEGIN IF (NEW.USER_ID IS NULL) THEN NEW.USER_ID = GEN_ID(G_USERS, 1); END^\n"
       "SET TERM ;^\nINSERT INTO USERS (FAMILY) VALUES ('Own');\nCOMMIT;\n");
  const std::string profile = Write("names.profile", "[Columns]\nLastName=0\n");
  const std::string file = Write("names.txt", Lines({"Anna", "Boris"}));
  const std::string json = Path("summary.json");
  const std::vector<std::string> args = {
      "-p", profile, "-d", db, "-u", "SYSDBA", "--no-skip-first-line", "--summary-json", json};
  auto run = [&](bool dryRun) {
    std::vector<std::string> a = args;
    if (dryRun) a.push_back("--dry-run");
    a.push_back(file);
    return Run(a);
  };

  ProcessResult r = run(true);
  EXPECT_EQ(r.exitCode, 0) << Show(r);
  EXPECT_NE(r.out.find("generator G_USERS (a BEFORE INSERT trigger of USERS) would be advanced "
                       "from 1 to 3"),
            std::string::npos)
      << Show(r);
  std::string summary = ReadFile(json);
  EXPECT_NE(summary.find("\"after\": 3"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"advanced\": false"), std::string::npos) << summary;
  EXPECT_EQ(Count(db, "SELECT GEN_ID(G_USERS, 0) FROM RDB$DATABASE"), 1);

  r = run(false);
  EXPECT_EQ(r.exitCode, 0) << Show(r);
  EXPECT_NE(r.err.find("generator G_USERS (a BEFORE INSERT trigger of USERS) advanced from 1 to 3"),
            std::string::npos)
      << Show(r);
  summary = ReadFile(json);
  EXPECT_NE(summary.find("\"name\": \"G_USERS\""), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"after\": 3"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"advanced\": true"), std::string::npos) << summary;
  EXPECT_EQ(Count(db, "SELECT GEN_ID(G_USERS, 0) FROM RDB$DATABASE"), 3);
}

// A run into A taken back on B, another database holding the same people (made from A with a
// backup and a restore), would delete them there: refused unless asked for by name. A copy of
// A's file, under another path, is A all the same.
TEST_F(LomaxitImport, UndoRefusesADatabaseOtherThanTheOneTheRunWroteTo) {
  const std::string a = NewDatabase("undo-a");
  const std::string emptyState = journal::State(a);
  const std::string file = Write(
      "people.txt", Lines({kHeader, W("1;Иванов;Иван;;Склад;;;100,1;"),
                           W("2;Петрова;Анна;;Офис;;;100,2;"), W("3;Сидоров;Олег;;Склад;;;;")}));
  ProcessResult r = Import(a, file, {"--summary-json", Path("run.json")});
  ASSERT_EQ(r.exitCode, 0) << Show(r);
  const std::string run = journal::RunId(Path("run.json"));
  ASSERT_FALSE(run.empty());
  const std::string imported = journal::State(a);
  ASSERT_NE(imported, emptyState);
  const std::string b = RestoredDatabase(a, "undo-b");
  const std::string copy = Path("moved/a-copy.fdb");
  fs::create_directories(Path("moved"));
  fs::copy_file(a, copy);
  ASSERT_EQ(journal::State(b), imported);

  // B: refused, the plan as well, and B is as it was.
  for (const std::vector<std::string>& extra :
       std::vector<std::vector<std::string>>{{}, {"--dry-run"}}) {
    std::vector<std::string> args = {"-d", b, "-u", "SYSDBA", "--undo", run};
    args.insert(args.end(), extra.begin(), extra.end());
    r = Run(args);
    EXPECT_EQ(r.exitCode, 2) << Show(r);
    EXPECT_NE(r.err.find(b + " is not the database run " + run + " wrote to"), std::string::npos)
        << Show(r);
    EXPECT_NE(r.err.find("--undo-any-database"), std::string::npos) << Show(r);
    EXPECT_EQ(r.out, "") << Show(r);
    EXPECT_EQ(journal::State(b), imported);
  }
  // The copy: the same database under another name, taken back; A itself is left alone.
  r = Run({"-d", copy, "-u", "SYSDBA", "--undo", run});
  EXPECT_EQ(r.exitCode, 0) << Show(r);
  EXPECT_EQ(journal::State(copy), emptyState);
  EXPECT_EQ(journal::State(a), imported);
  // Each undo is a run of the journal that names the database it reached: the refused one B,
  // the one taken back the run's own.
  {
    job::JournalRun imports;
    ASSERT_TRUE(job::ReadJournal(dir_ + "/xdg/lomaxit/" + run + ".journal", &imports).ok());
    ASSERT_TRUE(imports.database.has_value());
    int refused = 0, done = 0;
    for (const std::string& path : job::ListRunFiles(dir_ + "/xdg/lomaxit")) {
      job::JournalRun undo;
      ASSERT_TRUE(job::ReadJournal(path, &undo).ok());
      if (undo.info.kind != "undo") continue;
      ASSERT_TRUE(undo.database.has_value() && undo.summary.has_value()) << path;
      const bool ok = undo.summary->status == "ok";
      (ok ? done : refused) += 1;
      EXPECT_EQ(*undo.database == *imports.database, ok) << path;
    }
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(done, 1);
  }
  // B, asked for by name.
  r = Run({"-d", b, "-u", "SYSDBA", "--undo", run, "--undo-any-database"});
  EXPECT_EQ(r.exitCode, 0) << Show(r);
  EXPECT_EQ(journal::State(b), emptyState);
  // And A, the database the journal names, without -d.
  r = Run({"-u", "SYSDBA", "--undo", run});
  EXPECT_EQ(r.exitCode, 0) << Show(r);
  EXPECT_EQ(journal::State(a), emptyState);
}

// A journal written before runs recorded their database cannot say which one it was.
TEST_F(LomaxitImport, UndoOfAnOldJournalWithoutItsDatabaseNeedsToBeAskedFor) {
  const std::string db = NewDatabase("undo-old");
  const std::string emptyState = journal::State(db);
  const std::string file =
      Write("people.txt",
            Lines({kHeader, W("1;Иванов;Иван;;Склад;;;100,1;"), W("2;Петрова;Анна;;Офис;;;;")}));
  ProcessResult r = Import(db, file, {"--summary-json", Path("run.json")});
  ASSERT_EQ(r.exitCode, 0) << Show(r);
  const std::string run = journal::RunId(Path("run.json"));
  RewriteAsFirstJournalFormat(dir_ + "/xdg/lomaxit/" + run + ".journal");
  const std::string imported = journal::State(db);

  r = Run({"-u", "SYSDBA", "--undo", run});
  EXPECT_EQ(r.exitCode, 2) << Show(r);
  EXPECT_NE(r.err.find("does not say which database it wrote to"), std::string::npos) << Show(r);
  EXPECT_NE(r.err.find("add --undo-any-database"), std::string::npos) << Show(r);
  EXPECT_EQ(journal::State(db), imported);
  // Still listed as it always was.
  r = Run({"--runs"});
  EXPECT_NE(r.out.find(run + "  "), std::string::npos) << Show(r);
  EXPECT_EQ(r.out.find("unreadable"), std::string::npos) << Show(r);

  r = Run({"-u", "SYSDBA", "--undo", run, "--undo-any-database"});
  EXPECT_EQ(r.exitCode, 0) << Show(r);
  EXPECT_EQ(journal::State(db), emptyState);
}

// A journal others may change could make an undo write anything: refused. One others may read
// is used, with a warning.
TEST_F(LomaxitImport, UndoRefusesAJournalOthersMayChangeAndWarnsOfOneTheyMayRead) {
  const std::string db = NewDatabase("undo-modes");
  const std::string file =
      Write("people.txt", Lines({kHeader, W("1;Иванов;Иван;;Склад;;;100,1;")}));
  ProcessResult r = Import(db, file, {"--summary-json", Path("run.json")});
  ASSERT_EQ(r.exitCode, 0) << Show(r);
  const std::string run = journal::RunId(Path("run.json"));
  const std::string folder = dir_ + "/xdg/lomaxit";
  const std::string path = folder + "/" + run + ".journal";
  const std::string imported = journal::State(db);
  struct Case {
    mode_t file, folder;
    int exitCode;
    const char* said;  // on standard error
  };
  const Case cases[] = {
      {0600, 0700, 0, nullptr},
      {0640, 0700, 0, "may be read by others than its owner (mode 0640)"},
      {0644, 0700, 0, "may be read by others than its owner (mode 0644)"},
      {0620, 0700, 2, "may be changed by others than its owner (mode 0620)"},
      {0666, 0700, 2, "may be changed by others than its owner (mode 0666)"},
      {0600, 0777, 2, "folder"},
      {0600, 01777, 2, "may be changed by others than its owner (mode 1777)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "file " << std::oct << c.file << ", folder " << c.folder);
    ASSERT_EQ(chmod(path.c_str(), c.file), 0);
    ASSERT_EQ(chmod(folder.c_str(), c.folder), 0);
    r = Run({"-u", "SYSDBA", "--undo", run, "--dry-run"});
    EXPECT_EQ(r.exitCode, c.exitCode) << Show(r);
    if (c.said != nullptr) {
      EXPECT_NE(r.err.find(c.said), std::string::npos) << Show(r);
    } else {
      EXPECT_EQ(r.err.find("others"), std::string::npos) << Show(r);
    }
    // Refused: nothing planned. Used: the plan.
    EXPECT_EQ(r.out.find("deleted (the run inserted them)") != std::string::npos, c.exitCode == 0)
        << Show(r);
    EXPECT_EQ(journal::State(db), imported);
  }
  chmod(folder.c_str(), 0700);
}

}  // namespace
}  // namespace lomaxit::test
