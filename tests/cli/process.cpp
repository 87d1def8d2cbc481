/*
 * Starts a program with fork and execv, its input taken from /dev/null and its two output streams
 * sent to files, then waits on a pidfd under a deadline. Files instead of pipes mean the child
 * cannot stall on a full pipe while nobody reads. Wait reaps the child, sets waited_ and only then
 * reads the files; after that neither Signal nor the destructor uses the pid, which the system may
 * have given to another process.
 */
#include "tests/cli/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "tests/support/testdb.h"

namespace lomaxit::test {
namespace {
std::atomic<int> counter{0};
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ProcessOptions& options)
    : timeoutSeconds_(options.timeoutSeconds), program_(argv.at(0)) {
  // The pid keeps test processes running side by side apart, the counter the children of one
  // process.
  const std::string base =
      TempDir() + "/proc-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  outPath_ = base + ".out";
  errPath_ = base + ".err";

  // Pointers into argv, ended by the null that execv requires.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_ = fork();
  if (pid_ == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // _exit leaves without flushing stdio buffers or running exit handlers copied from the parent.
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    for (const auto& [name, value] : options.env) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    // No PATH search takes place here: argv[0] must be a path.
    execv(args[0], args.data());
    _exit(127);
  }
  EXPECT_GT(pid_, 0) << "fork failed";
  // A descriptor that becomes readable when the child ends: waiting on it needs no polling.
  if (pid_ > 0) pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  EXPECT_GE(pidfd_, 0) << "pidfd_open failed";
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !waited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (pidfd_ >= 0) close(pidfd_);
}

void ChildProcess::Signal(int signal) {
  if (pid_ > 0 && !waited_) kill(pid_, signal);
}

ProcessResult ChildProcess::Wait() {
  ProcessResult r;
  if (pid_ <= 0 || waited_) return r;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds_);
  bool ended = false;
  while (!ended && pidfd_ >= 0) {
    // Worked out anew on each pass, so a poll interrupted by a signal does not extend the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    pollfd p{pidfd_, POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    ended = n > 0;
    if (n < 0) break;
  }
  if (!ended) {
    kill(pid_, SIGKILL);
    ADD_FAILURE() << "timed out: " << program_;
  }
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  waited_ = true;
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  r.out = ReadFile(outPath_);
  r.err = ReadFile(errPath_);
  return r;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ChildProcess child(argv, options);
  return child.Wait();
}

}  // namespace lomaxit::test
