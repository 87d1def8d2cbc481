/*
 * Gives the database tests two connections to one database: the fixture's session, whose
 * statements are recorded, and a Probe that sets up and checks state from outside. SetUp makes the
 * database, then the session, then the writer and the probe; Import clears the record before each
 * row, so that the counts cover the last row alone.
 */
#include "tests/db/db_test_support.h"

#include "import/cp1251.h"
#include "tests/support/testdb.h"

namespace lomaxit::test {

std::string Cp1251(std::string_view utf8) {
  std::string out, reason;
  // ADD_FAILURE marks the test failed without ending it, and is allowed in a function that returns
  // a value, where an ASSERT is not.
  if (!Utf8ToCp1251(utf8, &out, &reason)) ADD_FAILURE() << reason;
  return out;
}

db::ConnectionSettings Embedded(const std::string& path) {
  db::ConnectionSettings s;
  s.Database = path;
  s.UserName = TestUser();
  s.Password = TestPassword();
  return s;
}

Probe::Probe(const std::string& database, const std::string& user, const std::string& password) {
  db::ConnectionSettings s;
  s.Database = database;
  s.UserName = user;
  s.Password = password;
  db_.Connect(s);
}

std::vector<std::vector<std::string>> Probe::Rows(const std::string& sql) {
  // A new transaction for each call sees what the writer has committed by then, however long the
  // Probe has been open.
  db::Transaction tran(db_);
  db::Query q(db_, tran);
  tran.StartTransaction();
  q.SetSQL(sql);
  q.Open();
  std::vector<std::vector<std::string>> rows;
  while (!q.Eof()) {
    std::vector<std::string> row;
    for (unsigned i = 0; i < q.FieldCount(); ++i) {
      db::Field f = q.Fields(i);
      row.push_back(f.IsNull() ? kNull : f.AsString());
    }
    rows.push_back(std::move(row));
    q.Next();
  }
  q.Close();
  tran.Commit();
  return rows;
}

std::string Probe::Value(const std::string& sql) {
  auto rows = Rows(sql);
  // No row and a NULL in the first column both give kNull; a test that must tell them apart uses
  // Rows or Count.
  return rows.empty() || rows[0].empty() ? kNull : rows[0][0];
}

int Probe::Count(const std::string& table, const std::string& where) {
  return std::stoi(
      Value("SELECT COUNT(*) FROM " + table + (where.empty() ? "" : " WHERE " + where)));
}

void Probe::Exec(const std::string& sql) {
  db::Transaction tran(db_);
  db::Query q(db_, tran);
  tran.StartTransaction();
  q.SetSQL(sql);
  q.ExecSQL();
  // Reached only when the statement succeeded; an error leaves as an exception, which ApplPassword
  // relies on.
  tran.Commit();
}

void WriterTest::SetUp() {
  path_ = NewDatabase("writer");
  ASSERT_TRUE(session_.ConnectDatabase(Embedded(path_)).ok());
  session_.PrepareDatabase();
  // Set after PrepareDatabase, so the preparation's statements are not recorded. COMMIT is left
  // out so that the last entry is the row's own last statement.
  session_.database().SetStatementHook([this](const std::string& sql) {
    if (sql != "COMMIT") statements_.push_back(sql);
  });
  writer_ = std::make_unique<db::Writer>(session_, profile_);
  probe_ = std::make_unique<Probe>(path_);
}

void WriterTest::TearDown() {
  // The writer works on session_, so it goes before the connection is closed.
  probe_.reset();
  writer_.reset();
  session_.DisconnectDatabase();
}

Status WriterTest::Import(const std::string& line) {
  statements_.clear();
  EXPECT_EQ(row_.ParseLine(line).message(), "");
  return writer_->ImportRow(row_);
}

void WriterTest::UseStatementPath() {
  db::WriterOptions options;
  options.statementPath = true;
  writer_->SetOptions(options);
}

int WriterTest::StatementsOn(const std::string& word) const {
  int n = 0;
  // Counts statements, not occurrences: one that names CARDS twice adds 1.
  for (const auto& s : statements_)
    if (s.find(word) != std::string::npos) ++n;
  return n;
}

std::string ApplPassword(Probe& owner) {
  if (!DatabasesOnServer()) return {};
  static const std::string password = "lomaxit-appl-1";
  static bool made = false;
  if (!made) {
    // Another test process may be making it at the same moment: one more try after a conflict.
    // CREATE OR ALTER USER came with Firebird 3; before it, the user is made or changed.
    const std::string create = "CREATE USER APPL PASSWORD '" + password + "'";
    const std::string alter = "ALTER USER APPL PASSWORD '" + password + "'";
    try {
      owner.Exec(create);
    } catch (const db::Error&) {
      owner.Exec(alter);
    }
    // Set only after CREATE or ALTER went through; if both throw, the next call tries again.
    made = true;
  }
  return password;
}

}  // namespace lomaxit::test
