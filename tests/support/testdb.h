// Fresh installation databases for tests, made from schema/installation.sql.
#pragma once

#include <string>

#include "db/access.h"

namespace lomaxit::test {

// A per-process scratch folder, removed at exit (on this machine, whatever the databases'
// place: for the tests' other files).
const std::string& TempDir();

// Writes `bytes` to `path` exactly (fixtures are Windows-1251 bytes).
void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);

// Where the database tests make their databases. By default, embedded files in TempDir().
// With LOMAXIT_TEST_DB_ON_SERVER=1, on the server LOMAXIT_TEST_FB_SERVER instead, in the folder
// LOMAXIT_TEST_DB_DIR (a path as the server names it, where the server's own account may
// create files; by default TempDir(), which a server of this machine reaches, though not a
// program under Wine), created through the client library with the login LOMAXIT_TEST_FB_USER /
// _PASSWORD: no embedded engine and no isql-fb needed, so the same tests run where the
// client is all there is (the Windows build under Wine). The tests open every database with
// TestUser() and TestPassword(), which follow the same choice.
bool DatabasesOnServer();
const std::string& TestUser();
const std::string& TestPassword();
// How a test's job reaches `database`: TestUser(), TestPassword() and a connect limit of 30 s.
db::ConnectionSettings TestConnection(const std::string& database);

// A new, empty installation database, its name starting with <name>. Embedded: the file
// TempDir()/<name>-<pid>-<n>.fdb, copied from a template that is created once per process with
// isql-fb; the plain path is returned. On the server: created there from
// schema/installation.sql; "host:folder/<name>-<pid>-<random>-<n>.fdb" is returned.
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
// embedded while the server holds it. With the databases on the server: the path on the
// server, without the host.
std::string NewServerDatabase(const std::string& name = "srv");

// Runs `sql` through isql-fb against `database` (a plain path or host:path) and returns what
// it printed; throws std::runtime_error when isql-fb fails. For setting up odd states that
// the import itself never creates.
std::string Isql(const std::string& database, const std::string& sql,
                 const std::string& user = "SYSDBA", const std::string& password = "x");

}  // namespace lomaxit::test
