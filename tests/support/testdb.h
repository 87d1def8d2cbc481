// Fresh installation databases for tests, made from schema/installation.sql.
#pragma once

#include <string>

namespace lomaxit::test {

// A per-process scratch folder, removed at exit.
const std::string& TempDir();

// Writes `bytes` to `path` exactly (fixtures are Windows-1251 bytes).
void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);

// A new, empty installation database at TempDir()/<name>-<n>.fdb, copied from a template that
// is created once per process with isql-fb. Returns the plain path (embedded access).
std::string NewDatabase(const std::string& name = "db");

// A database made anew from `source` with gbak (a backup, then a restore): the same tables
// and rows, but another database to its server. Returns the plain path.
std::string RestoredDatabase(const std::string& source, const std::string& name = "restored");

// The local server of the test run, from LOMAXIT_TEST_FB_SERVER / _USER / _PASSWORD.
struct ServerAccess {
  std::string host;
  std::string user;
  std::string password;
  bool available() const { return !host.empty(); }
};
ServerAccess LocalServer();

// As NewDatabase, but placed and owned so that the server's own user can open it; returns
// the plain path (prefix it with "host:" to go through the server). Never open such a file
// embedded while the server holds it.
std::string NewServerDatabase(const std::string& name = "srv");

// Runs `sql` through isql-fb against `database` (a plain path or host:path) and returns what
// it printed; throws std::runtime_error when isql-fb fails. For setting up odd states that
// the import itself never creates.
std::string Isql(const std::string& database, const std::string& sql,
                 const std::string& user = "SYSDBA", const std::string& password = "x");

}  // namespace lomaxit::test
