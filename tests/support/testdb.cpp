/*
 * Gives each test an installation database of its own, by one of two ways chosen once per process.
 * Embedded, isql-fb runs the schema into one template file and each new database is a copy of it.
 * On a server, the client library creates an empty database, and the same schema is split into
 * statements and run over a connection. Both ways draw on one counter for unique names. External
 * tools run through one helper that turns a failed command into an exception. The mode and login
 * are kept from their first use, so the environment must be set before that.
 */
#include "tests/support/testdb.h"

#include <firebird/Interface.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "db/access.h"
#include "db/client_library.h"
#include "import/cp1251.h"
#include "tests/support/portable.h"

namespace fs = std::filesystem;

namespace lomaxit::test {
namespace {

// Lives as a static in TempDir(), so the folder is removed at normal process exit.
struct ScratchDir {
  std::string path;
  ScratchDir() {
    path = MakeScratchDir("lomaxit-test").string();
    // The local server runs as its own user and must reach the server databases in here.
    chmod(path.c_str(), 0777);
  }
  ~ScratchDir() {
    // The error-code form does not throw on a file that cannot be removed; an exception leaving a
    // destructor would end the test process.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Collects only the command's standard output. Callers add 2>&1 so that a tool's error text also
// reaches the exception's message.
std::string RunCapture(const std::string& command) {
  std::string out;
  FILE* p = OpenCommand(command);
  if (p == nullptr) throw std::runtime_error("cannot run: " + command);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // On POSIX this is a wait status, not the bare exit code: a tool that exits with 1 is reported
  // as 256.
  int rc = CloseCommand(p);
  if (rc != 0)
    throw std::runtime_error("command failed (" + std::to_string(rc) + "): " + command + "\n" +
                             out);
  return out;
}

// Quotes for a POSIX shell. Nothing can be escaped inside single quotes, so each one closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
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

// Concurrent callers wait until the template is complete. If a step throws, call_once does not
// count as done and the next call runs it again.
const std::string& TemplateDatabase() {
  static std::once_flag once;
  static std::string path;
  std::call_once(once, [] {
    path = TempDir() + "/template.fdb";
    std::string script = TempDir() + "/template.sql";
    // CREATE DATABASE leads the script, so isql-fb needs no database argument and the schema's
    // tables land in the new file.
    std::string sql = "SET SQL DIALECT 3; CREATE DATABASE '" + path +
                      "' USER 'SYSDBA' PASSWORD 'x' DEFAULT CHARACTER SET WIN1251;\n" +
                      ReadFile(std::string(LOMAXIT_SOURCE_DIR) + "/schema/installation.sql");
    WriteFile(script, sql);
    // With -bail the first failed statement stops the script with an error exit, so a half-made
    // template throws here instead of being copied into tests.
    RunCapture("isql-fb -q -bail -ch UTF8 -i " + ShellQuote(script) + " 2>&1");
    // Tests care about behaviour, not durability; the sync per commit only slows them.
    RunCapture("gfix -write async " + ShellQuote(path) + " 2>&1");
  });
  return path;
}

// Shared by database, backup and script names. Being atomic, it gives two threads different
// numbers, so the same <name> can be asked for repeatedly.
std::atomic<int> counter{0};

// An unset variable and an empty one both come back as an empty string.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The statements of schema/installation.sql: "--" comments dropped, split at each ";"; its
// COMMITs left out (each statement is committed on its own).
std::vector<std::string> SchemaStatements() {
  // The script is UTF-8 (isql reads it with -ch UTF8); the connection speaks Windows-1251.
  std::string text, reason;
  if (!Utf8ToCp1251(ReadFile(std::string(LOMAXIT_SOURCE_DIR) + "/schema/installation.sql"), &text,
                    &reason))
    throw std::runtime_error("schema/installation.sql: " + reason);
  std::istringstream in(text);
  std::vector<std::string> statements;
  std::string line, current;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Only a "--" at the very start of a line is dropped. Every ';' elsewhere ends a statement,
    // even within a literal or a trailing comment, so the schema must keep semicolons out of both.
    if (line.rfind("--", 0) == 0) continue;
    for (char c : line) {
      if (c == ';') {
        // Skipping leading blanks lets a COMMIT on a line of its own be recognised, although a
        // newline was put before it. A statement of blanks alone gives npos and is left out.
        const size_t from = current.find_first_not_of(" \n\t");
        if (from != std::string::npos && current.compare(from, 6, "COMMIT") != 0)
          statements.push_back(current);
        current.clear();
      } else {
        current += c;
      }
    }
    // Puts back the line end that getline took, so the last word of one line does not run into the
    // first word of the next.
    current += '\n';
  }
  // Text after the last ';' would otherwise be lost without a word, and the database would lack
  // whatever it creates.
  if (current.find_first_not_of(" \n\t") != std::string::npos)
    throw std::runtime_error("schema/installation.sql ends without a ';'");
  return statements;
}

// Creates `dsn` (host:path) on the server, WIN1251 by default and without a sync per write
// (tests care about behaviour, not durability), then the installation's tables in it.
void CreateOnServer(const std::string& dsn) {
  const db::ClientLibrary& client = db::Client();
  if (client.master == nullptr)
    throw std::runtime_error("no Firebird client to create " + dsn + " with: " + client.error);
  Firebird::IMaster* master = client.master;
  Firebird::ThrowStatusWrapper st(master->getStatus());
  // Both start null outside the try block, so the handler can tell which of them were obtained and
  // must be given back.
  Firebird::IXpbBuilder* dpb = nullptr;
  Firebird::IProvider* provider = nullptr;
  try {
    dpb = master->getUtilInterface()->getXpbBuilder(&st, Firebird::IXpbBuilder::DPB, nullptr, 0);
    dpb->insertString(&st, isc_dpb_user_name, TestUser().c_str());
    dpb->insertString(&st, isc_dpb_password, TestPassword().c_str());
    dpb->insertString(&st, isc_dpb_set_db_charset, "WIN1251");
    dpb->insertInt(&st, isc_dpb_sql_dialect, 3);
    dpb->insertInt(&st, isc_dpb_force_write, 0);
    provider = master->getDispatcher();
    Firebird::IAttachment* att =
        provider->createDatabase(&st, dsn.c_str(), dpb->getBufferLength(&st), dpb->getBuffer(&st));
    // Creating the database leaves it attached. This attachment is closed because the tables are
    // made over a separate connection below.
    att->detach(&st);
    provider->release();
    dpb->dispose();
  } catch (const Firebird::FbException& e) {
    char text[1024];
    // The status is turned into text first, while the interfaces are still held, and becomes the
    // reason in the exception.
    master->getUtilInterface()->formatStatus(text, sizeof text, e.getStatus());
    if (provider != nullptr) provider->release();
    if (dpb != nullptr) dpb->dispose();
    throw std::runtime_error("cannot create " + dsn + " on the server: " + text);
  }
  // Read and split once per process, when the first server database is made; later databases reuse
  // the list.
  static const std::vector<std::string> schema = SchemaStatements();
  db::ConnectionSettings settings;
  settings.Database = dsn;
  settings.UserName = TestUser();
  settings.Password = TestPassword();
  db::Database database;
  try {
    database.Connect(settings);
    // One transaction a statement, as isql runs a script: later tables refer to earlier ones.
    for (const std::string& sql : schema) {
      // The query is declared after its transaction and so is destroyed before it, also when a
      // statement throws.
      db::Transaction tran(database);
      db::Query q(database, tran);
      tran.StartTransaction();
      q.SetSQL(sql);
      q.ExecSQL();
      tran.Commit();
    }
    database.Disconnect();
  } catch (const db::Error& e) {
    throw std::runtime_error("cannot make the installation's tables in " + dsn + ": " + e.what());
  }
}

// Tells this process's databases from those of other runs in the same server folder.
const std::string& RunTag() {
  // A process id can come up again in a later run or on another machine using the same folder, so
  // a random number is joined to it, as in 4711-52034.
  static const std::string tag = [] {
    std::random_device seed;
    return std::to_string(ProcessId()) + "-" + std::to_string(seed() % 1000000);
  }();
  return tag;
}

std::string ServerPath(const std::string& name) {
  // The scratch folder, which a server of this machine reaches, unless another is named.
  std::string dir = Env("LOMAXIT_TEST_DB_DIR");
  if (dir.empty()) dir = TempDir();
  // For example, "undo" becomes undo-4711-52034-0.fdb, and the next database of this process ends
  // in -1.
  return dir + "/" + name + "-" + RunTag() + "-" + std::to_string(counter++) + ".fdb";
}

std::string NewDatabaseOnServer(const std::string& name) {
  const ServerAccess server = LocalServer();
  // ctest counts the first text as a skip; under CI=true the server is always there.
  if (!server.available())
    throw std::runtime_error(Env("CI") == "true"
                                 ? "LOMAXIT_TEST_DB_ON_SERVER=1 needs LOMAXIT_TEST_FB_SERVER "
                                   "(required when CI=true)"
                                 : "no local server for LOMAXIT_TEST_DB_ON_SERVER=1: not run");
  const std::string dsn = server.host + ":" + ServerPath(name);
  CreateOnServer(dsn);
  return dsn;
}

}  // namespace

bool DatabasesOnServer() {
  // Decided on the first call and then fixed, so databases and logins cannot follow different
  // modes within one process.
  static const bool on = Env("LOMAXIT_TEST_DB_ON_SERVER") == "1";
  return on;
}

const std::string& TestUser() {
  static const std::string user = DatabasesOnServer() ? LocalServer().user : "SYSDBA";
  return user;
}

const std::string& TestPassword() {
  static const std::string password = DatabasesOnServer() ? LocalServer().password : "x";
  return password;
}

const std::string& TempDir() {
  static ScratchDir dir;
  return dir.path;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  // Binary mode and an explicit length keep CR LF pairs and zero bytes as given.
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
  if (DatabasesOnServer()) return NewDatabaseOnServer(name);
  std::string path = TempDir() + "/" + name + "-" + std::to_string(ProcessId()) + "-" +
                     std::to_string(counter++) + ".fdb";
  // isql-fb and gfix have ended by the time the template's path is returned, so a finished file is
  // copied.
  fs::copy_file(TemplateDatabase(), path, fs::copy_options::overwrite_existing);
  return path;
}

std::string RestoredDatabase(const std::string& source, const std::string& name) {
  const std::string stem =
      TempDir() + "/" + name + "-" + std::to_string(ProcessId()) + "-" + std::to_string(counter++);
  const std::string backup = stem + ".fbk", path = stem + ".fdb";
  // Each command must succeed before the next one starts, since RunCapture throws otherwise. No
  // host or login is passed, so `source` has to be a path that gbak can open directly.
  RunCapture("gbak -b " + ShellQuote(source) + " " + ShellQuote(backup) + " 2>&1");
  RunCapture("gbak -c " + ShellQuote(backup) + " " + ShellQuote(path) + " 2>&1");
  RunCapture("gfix -write async " + ShellQuote(path) + " 2>&1");
  std::error_code ec;
  // A failure is ignored: the backup lies in the scratch folder, which is removed at exit anyway.
  fs::remove(backup, ec);
  return path;
}

// Reads the environment on every call, unlike TestUser() and TestPassword(), which keep their
// first answer. Unset variables leave empty fields, and an empty host means no server.
ServerAccess LocalServer() {
  ServerAccess a;
  if (const char* h = std::getenv("LOMAXIT_TEST_FB_SERVER")) a.host = h;
  if (const char* u = std::getenv("LOMAXIT_TEST_FB_USER")) a.user = u;
  if (const char* p = std::getenv("LOMAXIT_TEST_FB_PASSWORD")) a.password = p;
  return a;
}

std::string NewServerDatabase(const std::string& name) {
  if (DatabasesOnServer()) {
    const std::string dsn = NewDatabaseOnServer(name);
    // Drops the host and its colon: for "localhost:/tmp/a.fdb" the host has 9 characters, so the
    // path starts at index 10.
    return dsn.substr(LocalServer().host.size() + 1);
  }
  std::string path = NewDatabase(name);
  // Hand the file to the server's account; fall back to open permissions.
  std::string cmd = "chown firebird:firebird " + ShellQuote(path) + " 2>/dev/null";
  // Changing the owner normally takes root and an existing firebird account; without them, read
  // and write for everyone lets the server open the file.
  if (std::system(cmd.c_str()) != 0) chmod(path.c_str(), 0666);
  return path;
}

std::string Isql(const std::string& database, const std::string& sql, const std::string& user,
                 const std::string& password) {
  std::string script =
      TempDir() + "/isql-" + std::to_string(ProcessId()) + "-" + std::to_string(counter++) + ".sql";
  // The SQL goes through a file, so it needs no shell quoting. It must be UTF-8, as -ch UTF8 tells
  // isql-fb.
  WriteFile(script, sql);
  return RunCapture("isql-fb -q -bail -ch UTF8 -user " + ShellQuote(user) + " -password " +
                    ShellQuote(password) + " -i " + ShellQuote(script) + " " +
                    ShellQuote(database) + " 2>&1");
}

db::ConnectionSettings TestConnection(const std::string& database) {
  db::ConnectionSettings c;
  c.Database = database;
  c.UserName = TestUser();
  c.Password = TestPassword();
  c.ConnectTimeoutSeconds = 30;
  return c;
}

}  // namespace lomaxit::test
