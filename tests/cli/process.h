// Runs a program as a child process with its own environment, capturing what it prints.
#pragma once

#include <functional>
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
  // Sends `signal` once `when` holds (or at once without `when`); polled every few
  // milliseconds. No signal when `signal` is 0.
  int signal = 0;
  std::function<bool()> when;
  // Called with the child's process id at every poll while it runs.
  std::function<void(int pid)> watch;
  // The child is killed after this long, and the test fails.
  int timeoutSeconds = 240;
};

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace lomaxit::test
