// lomaxit-import as a process, interrupted mid-run. The run goes through the proxy, which holds
// the conversation at a chosen turn: the signal arrives while the process waits in a server
// call of a line in the middle of the file, whatever the machine's speed, and the conversation
// goes on only once the signal is sent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "db/writer.h"
#include "tests/cli/process.h"
#include "tests/db/db_test_support.h"
#include "tests/faults/proxy.h"
#include "tests/support/require.h"
#include "tests/support/testdb.h"

namespace lomaxit::test {
namespace {

namespace fs = std::filesystem;

// A run of one line a transaction costs three turns a call of up to 64 lines (start, the call,
// commit): this turn lies some thousands of lines into the file, well past the connect and the
// schema step, and far before its end.
constexpr uint64_t kPauseTurn = 300;
constexpr int kLines = 40000;
constexpr auto kHangGuard = std::chrono::seconds(120);
// The attachments of other clients through the server (the import's), but the probe's own.
constexpr const char* kOtherAttachments =
    "SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION AND "
    "MON$REMOTE_PROTOCOL IS NOT NULL";

class InterruptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = LocalServer();
    LOMAXIT_REQUIRE(server_.available(), "no local Firebird server");
    static int n = 0;
    dir_ = TempDir() + "/interrupt-" + std::to_string(++n);
    fs::create_directories(dir_ + "/xdg");
    path_ = NewServerDatabase("interrupt");
    probe_ = std::make_unique<Probe>(server_.host + ":" + path_, server_.user, server_.password);
    file_ = dir_ + "/big.txt";
    // A bad line now and then, so that the rejects log is written along the way.
    const std::string command = std::string(LOMAXIT_GEN_PEOPLE) + " --clean --bad 400 " +
                                std::to_string(kLines) + " 7 > '" + file_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  // Starts lomaxit-import on the big file through the proxy, held at kPauseTurn.
  std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& extra) {
    proxy_.PauseAtTurn(kPauseTurn);
    return Launch(proxy_.Through(path_), file_, extra);
  }

  // lomaxit-import of `file` into `database`, per line.
  std::unique_ptr<ChildProcess> Launch(const std::string& database, const std::string& file,
                                       const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {LOMAXIT_IMPORT_BIN,
                                     "-p",
                                     std::string(LOMAXIT_DEMO_DIR) + "/people.profile",
                                     "-d",
                                     database,
                                     "-u",
                                     server_.user,
                                     "--skip-first-line"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(file);
    ProcessOptions o;
    o.env["XDG_CONFIG_HOME"] = dir_ + "/xdg";
    o.env["XDG_DATA_HOME"] = dir_ + "/xdg";
    o.env["LOMAXIT_DEFAULTS_FILE"] = dir_ + "/no-defaults.ini";
    o.env["LOMAXIT_PASSWORD"] = server_.password;
    return std::make_unique<ChildProcess>(argv, o);
  }

  // Every committed line is there whole, and no other: each person has its card, and the
  // people are exactly the lines reported inserted.
  void ExpectWholeLines(int64_t inserted, int64_t records) {
    EXPECT_EQ(probe_->Count("USERS"), inserted);
    EXPECT_EQ(probe_->Count("CARDS"), inserted);
    EXPECT_EQ(
        probe_->Count("USERS u", "NOT EXISTS (SELECT 1 FROM CARDS c WHERE c.USER_ID = u.USER_ID)"),
        0);
    // The people are those of the first lines: the identifiers stop where the run stopped.
    EXPECT_LE(std::stoll(probe_->Value("SELECT COALESCE(MAX(USER_ID), 0) FROM USERS")), records);
  }

  ServerAccess server_;
  TcpProxy proxy_;
  std::string dir_, path_, file_;
  std::unique_ptr<Probe> probe_;
};

std::string Show(const ProcessResult& r) {
  return "exit " + std::to_string(r.exitCode) + ", signal " + std::to_string(r.signal) +
         "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

class InterruptSignalTest : public InterruptTest, public ::testing::WithParamInterface<int> {};

TEST_P(InterruptSignalTest, FinishesTheLineAndStops) {
  const std::string rejects = dir_ + "/bad.txt", json = dir_ + "/summary.json";
  auto child = Start({"--rejects", rejects, "--summary-json", json});
  ASSERT_TRUE(proxy_.WaitPaused(kHangGuard)) << "the run never reached the held turn";
  const int committedAtPause = probe_->Count("USERS");
  child->Signal(GetParam());
  proxy_.Resume();
  const ProcessResult r = child->Wait();

  EXPECT_EQ(r.exitCode, 130) << Show(r);
  EXPECT_NE(r.err.find("interrupted"), std::string::npos) << Show(r);
  const std::string s = ReadFile(json);
  EXPECT_NE(s.find("\"interrupted\": true"), std::string::npos) << s;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(s, m, std::regex("\"records\": (\\d+)"))) << s;
  const int64_t records = std::stoll(m[1]);
  ASSERT_TRUE(std::regex_search(s, m, std::regex("\"inserted\": (\\d+)"))) << s;
  const int64_t inserted = std::stoll(m[1]);
  EXPECT_LT(records, kLines);
  EXPECT_GT(inserted, 0);
  // The call the signal came in was finished (its lines, each committed on its own, are the
  // current line), and no line after it was started.
  EXPECT_GE(inserted, committedAtPause);
  EXPECT_LE(inserted, committedAtPause + static_cast<int64_t>(db::Writer::kLinesPerCall));
  ExpectWholeLines(inserted, records);
}

INSTANTIATE_TEST_SUITE_P(Interrupt, InterruptSignalTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                           return std::string(info.param == SIGINT ? "Sigint" : "Sigterm");
                         });

// Whether process `pid` waits for a file lock (flock) that another process holds.
bool WaitsForAFileLock(int pid) {
  const std::string locks = ReadFile("/proc/locks");
  const std::regex waiter("-> FLOCK +ADVISORY +WRITE +" + std::to_string(pid) + " ");
  return std::regex_search(locks, waiter);
}

// A connect that does not end: through the server, one that accepts the connection and never
// answers (the proxy holds the client's first words); embedded, an engine that waits for its
// lock files (the test holds the engine's first lock, in a lock folder of the child's alone).
// The signal ends the wait for it, and the program ends as interrupted. The time limit of the
// child lies below the connect's own (30 s), so a program that waits for that limit, or for
// the lock, fails here.
TEST_P(InterruptSignalTest, EndsAConnectThatHangs) {
  for (const bool embedded : {false, true}) {
    SCOPED_TRACE(embedded ? "embedded, the engine's lock held" : "the server silent");
    const std::string json = dir_ + (embedded ? "/embedded.json" : "/server.json");
    const std::string lockFolder = dir_ + "/locks";
    const std::string embeddedPath = embedded ? NewDatabase("connect-held") : "";
    int held = -1;
    if (embedded) {
      fs::create_directories(lockFolder);
      held = open((lockFolder + "/fb_init").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      ASSERT_GE(held, 0) << std::strerror(errno);
      ASSERT_EQ(flock(held, LOCK_EX), 0) << std::strerror(errno);
    } else {
      proxy_.PauseAtTurn(proxy_.turns() + 1);
    }
    std::vector<std::string> argv = {LOMAXIT_IMPORT_BIN,
                                     "-p",
                                     std::string(LOMAXIT_DEMO_DIR) + "/people.profile",
                                     "-d",
                                     embedded ? embeddedPath : proxy_.Through(path_),
                                     "-u",
                                     server_.user,
                                     "--summary-json",
                                     json,
                                     file_};
    ProcessOptions o;
    o.env["XDG_CONFIG_HOME"] = dir_ + "/xdg";
    o.env["XDG_DATA_HOME"] = dir_ + "/xdg";
    o.env["LOMAXIT_DEFAULTS_FILE"] = dir_ + "/no-defaults.ini";
    o.env["LOMAXIT_PASSWORD"] = server_.password;
    if (embedded) o.env["FIREBIRD_LOCK"] = lockFolder;
    o.timeoutSeconds = 20;
    ChildProcess child(argv, o);
    if (embedded) {
      bool waiting = false;
      for (int i = 0; i < 12000 && !waiting; ++i) {
        waiting = WaitsForAFileLock(child.pid());
        if (!waiting) usleep(10000);
      }
      ASSERT_TRUE(waiting) << "the connect never waited for the engine's lock";
    } else {
      ASSERT_TRUE(proxy_.WaitPaused(kHangGuard)) << "the connect never reached the proxy";
    }
    child.Signal(GetParam());
    // Neither resumed nor let go: only the program can end the wait.
    const ProcessResult r = child.Wait();
    if (embedded)
      close(held);
    else
      proxy_.Resume();
    EXPECT_EQ(r.exitCode, 130) << Show(r);
    EXPECT_NE(r.err.find("interrupted while connecting"), std::string::npos) << Show(r);
    const std::string summary = fs::exists(json) ? ReadFile(json) : "";
    EXPECT_NE(summary.find("\"exit_code\": 130"), std::string::npos) << summary;
    if (embedded) {
      EXPECT_EQ(Probe(embeddedPath).Count("USERS"), 0);
    } else {
      EXPECT_EQ(probe_->Count("USERS"), 0);
    }
  }
}

// While the run is under way (held in a call), what other processes can see of it: no
// password on its command line, and no core file allowed.
TEST_F(InterruptTest, RunningProcessShowsNoPasswordAndWritesNoCore) {
  const std::string rejects = dir_ + "/bad.txt";
  // The child inherits this limit; the program must lower it itself.
  rlimit saved{};
  getrlimit(RLIMIT_CORE, &saved);
  rlimit allowed = saved;
  allowed.rlim_cur = saved.rlim_max;
  setrlimit(RLIMIT_CORE, &allowed);
  auto child = Start({"--rejects", rejects});
  setrlimit(RLIMIT_CORE, &saved);
  ASSERT_TRUE(proxy_.WaitPaused(kHangGuard)) << "the run never reached the held turn";
  const std::string proc = "/proc/" + std::to_string(child->pid());
  const std::string cmdline = ReadFile(proc + "/cmdline");
  const std::string limits = ReadFile(proc + "/limits");
  child->Signal(SIGINT);
  proxy_.Resume();
  const ProcessResult r = child->Wait();

  EXPECT_EQ(r.exitCode, 130) << Show(r);
  ASSERT_FALSE(cmdline.empty());
  EXPECT_EQ(cmdline.find(server_.password), std::string::npos);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(limits, m, std::regex("Max core file size\\s+(\\S+)"))) << limits;
  EXPECT_EQ(m[1], "0");
  EXPECT_EQ((r.out + r.err + ReadFile(rejects + ".log")).find(server_.password), std::string::npos)
      << Show(r);
}

// Waits until the child sleeps in its wait for input (a FIFO without a writer yet, or without
// more lines): /proc says so where it may be read (the program makes itself non-dumpable, so only
// root sees its system call), else its state does.
// With `fds`, only a wait on that many descriptors counts (the second argument of poll and
// ppoll): the input's wait watches two (the input and the request to stop), the client
// library's wait for the server one.
bool WaitUntilBlocked(int pid, std::initializer_list<int> calls, int fds = 0) {
  const std::string proc = "/proc/" + std::to_string(pid);
  for (int i = 0; i < 2000; ++i) {
    const std::string syscall = ReadFile(proc + "/syscall");
    if (!syscall.empty() && syscall != "running\n") {
      std::istringstream args(syscall);
      int nr = -1;
      std::string first, second;
      args >> nr >> first >> second;
      const bool fdsMatch = fds == 0 || std::strtoull(second.c_str(), nullptr, 16) ==
                                            static_cast<unsigned long long>(fds);
      for (const int c : calls)
        if (nr == c && fdsMatch) return true;
    } else if (syscall.empty()) {
      const std::string stat = ReadFile(proc + "/stat");
      const size_t paren = stat.rfind(')');
      if (paren != std::string::npos && stat.compare(paren + 2, 1, "S") == 0) return true;
    }
    usleep(10000);
  }
  return false;
}

// A FIFO in the test's folder, and a writer that holds it open (the reader then waits for
// more instead of seeing its end).
class Fifo {
 public:
  explicit Fifo(const std::string& path) : path_(path) {
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
  }
  ~Fifo() {
    if (fd_ >= 0) close(fd_);
  }
  // Opens the write end (blocks until the reader opens) and writes `bytes`.
  void Write(const std::string& bytes) {
    if (fd_ < 0) fd_ = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd_, 0) << std::strerror(errno);
    ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  const std::string& path() const { return path_; }
  // Bytes written and not yet read.
  int Unread() const {
    int n = -1;
    return fd_ >= 0 && ioctl(fd_, FIONREAD, &n) == 0 ? n : -1;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

constexpr int kPoll = 7, kPpoll = 271;  // x86_64 system call numbers

// The row records on the disk in the journal of the run of `input`.
int JournalRows(const std::string& folder, const std::string& input) {
  int rows = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string text = ReadFile(entry.path().string());
    if (text.find(input) == std::string::npos) continue;
    for (size_t at = 0; at < text.size();) {
      const size_t end = text.find('\n', at);
      if (end == std::string::npos) break;
      if (end - at > 9 && text[at + 9] == 'R') ++rows;
      at = end + 1;
    }
  }
  return rows;
}

// lomaxit-import on `db` without the proxy.
std::vector<std::string> Direct(const std::string& db, const ServerAccess& s) {
  return {LOMAXIT_IMPORT_BIN,
          "-p",
          std::string(LOMAXIT_DEMO_DIR) + "/people.profile",
          "-d",
          db,
          "-u",
          s.user};
}

// Every wait that can block ends soon after the first SIGTERM, with what was done committed and
// reported: a password FIFO nobody writes to, an input FIFO that stops giving lines (in the run,
// and in the count of the lines left after an empty line), and a server call that does not
// return (a held proxy, with no statement time limit to end it otherwise).
TEST_F(InterruptTest, EveryBlockingWaitEndsOnTheSignal) {
  const std::string db = server_.host + ":" + path_;
  const std::string clean = dir_ + "/clean.txt";
  ASSERT_EQ(
      std::system((std::string(LOMAXIT_GEN_PEOPLE) + " --clean 2000 7 > '" + clean + "'").c_str()),
      0);
  const std::string people = ReadFile(clean);
  // The header and whole lines past the first 64 KiB, which the reader takes in before the
  // first line (to settle the line ends).
  size_t cut = 0;
  int lines = -1;
  while (cut < 70000) {
    cut = people.find('\n', cut) + 1;
    ++lines;
  }
  const std::string firstLines = people.substr(0, cut);
  ProcessOptions o;
  o.env["XDG_CONFIG_HOME"] = dir_ + "/xdg";
  o.env["XDG_DATA_HOME"] = dir_ + "/xdg";
  o.env["LOMAXIT_DEFAULTS_FILE"] = dir_ + "/no-defaults.ini";
  o.env["LOMAXIT_PASSWORD"] = server_.password;

  {
    SCOPED_TRACE("a password FIFO nobody writes to");
    Fifo password(dir_ + "/password.fifo");
    ProcessOptions noPassword = o;
    noPassword.env["LOMAXIT_PASSWORD"] = std::nullopt;
    std::vector<std::string> argv = Direct(db, server_);
    argv.insert(argv.end(), {"--password-file", password.path(), file_});
    ChildProcess child(argv, noPassword);
    ASSERT_TRUE(WaitUntilBlocked(child.pid(), {kPoll, kPpoll}));
    child.Signal(SIGTERM);
    const ProcessResult r = child.Wait();
    EXPECT_EQ(r.exitCode, 130) << Show(r);
    EXPECT_EQ(probe_->Count("USERS"), 0);
  }
  for (const bool emptyLineFirst : {false, true}) {
    SCOPED_TRACE(emptyLineFirst ? "an input FIFO that goes on after an empty line"
                                : "an input FIFO that stops giving lines");
    Fifo input(dir_ + (emptyLineFirst ? "/after-empty.fifo" : "/input.fifo"));
    const std::string json = input.path() + ".json";
    std::vector<std::string> argv = Direct(db, server_);
    argv.insert(argv.end(), {"--skip-first-line", "--summary-json", json, input.path()});
    ChildProcess child(argv, o);
    input.Write(firstLines + (emptyLineFirst ? "\r\n" + people.substr(cut, 200) : ""));
    // Every line given is imported; then the reader waits for more.
    for (int i = 0; i < 12000 && probe_->Count("USERS") < lines; ++i) usleep(10000);
    ASSERT_EQ(probe_->Count("USERS"), lines);
    // The rows are visible once each has committed inside its call, before the call's own
    // commit has answered: wait for the wait on the input itself.
    ASSERT_TRUE(WaitUntilBlocked(child.pid(), {kPoll, kPpoll}, 2));
    // What it imported is in its journal on the disk before it waits.
    EXPECT_EQ(JournalRows(dir_ + "/xdg/lomaxit", input.path()), lines);
    child.Signal(SIGTERM);
    const ProcessResult r = child.Wait();
    EXPECT_EQ(r.exitCode, 130) << Show(r);
    EXPECT_EQ(probe_->Count("USERS"), lines);
    const std::string s = ReadFile(json);
    EXPECT_NE(s.find("\"interrupted\": true"), std::string::npos) << s;
    EXPECT_NE(s.find("\"inserted\": " + std::to_string(lines)), std::string::npos) << s;
    probe_->Exec("DELETE FROM CARDS");
    probe_->Exec("DELETE FROM USERS");
  }
  {
    // The engine in the process: its detach after the stop must not be taken for a wait that
    // the signal ended (it reads errno after calls that succeeded).
    SCOPED_TRACE("an input FIFO that stops giving lines, embedded engine");
    const std::string embedded = NewDatabase("interrupt-embedded");
    Fifo input(dir_ + "/embedded.fifo");
    const std::string json = input.path() + ".json";
    std::vector<std::string> argv = Direct(embedded, server_);
    argv.insert(argv.end(), {"--skip-first-line", "--summary-json", json, input.path()});
    ChildProcess child(argv, o);
    input.Write(firstLines);
    // The database is the process's alone: every line is in once it waits with the FIFO empty.
    bool waiting = false;
    for (int i = 0; i < 12000 && !waiting; ++i) {
      waiting = input.Unread() == 0 && WaitUntilBlocked(child.pid(), {kPoll, kPpoll});
      if (!waiting) usleep(10000);
    }
    ASSERT_TRUE(waiting);
    child.Signal(SIGTERM);
    const ProcessResult r = child.Wait();
    EXPECT_EQ(r.exitCode, 130) << Show(r);
    EXPECT_NE(ReadFile(json).find("\"inserted\": " + std::to_string(lines)), std::string::npos);
    EXPECT_EQ(Probe(embedded).Count("USERS"), lines);
  }
  {
    SCOPED_TRACE("a server call that does not return");
    auto child = Start({"--statement-timeout", "0"});
    ASSERT_TRUE(proxy_.WaitPaused(kHangGuard)) << "the run never reached the held turn";
    const int committedAtPause = probe_->Count("USERS");
    child->Signal(SIGTERM);
    // Not resumed: only the program can end the wait.
    const ProcessResult r = child->Wait();
    proxy_.Resume();
    EXPECT_EQ(r.exitCode, 130) << Show(r);
    EXPECT_NE(r.err.find("interrupted"), std::string::npos) << Show(r);
    // The held bytes reach the server only now: when they are a call of many lines, the server
    // runs it after the program has gone. Counted once the server has let the attachment go.
    proxy_.Cut();
    const auto guard = std::chrono::steady_clock::now() + kHangGuard;
    while (probe_->Value(kOtherAttachments) != "0")
      ASSERT_LT(std::chrono::steady_clock::now(), guard) << "the run's attachment stayed";
    // Whole lines only: each line of the held call (many lines, each committed on its own) was
    // committed by the server or not at all.
    const int stored = probe_->Count("USERS");
    EXPECT_GE(stored, committedAtPause);
    EXPECT_LE(stored, committedAtPause + static_cast<int>(db::Writer::kLinesPerCall)) << stored;
    ExpectWholeLines(stored, kLines);
  }
}

// The tables an import writes, row by row, for comparing two databases.
std::string Tables(Probe& p) {
  std::string out;
  for (const char* sql :
       {"SELECT USER_ID, FAMILY, NAME, FNAME, \"GROUP\", PHONE, BIRTHDAY, DEPT_ID, ACC_LVL FROM "
        "USERS ORDER BY USER_ID",
        "SELECT CARD_NUM, USER_ID, STATUS FROM CARDS ORDER BY CARD_NUM",
        "SELECT DEPT_ID, NAME FROM DEPARTMENTS ORDER BY DEPT_ID"})
    for (const auto& row : p.Rows(sql)) {
      for (const auto& v : row) out += v + "|";
      out += "\n";
    }
  return out;
}

// kill -9 of the importer while a call of many lines waits at the server's door (the held
// bytes then reach the server without their client, or never): every line is stored whole or
// not at all, the database validates clean, and the same file run again ends where a run that
// was never killed ends.
TEST_F(InterruptTest, KilledMidRunLeavesWholeLinesAndARerunEndsAsACleanRun) {
  const std::string file = dir_ + "/some.txt";
  const std::string command = std::string(LOMAXIT_GEN_PEOPLE) + " --clean 3000 7 > '" + file + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  proxy_.PauseAtTurn(60);
  auto child = Launch(proxy_.Through(path_), file);
  ASSERT_TRUE(proxy_.WaitPaused(kHangGuard)) << "the run never reached the held turn";
  child->Signal(SIGKILL);
  const ProcessResult killed = child->Wait();
  EXPECT_EQ(killed.signal, SIGKILL) << Show(killed);
  proxy_.Resume();
  proxy_.Cut();
  // The server lets the attachment go once it finds its client gone.
  const auto guard = std::chrono::steady_clock::now() + kHangGuard;
  while (probe_->Value(kOtherAttachments) != "0")
    ASSERT_LT(std::chrono::steady_clock::now(), guard) << "the killed run's attachment stayed";

  const int stored = probe_->Count("USERS");
  EXPECT_GT(stored, 0);
  EXPECT_LT(stored, 3000);
  ExpectWholeLines(stored, 3000);
  probe_.reset();
  const std::string where = server_.host + ":" + path_;
  const std::string check = "gfix -v -full -user '" + server_.user + "' -password '" +
                            server_.password + "' '" + where + "' 2>&1";
  FILE* pipe = popen(check.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string said;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) said += buffer;
  EXPECT_EQ(pclose(pipe), 0) << said;
  EXPECT_EQ(said, "");

  const ProcessResult rerun = Launch(where, file)->Wait();
  EXPECT_EQ(rerun.exitCode, 0) << Show(rerun);
  const std::string clean = NewServerDatabase("interrupt-clean");
  const ProcessResult once = Launch(server_.host + ":" + clean, file)->Wait();
  EXPECT_EQ(once.exitCode, 0) << Show(once);
  Probe a(where, server_.user, server_.password),
      b(server_.host + ":" + clean, server_.user, server_.password);
  EXPECT_EQ(a.Count("USERS"), 3000);
  EXPECT_EQ(Tables(a), Tables(b));
}

// The journal of a run cut off: every committed line is in it, or among the lines of a call
// it recorded before the call ran, so that taking the run back leaves the database as it was
// before the run (here: empty) but for such lines, and the undo says what the journal could
// not know (the run never ended, the lines of the cut call).
class KilledRunTest : public InterruptTest,
                      public ::testing::WithParamInterface<std::vector<std::string>> {
 protected:
  // What the undo left: nothing; in the per-line mode, where the server commits a call's rows
  // before their records can be written, no more than the lines the undo names as a call whose
  // rows it may lack.
  void ExpectTakenBack(const ProcessResult& undo) {
    int64_t uncertain = 0;
    const std::regex call("lines ([0-9]+) to ([0-9]+) were sent in one call");
    for (auto it = std::sregex_iterator(undo.out.begin(), undo.out.end(), call);
         it != std::sregex_iterator(); ++it)
      uncertain += std::stoll((*it)[2]) - std::stoll((*it)[1]) + 1;
    if (!GetParam().empty()) {
      EXPECT_EQ(uncertain, 0) << Show(undo);
    }
    for (const char* table : {"USERS", "CARDS", "DEPARTMENTS"})
      EXPECT_LE(probe_->Count(table), uncertain) << table << "\n" << Show(undo);
  }
};

TEST_P(KilledRunTest, UndoTakesBackWhatWasCommitted) {
  auto child = Start(GetParam());
  ASSERT_TRUE(proxy_.WaitPaused(kHangGuard)) << "the run never reached the held turn";
  child->Signal(SIGKILL);
  const ProcessResult killed = child->Wait();
  EXPECT_EQ(killed.signal, SIGKILL) << Show(killed);
  proxy_.Resume();
  proxy_.Cut();  // the server drops the dead client's transaction
  ASSERT_GT(probe_->Count("USERS"), 0) << "nothing was committed before the kill";

  ProcessOptions o;
  o.env["XDG_CONFIG_HOME"] = dir_ + "/xdg";
  o.env["XDG_DATA_HOME"] = dir_ + "/xdg";
  o.env["LOMAXIT_DEFAULTS_FILE"] = dir_ + "/no-defaults.ini";
  o.env["LOMAXIT_PASSWORD"] = server_.password;
  const ProcessResult r = RunProcess(
      {LOMAXIT_IMPORT_BIN, "-d", server_.host + ":" + path_, "-u", server_.user, "--undo", "last"},
      o);
  EXPECT_EQ(r.exitCode, 1) << Show(r);
  EXPECT_NE(r.out.find("not known: the run did not end as runs end"), std::string::npos) << Show(r);
  EXPECT_EQ(r.out.find("conflict:"), std::string::npos) << Show(r);
  ExpectTakenBack(r);
}

INSTANTIATE_TEST_SUITE_P(Interrupt, KilledRunTest,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"--commit-every", "50"}),
                         [](const auto& info) {
                           return std::string(info.param.empty() ? "PerLine" : "Batches");
                         });

// A journal that cannot grow (the file size limit stands for a full disk: writes fail as they
// would with ENOSPC) stops the run at once, and no line is committed without its record.
TEST_P(KilledRunTest, AJournalThatCannotBeWrittenStopsTheRun) {
  // The limit binds the journal alone: the database is the server's file, and no report file
  // is asked for. SIGXFSZ ignored turns the limit into a failed write.
  std::string command = "trap '' XFSZ; ulimit -f 64; exec";
  for (const std::string& a : std::vector<std::string>{
           LOMAXIT_IMPORT_BIN, "-p", std::string(LOMAXIT_DEMO_DIR) + "/people.profile", "-d",
           server_.host + ":" + path_, "-u", server_.user, "--skip-first-line"})
    command += " '" + a + "'";
  for (const std::string& a : GetParam()) command += " '" + a + "'";
  command += " '" + file_ + "'";
  ProcessOptions o;
  o.env["XDG_CONFIG_HOME"] = dir_ + "/xdg";
  o.env["XDG_DATA_HOME"] = dir_ + "/xdg";
  o.env["LOMAXIT_DEFAULTS_FILE"] = dir_ + "/no-defaults.ini";
  o.env["LOMAXIT_PASSWORD"] = server_.password;
  const ProcessResult r = RunProcess({"/bin/sh", "-c", command}, o);
  EXPECT_EQ(r.exitCode, 3) << Show(r);
  EXPECT_NE(r.err.find("the journal could not be written"), std::string::npos) << Show(r);
  const int64_t committed = probe_->Count("USERS");
  EXPECT_GT(committed, 0);
  EXPECT_LT(committed, kLines / 2);

  const ProcessResult u = RunProcess(
      {LOMAXIT_IMPORT_BIN, "-d", server_.host + ":" + path_, "-u", server_.user, "--undo", "last"},
      o);
  EXPECT_EQ(u.out.find("conflict:"), std::string::npos) << Show(u);
  ExpectTakenBack(u);
}

}  // namespace
}  // namespace lomaxit::test
