// Runs a program as a child process with its own environment, capturing what it prints.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lomaxit::test {

struct ProcessResult {
  int exitCode = -1;  // -1 when ended by a signal
  int signal = 0;     // the signal that ended it, else 0
  std::string out;    // standard output
  std::string err;    // standard error
};

struct ProcessOptions {
  // Set (or, with std::nullopt, removed) in the child's environment.
  std::map<std::string, std::optional<std::string>> env;
  // A bound against a hang: the child is killed after this long, and the test fails.
  int timeoutSeconds = 240;
};

// A started child. The test acts on it while it runs (signals, a look at /proc) at points it
// controls itself, for instance while the child waits on a paused proxy; Wait collects it.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});
  ~ChildProcess();  // kills a child never waited for
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }
  void Signal(int signal);
  // Blocks until the child ends (or the time limit kills it).
  ProcessResult Wait();

 private:
  int pid_ = -1;
  int pidfd_ = -1;
  bool waited_ = false;
  int timeoutSeconds_;
  std::string program_, outPath_, errPath_;
};

// Starts the child and waits for it.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace lomaxit::test
