// lomaxit-import as a process, interrupted mid-run. The run goes through the proxy, which holds
// the conversation at a chosen turn: the signal arrives while the process waits in a server
// call of a line in the middle of the file, whatever the machine's speed, and the conversation
// goes on only once the signal is sent.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/cli/process.h"
#include "tests/db/db_test_support.h"
#include "tests/faults/proxy.h"
#include "tests/support/require.h"
#include "tests/support/testdb.h"

namespace lomaxit::test {
namespace {

namespace fs = std::filesystem;

// A run of one line a transaction costs three turns a line (start, the row's call, commit):
// this turn lies some hundreds of lines into the file, well past the connect and the schema
// step, and far before its end.
constexpr uint64_t kPauseTurn = 1500;
constexpr int kLines = 40000;
constexpr auto kHangGuard = std::chrono::seconds(120);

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
    std::vector<std::string> argv = {LOMAXIT_IMPORT_BIN,
                                     "-p",
                                     std::string(LOMAXIT_DEMO_DIR) + "/people.profile",
                                     "-d",
                                     proxy_.Through(path_),
                                     "-u",
                                     server_.user,
                                     "--skip-first-line"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(file_);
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
  // The line the signal came in was finished, and no line after it was started.
  EXPECT_GE(inserted, committedAtPause);
  EXPECT_LE(inserted, committedAtPause + 1);
  ExpectWholeLines(inserted, records);
}

INSTANTIATE_TEST_SUITE_P(Interrupt, InterruptSignalTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                           return std::string(info.param == SIGINT ? "Sigint" : "Sigterm");
                         });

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

}  // namespace
}  // namespace lomaxit::test
