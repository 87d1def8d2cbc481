// The job where no database is needed or none can be reached: a --check run, a machine without
// the Firebird client library, and the process guard. Runs on every platform (under Wine for
// the Windows build).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "job/import_job.h"
#include "job/process_guard.h"
#include "tests/support/portable.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#endif

namespace lomaxit::job {
namespace {

struct Recorder : JobObserver {
  std::vector<std::string> events;
  int connects = 0;
  void ConnectAttempted() override { ++connects; }
  void LineDone(const LineResult& l) override {
    events.push_back(std::to_string(l.lineNo) + (l.status.ok() ? " ok" : " " + l.status.message()));
  }
};

class JobWithoutDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("lomaxit-job-unit-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    request_.profilePath =
        Write("job.profile", "[Columns]\r\nId=0\r\nLastName=1\r\nDepartment=2\r\n");
    // Windows-1251 names and CR LF line ends, read as the bytes they are.
    request_.inputPath = Write("job.txt",
                               "Id;Name;Dept\r\n1;\xCF\xE5\xF2\xF0\xEE\xE2;D1\r\nx;C;D1\r\n"
                               "3;\xC8\xE2\xE0\xED;\xCE\xF2\xE4\xE5\xEB\r\n");
    request_.connection.Database = (dir_ / "none.fdb").string();
    request_.run.skipFirstLine = true;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::filesystem::path dir_;
  JobRequest request_;
};

TEST_F(JobWithoutDatabase, CheckCountsEveryLineAndConnectsNowhere) {
  request_.run.scope = Scope::kCheck;
  Recorder recorder;
  ImportJob job;
  const JobResult r = job.Execute(request_, recorder);
  EXPECT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.stage, Stage::kDone);
  EXPECT_EQ(r.records, 3);
  EXPECT_EQ(r.errors, 1);
  EXPECT_EQ(recorder.events,
            (std::vector<std::string>{"2 ok", "3 'x' is not a valid integer value", "4 ok"}));
  EXPECT_EQ(recorder.connects, 0);
}

// A machine without the client library: the connect fails with the library's name and the
// reason, as any failed connect does, and the job stops before its first line.
TEST_F(JobWithoutDatabase, AMissingClientLibraryFailsTheConnect) {
  // The library is looked for once per process, on first use; nothing before this test in
  // this process has used it.
  const std::string missing = (dir_ / "no-such-fbclient").string();
  test::SetEnv("LOMAXIT_FBCLIENT", missing);
  for (Scope scope : {Scope::kCommitPerLine, Scope::kDryRun}) {
    SCOPED_TRACE(static_cast<int>(scope));
    request_.run.scope = scope;
    Recorder recorder;
    ImportJob job;
    const JobResult r = job.Execute(request_, recorder);
    EXPECT_EQ(r.stage, Stage::kConnect);
    EXPECT_EQ(r.status.code(), Status::Code::kFailed) << r.status.message();
    EXPECT_NE(r.status.message().find("Firebird client library"), std::string::npos)
        << r.status.message();
    EXPECT_NE(r.status.message().find(missing), std::string::npos) << r.status.message();
    EXPECT_EQ(recorder.connects, 1);
    EXPECT_TRUE(recorder.events.empty());
    EXPECT_FALSE(job.Connected());
  }
}

TEST(ProcessGuard, ProtectsTheProcess) {
  ProtectProcessMemory();
#ifdef _WIN32
  EXPECT_NE(GetErrorMode() & SEM_FAILCRITICALERRORS, 0u);
  wchar_t folder[8] = L"x";
  // The current folder is out of the search for libraries: an empty folder set, not none.
  EXPECT_EQ(GetDllDirectoryW(8, folder), 0u);
  EXPECT_EQ(folder[0], L'\0');
#else
  rlimit core{};
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &core), 0);
  EXPECT_EQ(core.rlim_cur, 0u);
#ifdef __linux__
  EXPECT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
#endif
#endif
}

// The first interrupt only sets the flag; the program goes on to end its line.
TEST(InterruptHandler, FirstInterruptSetsTheFlag) {
  static volatile std::sig_atomic_t flag = 0;
  InstallInterruptHandler(&flag);
#ifdef _WIN32
  if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) GTEST_SKIP() << "no console to interrupt";
  // The console's handler runs on a thread of its own: wait for it, bounded against a hang.
  for (int i = 0; i < 2000 && flag == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
#else
  std::raise(SIGINT);
#endif
  EXPECT_EQ(flag, 1);
}

#ifndef _WIN32
TEST(InterruptHandlerDeathTest, SecondInterruptEndsTheProgram) {
  EXPECT_EXIT(
      {
        static volatile std::sig_atomic_t flag = 0;
        InstallInterruptHandler(&flag);
        std::raise(SIGTERM);
        if (flag != 1) std::_Exit(3);
        std::raise(SIGTERM);
        std::_Exit(4);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}
#endif

}  // namespace
}  // namespace lomaxit::job
