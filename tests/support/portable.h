// The few system calls the tests make, the same on POSIX and on Windows (MinGW, run under
// Wine): a private scratch folder, the process id, environment variables, running a command.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace lomaxit::test {

inline int ProcessId() {
#ifdef _WIN32
  return _getpid();
#else
  return static_cast<int>(getpid());
#endif
}

// Creates a new folder `<prefix>-<random>` under the system's temporary folder; the name is
// not taken by anyone else (creation fails on an existing folder, and another name is tried).
inline std::filesystem::path MakeScratchDir(const std::string& prefix) {
  std::random_device seed;
  std::mt19937_64 random(seed() ^ (static_cast<uint64_t>(ProcessId()) << 32));
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path dir = base / (prefix + "-" + std::to_string(ProcessId()) + "-" +
                                              std::to_string(random() % 1000000));
    std::error_code ec;
    if (std::filesystem::create_directory(dir, ec)) {
#ifndef _WIN32
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
#endif
      return dir;
    }
  }
  throw std::runtime_error("cannot create a scratch folder under " + base.string());
}

inline void SetEnv(const std::string& name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name.c_str(), value.c_str());
#else
  setenv(name.c_str(), value.c_str(), 1);
#endif
}

inline void UnsetEnv(const std::string& name) {
#ifdef _WIN32
  _putenv_s(name.c_str(), "");  // an empty value removes the variable
#else
  unsetenv(name.c_str());
#endif
}

inline FILE* OpenCommand(const std::string& command) {
#ifdef _WIN32
  return _popen(command.c_str(), "rb");
#else
  return popen(command.c_str(), "r");
#endif
}

inline int CloseCommand(FILE* pipe) {
#ifdef _WIN32
  return _pclose(pipe);
#else
  return pclose(pipe);
#endif
}

}  // namespace lomaxit::test
