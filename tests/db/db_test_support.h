// Helpers of the database tests: Windows-1251 literals, a second connection that looks at the
// database from outside the writer, and a session fixture on a fresh embedded database.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/access.h"
#include "db/session.h"
#include "db/writer.h"
#include "import/profile.h"
#include "import/row.h"
#include "tests/support/testdb.h"

namespace lomaxit::test {

// The Windows-1251 bytes of a UTF-8 literal; a character the code page lacks fails the test.
std::string Cp1251(std::string_view utf8);

// Marks a NULL among the texts that Probe returns.
inline const std::string kNull = "<NULL>";

// A connection of its own, for setting up and checking the database state. Every call runs in
// a transaction of its own and commits it.
class Probe {
 public:
  explicit Probe(const std::string& database, const std::string& user = TestUser(),
                 const std::string& password = TestPassword());
  // All rows of `sql`, each column as text (kNull for NULL).
  std::vector<std::vector<std::string>> Rows(const std::string& sql);
  // The first column of the first row; kNull when there is no row.
  std::string Value(const std::string& sql);
  int Count(const std::string& table, const std::string& where = "");
  void Exec(const std::string& sql);

  db::Database& database() { return db_; }

 private:
  db::Database db_;
};

// The settings of a test database (embedded, or on the server: see NewDatabase), logged in as
// TestUser().
db::ConnectionSettings Embedded(const std::string& path);

// A fresh database with a connected, prepared session, a profile, a row and a writer, and a
// record of every statement the session ran.
class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Splits `line` with the profile and writes it; fails the test when the line is rejected.
  Status Import(const std::string& line);
  // The statements run since the last call of Import (or ClearStatements).
  const std::vector<std::string>& statements() const { return statements_; }
  void ClearStatements() { statements_.clear(); }
  // How many of the recorded statements mention `word`.
  int StatementsOn(const std::string& word) const;
  // Each statement of a row from the client, so that the recorded statements show which ran
  // (the server-side procedure is one statement holding all their texts).
  void UseStatementPath();

  Probe& probe() { return *probe_; }

  std::string path_;
  db::Session session_;
  TImportProfile profile_;
  Row row_{profile_};
  std::unique_ptr<db::Writer> writer_;
  std::unique_ptr<Probe> probe_;
  std::vector<std::string> statements_;
};

// The password the installation's user APPL logs in with: none for an embedded database; on a
// server (LOMAXIT_TEST_DB_ON_SERVER) its login, which the first call makes through `owner`.
std::string ApplPassword(Probe& owner);

}  // namespace lomaxit::test
