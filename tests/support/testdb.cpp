#include "tests/support/testdb.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "tests/support/portable.h"

namespace fs = std::filesystem;

namespace lomaxit::test {
namespace {

struct ScratchDir {
  std::string path;
  ScratchDir() {
    path = MakeScratchDir("lomaxit-test").string();
    // The local server runs as its own user and must reach the server databases in here.
    chmod(path.c_str(), 0777);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string RunCapture(const std::string& command) {
  std::string out;
  FILE* p = OpenCommand(command);
  if (p == nullptr) throw std::runtime_error("cannot run: " + command);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = CloseCommand(p);
  if (rc != 0)
    throw std::runtime_error("command failed (" + std::to_string(rc) + "): " + command + "\n" +
                             out);
  return out;
}

std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

const std::string& TemplateDatabase() {
  static std::once_flag once;
  static std::string path;
  std::call_once(once, [] {
    path = TempDir() + "/template.fdb";
    std::string script = TempDir() + "/template.sql";
    std::string sql = "SET SQL DIALECT 3; CREATE DATABASE '" + path +
                      "' USER 'SYSDBA' PASSWORD 'x' DEFAULT CHARACTER SET WIN1251;\n" +
                      ReadFile(std::string(LOMAXIT_SOURCE_DIR) + "/schema/installation.sql");
    WriteFile(script, sql);
    RunCapture("isql-fb -q -bail -ch UTF8 -i " + ShellQuote(script) + " 2>&1");
    // Tests care about behaviour, not durability; the sync per commit only slows them.
    RunCapture("gfix -write async " + ShellQuote(path) + " 2>&1");
  });
  return path;
}

std::atomic<int> counter{0};

}  // namespace

const std::string& TempDir() {
  static ScratchDir dir;
  return dir.path;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string NewDatabase(const std::string& name) {
  std::string path = TempDir() + "/" + name + "-" + std::to_string(ProcessId()) + "-" +
                     std::to_string(counter++) + ".fdb";
  fs::copy_file(TemplateDatabase(), path, fs::copy_options::overwrite_existing);
  return path;
}

std::string RestoredDatabase(const std::string& source, const std::string& name) {
  const std::string stem =
      TempDir() + "/" + name + "-" + std::to_string(ProcessId()) + "-" + std::to_string(counter++);
  const std::string backup = stem + ".fbk", path = stem + ".fdb";
  RunCapture("gbak -b " + ShellQuote(source) + " " + ShellQuote(backup) + " 2>&1");
  RunCapture("gbak -c " + ShellQuote(backup) + " " + ShellQuote(path) + " 2>&1");
  RunCapture("gfix -write async " + ShellQuote(path) + " 2>&1");
  std::error_code ec;
  fs::remove(backup, ec);
  return path;
}

ServerAccess LocalServer() {
  ServerAccess a;
  if (const char* h = std::getenv("LOMAXIT_TEST_FB_SERVER")) a.host = h;
  if (const char* u = std::getenv("LOMAXIT_TEST_FB_USER")) a.user = u;
  if (const char* p = std::getenv("LOMAXIT_TEST_FB_PASSWORD")) a.password = p;
  return a;
}

std::string NewServerDatabase(const std::string& name) {
  std::string path = NewDatabase(name);
  // Hand the file to the server's account; fall back to open permissions.
  std::string cmd = "chown firebird:firebird " + ShellQuote(path) + " 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) chmod(path.c_str(), 0666);
  return path;
}

std::string Isql(const std::string& database, const std::string& sql, const std::string& user,
                 const std::string& password) {
  std::string script =
      TempDir() + "/isql-" + std::to_string(ProcessId()) + "-" + std::to_string(counter++) + ".sql";
  WriteFile(script, sql);
  return RunCapture("isql-fb -q -bail -ch UTF8 -user " + ShellQuote(user) + " -password " +
                    ShellQuote(password) + " -i " + ShellQuote(script) + " " +
                    ShellQuote(database) + " 2>&1");
}

}  // namespace lomaxit::test
