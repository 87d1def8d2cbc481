// The access layer on a real embedded database: connection parameters, transactions,
// parameters, result sets, errors and the statement cache.
#include "db/access.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "db/client_library.h"
#include "import/text.h"
#include "tests/db/db_test_support.h"
#include "tests/support/testdb.h"

namespace lomaxit::test {
namespace {

using db::Database;
using db::Error;
using db::Query;
using db::Transaction;

// isc_dpb_* tags and codes, as the client library defines them.
constexpr int kDpbVersion1 = 1;
constexpr int kDpbUserName = 28;
constexpr int kDpbPassword = 29;
constexpr int kDpbLcCtype = 48;
constexpr int kDpbSqlDialect = 63;
constexpr int kDpbConnectTimeout = 57;
constexpr intptr_t kUniqueKeyViolation = 335544665;
constexpr intptr_t kConversionError = 335544334;
constexpr intptr_t kStringTruncation = 335544321;

// Walks the block as one version byte followed by entries of tag byte, length byte and value. The
// bytes 1, 28, 1, 'U' give tags[28] = "U", and the index then moves from 1 to 4. The loop
// condition makes sure that both the tag and its length byte exist before they are read. A tag
// that occurs twice keeps its last value.
std::map<int, std::string> ParseDpb(const std::string& dpb) {
  std::map<int, std::string> tags;
  EXPECT_FALSE(dpb.empty());
  EXPECT_EQ(static_cast<unsigned char>(dpb[0]), kDpbVersion1);
  for (size_t i = 1; i + 1 < dpb.size();) {
    int tag = static_cast<unsigned char>(dpb[i]);
    // The length goes through unsigned char as well: where char is signed, a length above 127
    // would otherwise turn into a huge size_t.
    size_t len = static_cast<unsigned char>(dpb[i + 1]);
    tags[tag] = dpb.substr(i + 2, len);
    i += 2 + len;
  }
  return tags;
}

// Builds the number from the last byte down, so the first byte ends up lowest: 7, 0, 0, 0 gives 7,
// and so does a single byte 7. The checks therefore hold whatever width up to four bytes the value
// was written in. An empty string gives 0.
int32_t LittleEndian(const std::string& bytes) {
  uint32_t v = 0;
  for (size_t i = bytes.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[i]);
  return static_cast<int32_t>(v);
}

TEST(ConnectParams, EmptyUserOrPasswordIsLeftOut) {
  struct Case {
    std::string user, password;
    bool hasUser, hasPassword;
  };
  const Case cases[] = {
      {"SYSDBA", "masterkey", true, true},
      {"", "masterkey", false, true},
      {"SYSDBA", "", true, false},
      {"", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("user '" + c.user + "' password '" + c.password + "'");
    db::ConnectionSettings s;
    s.Database = "host:/x.fdb";
    s.UserName = c.user;
    s.Password = c.password;
    // Presence is asked with count() before any value is read, because operator[] on this map
    // inserts an empty entry for a tag that is absent.
    auto tags = ParseDpb(db::BuildConnectParams(s));
    EXPECT_EQ(tags.count(kDpbUserName), c.hasUser ? 1u : 0u);
    EXPECT_EQ(tags.count(kDpbPassword), c.hasPassword ? 1u : 0u);
    if (c.hasUser) {
      EXPECT_EQ(tags[kDpbUserName], c.user);
    }
    if (c.hasPassword) {
      EXPECT_EQ(tags[kDpbPassword], c.password);
    }
    EXPECT_EQ(tags[kDpbLcCtype], "WIN1251");
    EXPECT_EQ(LittleEndian(tags[kDpbSqlDialect]), 3);
    EXPECT_EQ(tags.count(kDpbConnectTimeout), 0u);
  }
}

TEST(ConnectParams, TimeoutOnlyWhenPositive) {
  db::ConnectionSettings s;
  s.ConnectTimeoutSeconds = 7;
  auto tags = ParseDpb(db::BuildConnectParams(s));
  ASSERT_EQ(tags.count(kDpbConnectTimeout), 1u);
  EXPECT_EQ(LittleEndian(tags[kDpbConnectTimeout]), 7);
  // A negative timeout must leave the tag out altogether, not send a converted number.
  s.ConnectTimeoutSeconds = -1;
  EXPECT_EQ(ParseDpb(db::BuildConnectParams(s)).count(kDpbConnectTimeout), 0u);
}

// Stand-ins for the two kinds of Firebird interface: counted ones end with release(),
// statuses and builders with dispose(). Each records how often it was given back.
struct Counted {
  int released = 0;
  int release() { return ++released, 0; }
};
struct Disposable {
  int disposed = 0;
  void dispose() { ++disposed; }
};

TEST(FbRef, GivesBackEachInterfaceExactlyOnce) {
  using db::FbRef;
  struct Case {
    const char* what;
    // The handles live inside this function, so their destructors have run by the time it returns.
    // The expected counts are the totals after that, while checks inside a case look at the moment
    // in between.
    std::function<void(Counted& a, Counted& b)> run;
    int aReleased, bReleased;
  };
  const Case cases[] = {
      {"destroyed", [](Counted& a, Counted&) { FbRef<Counted> r(&a); }, 1, 0},
      {"forgotten after an ending call",
       [](Counted& a, Counted&) {
         FbRef<Counted> r(&a);
         // After forget() the destructor must leave the interface alone, hence a count of 0: the
         // ending call has already used up the reference, and a second release would be one too
         // many.
         r.forget();
       },
       0, 0},
      {"moved to another handle",
       [](Counted& a, Counted&) {
         FbRef<Counted> r(&a);
         FbRef<Counted> s(std::move(r));
         // The handle moved from must be empty. If both still held a, it would be released twice
         // at the end of the scope.
         EXPECT_FALSE(r);
         EXPECT_EQ(s.get(), &a);
       },
       1, 0},
      {"moved onto a handle that holds another",
       [](Counted& a, Counted& b) {
         FbRef<Counted> r(&a), s(&b);
         // The assignment gives b back at once and takes a over from r. At the end of the scope
         // only s still holds something, so each interface ends with one release.
         s = std::move(r);
         EXPECT_EQ(b.released, 1);  // at the assignment, not later
         EXPECT_EQ(s.get(), &a);
       },
       1, 1},
      {"moved onto itself",
       [](Counted& a, Counted&) {
         FbRef<Counted> r(&a);
         // The second name refers to r itself, so the next line is a self-move. An assignment that
         // released its old interface first and then took over the same pointer would leave r with
         // an interface already given back.
         FbRef<Counted>& same = r;
         r = std::move(same);
         EXPECT_EQ(r.get(), &a);
       },
       1, 0},
      {"reset to another",
       [](Counted& a, Counted& b) {
         FbRef<Counted> r(&a);
         // Here a is released by the reset and b by the destructor, which gives one release each.
         r.reset(&b);
         EXPECT_EQ(a.released, 1);
       },
       1, 1},
      {"empty", [](Counted&, Counted&) { FbRef<Counted> r; }, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The counters are made anew for each case and outlive its handles, so they can still be read
    // after the last release.
    Counted a, b;
    c.run(a, b);
    EXPECT_EQ(a.released, c.aReleased);
    EXPECT_EQ(b.released, c.bReleased);
  }

  // This type has no release(), so the same handle template has to end it with dispose().
  Disposable d;
  { db::FbRef<Disposable> r(&d); }
  EXPECT_EQ(d.disposed, 1);
}

class AccessTest : public ::testing::Test {
 protected:
  // Each test starts on its own new database, connected and with a transaction already open. A
  // test that calls StartTransaction() again without ending this one gets an error.
  void SetUp() override {
    path_ = NewDatabase("access");
    db_.Connect(Embedded(path_));
    tran_.StartTransaction();
  }

  std::string path_;
  // The order of these members matters: the transaction is bound to the database and the query to
  // both, so they are built after it and destroyed before it.
  Database db_;
  Transaction tran_{db_};
  Query q_{db_, tran_};
};

// The client library is looked for by name at run time: the first name that loads and has
// the entry point wins, and a failure names every library tried with its reason.
TEST(ClientLibrary, FirstNameThatLoadsWinsAndFailuresNameEveryTry) {
  struct Case {
    const char* name;
    std::vector<std::string> names;
    std::string loadedFrom;               // empty: nothing loads
    std::vector<std::string> errorParts;  // each must appear in the error
  };
  const Case cases[] = {
      {"the system's client", {"libfbclient.so.2"}, "libfbclient.so.2", {}},
      {"a missing one, then the system's",
       {"/no/such/libfbclient.so.2", "libfbclient.so.2"},
       "libfbclient.so.2",
       {}},
      {"none there",
       {"/no/such/libfbclient.so.2", "/no/such/fbclient.dll"},
       "",
       {"could not be loaded", "/no/such/libfbclient.so.2", "/no/such/fbclient.dll"}},
      {"a library without the entry point",
       {"libc.so.6"},
       "",
       {"libc.so.6", "fb_get_master_interface"}},
      {"no names", {}, "", {"could not be loaded"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const db::ClientLibrary lib = db::LoadClientLibrary(c.names);
    EXPECT_EQ(lib.loadedFrom, c.loadedFrom);
    // Success and failure exclude each other: either there is an entry point, a name and no error,
    // or a null entry point, no name and an error. A library that loads but lacks the entry point,
    // such as libc.so.6 above, counts as a failure.
    EXPECT_EQ(lib.master != nullptr, !c.loadedFrom.empty());
    EXPECT_EQ(lib.error.empty(), !c.loadedFrom.empty()) << lib.error;
    for (const std::string& part : c.errorParts)
      EXPECT_NE(lib.error.find(part), std::string::npos) << lib.error;
  }
}

TEST(ClientLibrary, EnvironmentNamesTheOnlyLibraryTried) {
  const char* saved = std::getenv("LOMAXIT_FBCLIENT");
  // The text is copied because changing the environment may invalidate the pointer getenv
  // returned. Afterwards that pointer is only compared with null, to choose between restoring the
  // variable and removing it.
  const std::string keep = saved != nullptr ? saved : "";
  unsetenv("LOMAXIT_FBCLIENT");
  const std::vector<std::string> system = db::ClientLibraryNames();
  EXPECT_EQ(system.front(), "libfbclient.so.2");
  setenv("LOMAXIT_FBCLIENT", "/opt/firebird/lib/libfbclient.so", 1);
  // The named library replaces the whole list and is not just put in front of it, so a wrong path
  // fails instead of quietly falling back to the system's client.
  EXPECT_EQ(db::ClientLibraryNames(), std::vector<std::string>{"/opt/firebird/lib/libfbclient.so"});
  setenv("LOMAXIT_FBCLIENT", "", 1);  // empty: not set
  EXPECT_EQ(db::ClientLibraryNames(), system);
  // The variable belongs to the whole process, so it is put back for the tests that run later in
  // it.
  if (saved != nullptr)
    setenv("LOMAXIT_FBCLIENT", keep.c_str(), 1);
  else
    unsetenv("LOMAXIT_FBCLIENT");
}

TEST(AccessConnect, EmbeddedWithoutUserAndPassword) {
  if (DatabasesOnServer()) GTEST_SKIP() << "the databases are on a server: embedded access only";
  Database db;
  db::ConnectionSettings s;
  // Only the database is set. User and password stay empty and are therefore left out of the
  // connection parameters.
  s.Database = NewDatabase("nouser");
  db.Connect(s);
  EXPECT_TRUE(db.Connected());
  db.Disconnect();
  EXPECT_FALSE(db.Connected());
}

TEST(AccessConnect, MissingFileFailsWithServerText) {
  Database db;
  try {
    db.Connect(Embedded(TempDir() + "/no-such-file.fdb"));
    FAIL() << "connected to a missing file";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("no-such-file.fdb"), std::string::npos) << e.what();
    EXPECT_FALSE(e.codes().empty());
  }
  // A failed connect must leave the object in its disconnected state.
  EXPECT_FALSE(db.Connected());
}

TEST_F(AccessTest, ConnectionIsWin1251Dialect3) {
  // The server is asked what it recorded for this very connection, which shows that the character
  // set arrived there and was not merely sent.
  q_.SetSQL(
      "SELECT C.RDB$CHARACTER_SET_NAME AS CS FROM MON$ATTACHMENTS A JOIN RDB$CHARACTER_SETS C "
      "ON C.RDB$CHARACTER_SET_ID = A.MON$CHARACTER_SET_ID "
      "WHERE A.MON$ATTACHMENT_ID = CURRENT_CONNECTION");
  q_.Open();
  // RDB$CHARACTER_SET_NAME is a fixed-length column, so its value comes padded with blanks.
  EXPECT_EQ(Trim(q_.FieldByName("CS").AsString()), "WIN1251");
  // Dialect 3: integer division stays integer and quoted identifiers name columns.
  q_.SetSQL("SELECT 7 / 2 AS HALF, (SELECT COUNT(\"GROUP\") FROM USERS) AS N FROM RDB$DATABASE");
  q_.Open();
  EXPECT_EQ(q_.FieldByName("HALF").AsString(), "3");
}

TEST_F(AccessTest, TransactionIsReadCommittedRecordVersionNoWait) {
  q_.SetSQL(
      "SELECT MON$ISOLATION_MODE AS ISO, MON$LOCK_TIMEOUT AS WAIT, MON$READ_ONLY AS RO "
      "FROM MON$TRANSACTIONS WHERE MON$TRANSACTION_ID = CURRENT_TRANSACTION");
  q_.Open();
  ASSERT_FALSE(q_.Eof());
  EXPECT_EQ(q_.FieldByName("ISO").AsInteger(), 2);   // read committed, record version
  EXPECT_EQ(q_.FieldByName("WAIT").AsInteger(), 0);  // no wait
  EXPECT_EQ(q_.FieldByName("RO").AsInteger(), 0);
}

TEST_F(AccessTest, TransactionStates) {
  EXPECT_TRUE(tran_.InTransaction());
  // The refused second start leaves the first transaction open: the insert below runs in it and is
  // committed.
  EXPECT_THROW(tran_.StartTransaction(), Error);
  q_.SetSQL("INSERT INTO DEPARTMENTS (DEPT_ID, NAME) VALUES (?, ?)");
  q_.ParamInteger(0, 1);
  q_.ParamText(1, "kept");
  q_.ExecSQL();
  tran_.Commit();
  EXPECT_FALSE(tran_.InTransaction());
  EXPECT_THROW(tran_.Commit(), Error);
  EXPECT_THROW(tran_.Rollback(), Error);
  EXPECT_THROW(q_.ExecSQL(), Error);  // no transaction open

  // No SetSQL follows the new start. The statement prepared in the earlier transaction takes new
  // parameters and runs in this one.
  tran_.StartTransaction();
  q_.ParamInteger(0, 2);
  q_.ParamText(1, "discarded");
  q_.ExecSQL();
  tran_.Rollback();
  // The probe is opened on the path and not on db_, so it sees only what was committed: row 1 but
  // not row 2.
  Probe probe(path_);
  EXPECT_EQ(probe.Rows("SELECT DEPT_ID, NAME FROM DEPARTMENTS"),
            (std::vector<std::vector<std::string>>{{"1", "kept"}}));
}

TEST_F(AccessTest, ParametersIntegerTextNullAndUnset) {
  q_.SetSQL("INSERT INTO DEPARTMENTS (DEPT_ID, PARENT_ID, NAME, SORT_ORDER) VALUES (?, ?, ?, ?)");
  // Written as a subtraction because 2147483648 alone does not fit an int. Together with
  // 2147483647 below, this covers both ends of the 32-bit range.
  q_.ParamInteger(0, -2147483647 - 1);
  q_.ParamNull(1);
  // Empty text has to be stored as empty text. The result below tells it apart from the NULL in
  // PARENT_ID.
  q_.ParamText(2, "");
  q_.ParamInteger(3, 5);
  q_.ExecSQL();
  // Setting the SQL again, even with the same text, drops the earlier parameters. Otherwise the 5
  // from the first row would turn up as SORT_ORDER of the second, where NULL is expected.
  q_.SetSQL("INSERT INTO DEPARTMENTS (DEPT_ID, PARENT_ID, NAME, SORT_ORDER) VALUES (?, ?, ?, ?)");
  q_.ParamInteger(0, 2147483647);
  q_.ParamInteger(1, 7);
  q_.ParamText(2, "x");
  // parameter 3 never set: NULL
  q_.ExecSQL();
  tran_.Commit();
  Probe probe(path_);
  EXPECT_EQ(probe.Rows("SELECT DEPT_ID, PARENT_ID, NAME, SORT_ORDER FROM DEPARTMENTS "
                       "ORDER BY DEPT_ID"),
            (std::vector<std::vector<std::string>>{{"-2147483648", kNull, "", "5"},
                                                   {"2147483647", "7", "x", kNull}}));
}

TEST_F(AccessTest, TooManyParametersFail) {
  q_.SetSQL("SELECT DEPT_ID FROM DEPARTMENTS WHERE DEPT_ID = ?");
  q_.ParamInteger(0, 1);
  // Setting a parameter the statement does not have raises nothing yet. The mismatch is reported
  // when the statement runs.
  q_.ParamInteger(1, 2);
  EXPECT_THROW(q_.Open(), Error);
}

TEST_F(AccessTest, OpenStandsOnFirstRowAndEofMeansNoRow) {
  q_.SetSQL("SELECT USER_ID FROM USERS WHERE USER_ID = ?");
  q_.ParamInteger(0, 1);
  q_.Open();
  // Active means that a result set is open, not that it has a row: here USERS is empty, so Active
  // and Eof are both true.
  EXPECT_TRUE(q_.Active());
  EXPECT_TRUE(q_.Eof());
  // Reading a field without a current row gives 0 and no error, so only Eof tells a missing row
  // from a stored 0.
  EXPECT_EQ(q_.FieldByName("USER_ID").AsInteger(), 0);
  q_.Close();
  EXPECT_FALSE(q_.Active());

  q_.SetSQL("SELECT ACC_LVL, ACL_NAME FROM ACC_LEVELS ORDER BY ACC_LVL");
  q_.Open();
  EXPECT_FALSE(q_.Eof());
  EXPECT_EQ(q_.FieldByName("acc_lvl").AsInteger(), 1);  // names ignore case
  q_.Next();
  EXPECT_EQ(q_.FieldByName("ACC_LVL").AsInteger(), 2);
  EXPECT_THROW(q_.FieldByName("NO_SUCH_COLUMN"), Error);
  q_.Close();
}

TEST_F(AccessTest, OpenFirstRowStandsWhereOpenStands) {
  // Levels 1..4 exist; several rows must give the row Open gives first.
  struct Case {
    const char* where;
    bool eof;
  } cases[] = {{"ACC_LVL = 2", false},
               {"ACC_LVL = 99", true},
               {"ACC_LVL > 1", false},
               {"ACC_LVL > 0", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    const std::string sql = std::string("SELECT ACC_LVL FROM ACC_LEVELS WHERE ") + c.where;
    q_.SetSQL(sql);
    q_.Open();
    const bool eof = q_.Eof();
    // The row Open gives is taken as the measure because the statement has no ORDER BY: "ACC_LVL >
    // 1" matches levels 2, 3 and 4, and the test does not fix which comes first.
    const int32_t first = eof ? 0 : q_.FieldByName("ACC_LVL").AsInteger();
    q_.Close();

    q_.SetSQL(sql);
    q_.OpenFirstRow();
    EXPECT_TRUE(q_.Active());
    EXPECT_EQ(q_.Eof(), c.eof);
    EXPECT_EQ(q_.Eof(), eof);
    if (!eof) {
      EXPECT_EQ(q_.FieldByName("ACC_LVL").AsInteger(), first);
    }
    q_.Close();
    EXPECT_FALSE(q_.Active());
  }
  // A first-row lookup has no further rows to step to, and the statement stays usable.
  q_.SetSQL("SELECT ACC_LVL FROM ACC_LEVELS WHERE ACC_LVL = 3");
  q_.OpenFirstRow();
  EXPECT_THROW(q_.Next(), Error);
  q_.Close();
  // Opened again without SetSQL, after both the refused Next() and a Close().
  q_.OpenFirstRow();
  EXPECT_EQ(q_.FieldByName("ACC_LVL").AsInteger(), 3);
  q_.Close();
}

TEST_F(AccessTest, NullReadsZeroAndMaxOfEmptyTableIsZero) {
  q_.SetSQL("SELECT MAX(USER_ID) AS MAX_ID FROM USERS");
  q_.Open();
  // MAX over no rows still yields one row, holding NULL. Eof is therefore false, and only IsNull
  // tells this result from a real 0.
  ASSERT_FALSE(q_.Eof());
  EXPECT_TRUE(q_.FieldByName("MAX_ID").IsNull());
  EXPECT_EQ(q_.FieldByName("MAX_ID").AsInteger(), 0);
  EXPECT_EQ(q_.FieldByName("MAX_ID").AsString(), "");
}

TEST_F(AccessTest, FailedStatementUndoesOnlyItself) {
  q_.SetSQL("INSERT INTO DEPARTMENTS (DEPT_ID, NAME) VALUES (?, ?)");
  q_.ParamInteger(0, 1);
  q_.ParamText(1, "first");
  q_.ExecSQL();
  // Only the name changes. Parameter 0 keeps its 1 from the last run, since ExecSQL does not clear
  // parameters, and that makes the key a duplicate.
  q_.ParamText(1, "duplicate key");
  try {
    q_.ExecSQL();
    FAIL() << "duplicate key accepted";
  } catch (const Error& e) {
    EXPECT_TRUE(e.HasCode(kUniqueKeyViolation)) << e.what();
  }
  // The error ends neither the transaction nor the work before it: the rows "first" and "second"
  // are committed together below.
  EXPECT_TRUE(tran_.InTransaction());
  q_.ParamInteger(0, 2);
  q_.ParamText(1, "second");
  q_.ExecSQL();
  tran_.Commit();
  Probe probe(path_);
  EXPECT_EQ(probe.Rows("SELECT DEPT_ID, NAME FROM DEPARTMENTS ORDER BY DEPT_ID"),
            (std::vector<std::vector<std::string>>{{"1", "first"}, {"2", "second"}}));
}

TEST_F(AccessTest, TextLongerThanColumnFailsShorterFits) {
  // PASP_SERIES is VARCHAR(8).
  q_.SetSQL("INSERT INTO USERS (USER_ID, PASP_SERIES) VALUES (?, ?)");
  // Lengths 0, 1, 7 and 8 run up to the column's limit and take the ids 1 to 4.
  const std::string values[] = {"", "1", "1234567", "12345678"};
  int id = 0;
  for (const std::string& v : values) {
    q_.ParamInteger(0, ++id);
    q_.ParamText(1, v);
    EXPECT_NO_THROW(q_.ExecSQL()) << v;
  }
  // The same statement keeps working after a refused value: short, NULL and too long again.
  for (int round = 0; round < 2; ++round) {
    // Each round uses two ids, and the first is refused. Round 0 loses 5 and stores 6 with "12";
    // round 1 loses 7 and stores 8 with NULL.
    q_.ParamInteger(0, ++id);
    q_.ParamText(1, "123456789");
    try {
      q_.ExecSQL();
      ADD_FAILURE() << "nine bytes stored in eight";
    } catch (const Error& e) {
      EXPECT_TRUE(e.HasCode(kStringTruncation)) << e.what();
      EXPECT_NE(std::string(e.what()).find("truncation"), std::string::npos) << e.what();
    }
    q_.ParamInteger(0, ++id);
    if (round == 0)
      q_.ParamText(1, "12");
    else
      q_.ParamNull(1);
    EXPECT_NO_THROW(q_.ExecSQL());
  }
  tran_.Commit();
  Probe probe(path_);
  EXPECT_EQ(probe.Rows("SELECT PASP_SERIES FROM USERS WHERE USER_ID > 4 ORDER BY USER_ID"),
            (std::vector<std::vector<std::string>>{{"12"}, {kNull}}));
  // Four fitting values plus one accepted row from each of the two rounds.
  EXPECT_EQ(probe.Count("USERS"), 6);
}

TEST_F(AccessTest, DateTextIsConvertedByTheServer) {
  struct Case {
    std::string text, stored;
  };
  // The separator decides the order: with dots the day comes first, so 03.04.1980 is 3 April, and
  // with slashes the month does, so 03/04/1980 is 4 March. The last text is 80 bytes long, which
  // shows that padding well beyond the length of a date is accepted.
  const Case accepted[] = {
      {"15.03.1980", "1980-03-15"},     {"15.3.1980", "1980-03-15"},
      {"1980-03-15", "1980-03-15"},     {"15-MAR-1980", "1980-03-15"},
      {"03.04.1980", "1980-04-03"},     {"03/04/1980", "1980-03-04"},
      {"  15.03.1980  ", "1980-03-15"}, {"15.03.1980" + std::string(70, ' '), "1980-03-15"},
  };
  int id = 0;
  for (const Case& c : accepted) {
    SCOPED_TRACE(c.text);
    q_.SetSQL("INSERT INTO USERS (USER_ID, BIRTHDAY) VALUES (?, ?)");
    q_.ParamInteger(0, ++id);
    q_.ParamText(1, c.text);
    q_.ExecSQL();
    q_.SetSQL("SELECT BIRTHDAY FROM USERS WHERE USER_ID = ?");
    q_.ParamInteger(0, id);
    q_.Open();
    EXPECT_EQ(q_.FieldByName("BIRTHDAY").AsString(), c.stored);
  }
  // 15/03/1980 fails because slashes put the month first and there is no month 15. A single blank
  // is refused too, not stored as NULL.
  for (const std::string text : {"31.02.1980", "15/03/1980", "19800315", "abc", " "}) {
    SCOPED_TRACE(text);
    q_.SetSQL("INSERT INTO USERS (USER_ID, BIRTHDAY) VALUES (?, ?)");
    q_.ParamInteger(0, ++id);
    q_.ParamText(1, text);
    try {
      q_.ExecSQL();
      ADD_FAILURE() << "date accepted";
    } catch (const Error& e) {
      EXPECT_TRUE(e.HasCode(kConversionError)) << e.what();
    }
  }
}

TEST_F(AccessTest, Win1251BytesRoundTrip) {
  std::string all;
  for (int b = 0x20; b <= 0xFF; ++b)
    if (b != 0x7F && b != 0x98) all += static_cast<char>(b);  // 0x98 is unassigned
  // The loop gathers 222 bytes, stored as pieces of 100 and 122. The first piece starts with a
  // blank and contains an apostrophe, so it also shows that parameters need no quoting and keep
  // leading blanks.
  const std::string values[] = {Cp1251("Ёлкин Пётр Щукин-Ъ"), all.substr(0, 100), all.substr(100)};
  q_.SetSQL("INSERT INTO USERS (USER_ID, COMMENT) VALUES (?, ?)");
  int id = 0;
  for (const std::string& v : values) {
    q_.ParamInteger(0, ++id);
    q_.ParamText(1, v);
    q_.ExecSQL();
  }
  tran_.Commit();
  Probe probe(path_);
  auto rows = probe.Rows("SELECT COMMENT FROM USERS ORDER BY USER_ID");
  // The row count must stop the test when it is wrong, since the loop below indexes three rows.
  ASSERT_EQ(rows.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(rows[i][0], values[i]);
  // The same bytes find the row again.
  EXPECT_EQ(probe.Count("USERS", "COMMENT = '" + values[0] + "'"), 1);
}

TEST_F(AccessTest, StatementTextUsedAgainReusesItsPreparedForm) {
  // The counter runs on for the life of the connection, so the checks use the difference from
  // here.
  const uint64_t before = db_.PrepareCount();
  for (int i = 1; i <= 3; ++i) {
    q_.SetSQL("INSERT INTO DEPARTMENTS (DEPT_ID, NAME) VALUES (?, ?)");
    q_.ParamInteger(0, i);
    q_.ParamText(1, std::string(i * 5, 'n'));  // other lengths, same statement
    q_.ExecSQL();
    q_.SetSQL("SELECT COUNT(*) AS N FROM DEPARTMENTS");
    q_.Open();
    EXPECT_EQ(q_.FieldByName("N").AsInteger(), i);
  }
  // Three rounds over two texts make six runs but only two prepares. After the cache is cleared,
  // the count statement has to be prepared once more, which makes three.
  EXPECT_EQ(db_.PrepareCount() - before, 2u);
  EXPECT_EQ(db_.CachedStatements(), 2u);

  // The query still stands on its open count result here. The cache is emptied all the same, and
  // the query works again after the next SetSQL.
  db_.ClearStatementCache();
  EXPECT_EQ(db_.CachedStatements(), 0u);
  q_.SetSQL("SELECT COUNT(*) AS N FROM DEPARTMENTS");
  q_.Open();
  EXPECT_EQ(q_.FieldByName("N").AsInteger(), 3);
  EXPECT_EQ(db_.PrepareCount() - before, 3u);
}

TEST_F(AccessTest, TwoQueriesOnTheSameTextAtOnce) {
  Query other(db_, tran_);
  q_.SetSQL("SELECT ACC_LVL FROM ACC_LEVELS ORDER BY ACC_LVL");
  other.SetSQL("SELECT ACC_LVL FROM ACC_LEVELS ORDER BY ACC_LVL");
  q_.Open();
  other.Open();
  // Each query needs a cursor of its own although the texts are equal: stepping this one to level
  // 2 must leave the other on level 1.
  q_.Next();
  EXPECT_EQ(q_.FieldByName("ACC_LVL").AsInteger(), 2);
  EXPECT_EQ(other.FieldByName("ACC_LVL").AsInteger(), 1);
  other.Close();
  q_.Close();
}

TEST_F(AccessTest, DdlInvalidatesPreparedStatements) {
  // A statement prepared before ALTER keeps the old length; after the DDL it is prepared anew.
  q_.SetSQL("UPDATE USERS SET PASP_COMMENT = ? WHERE USER_ID = ?");
  q_.ParamText(0, std::string(100, 'a'));
  q_.ParamInteger(1, 1);
  // USERS is still empty, so this updates no row. It is run only to get the statement prepared and
  // cached with the old column length.
  q_.ExecSQL();
  EXPECT_EQ(db_.CachedStatements(), 1u);
  q_.SetSQL("ALTER TABLE USERS ALTER PASP_COMMENT TYPE VCHAR255");
  q_.ExecSQL();
  // The count is zero, so the ALTER statement itself is not kept in the cache either.
  EXPECT_EQ(db_.CachedStatements(), 0u);
  // The new column length takes effect with the commit, so the longer values have to wait for the
  // next transaction.
  tran_.Commit();
  tran_.StartTransaction();
  q_.SetSQL("INSERT INTO USERS (USER_ID, PASP_COMMENT) VALUES (?, ?)");
  q_.ParamInteger(0, 1);
  q_.ParamText(1, std::string(200, 'b'));
  q_.ExecSQL();
  // The same text as the first UPDATE, so a form left over from before the ALTER would be picked
  // up here and would not take 250 bytes.
  q_.SetSQL("UPDATE USERS SET PASP_COMMENT = ? WHERE USER_ID = ?");
  q_.ParamText(0, std::string(250, 'c'));
  q_.ParamInteger(1, 1);
  EXPECT_NO_THROW(q_.ExecSQL());
}

TEST_F(AccessTest, ErrorsCarryServerTextAndCodes) {
  q_.SetSQL("SELECT * FROM NO_SUCH_TABLE");
  try {
    q_.Open();
    FAIL() << "opened a missing table";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("NO_SUCH_TABLE"), std::string::npos) << e.what();
    EXPECT_FALSE(e.codes().empty());
    // code() is the first entry of codes(), so it relies on the list not being empty, as checked
    // just before.
    EXPECT_EQ(e.code(), e.codes().front());
  }
  EXPECT_TRUE(tran_.InTransaction());
}

TEST_F(AccessTest, DisconnectRollsBackAndClosesEverything) {
  q_.SetSQL("INSERT INTO DEPARTMENTS (DEPT_ID, NAME) VALUES (1, 'gone')");
  q_.ExecSQL();
  q_.SetSQL("SELECT ACC_LVL FROM ACC_LEVELS");
  q_.Open();
  // Disconnecting here meets an uncommitted insert, an open result set and cached statements, and
  // has to end all three. The transaction and the query must notice it through the connection they
  // share.
  db_.Disconnect();
  EXPECT_FALSE(db_.Connected());
  EXPECT_FALSE(tran_.InTransaction());
  EXPECT_FALSE(q_.Active());
  EXPECT_EQ(db_.CachedStatements(), 0u);
  Probe probe(path_);
  // No row shows that the pending insert was rolled back, not committed, on the way out.
  EXPECT_EQ(probe.Count("DEPARTMENTS"), 0);
  // Connecting again works with the same objects.
  db_.Connect(Embedded(path_));
  tran_.StartTransaction();
  q_.SetSQL("SELECT COUNT(*) AS N FROM ACC_LEVELS");
  q_.Open();
  EXPECT_EQ(q_.FieldByName("N").AsInteger(), 4);
}

TEST_F(AccessTest, ClearedStatementsAreFreedOnTheServer) {
  // What the server still holds for this connection, seen from a fresh transaction (the
  // monitoring tables are a snapshot per transaction). The count statement counts itself.
  auto serverStatements = [this] {
    // A transaction and query of their own leave tran_ and q_ as they were, so looking does not
    // close the result set under test.
    Transaction look(db_);
    look.StartTransaction();
    Query count(db_, look);
    count.SetSQL(
        "SELECT COUNT(*) AS N FROM MON$STATEMENTS WHERE MON$ATTACHMENT_ID = CURRENT_CONNECTION");
    count.OpenFirstRow();
    const int n = count.FieldByName("N").AsInteger();
    count.Close();
    look.Commit();
    return n;
  };
  // The first look already includes the count statement itself, which then stays cached. The later
  // looks count it once as well, so it cancels out of the comparison.
  const int before = serverStatements();
  for (int i = 0; i < 3; ++i) {
    // The number is written into the text and not passed as a parameter, which makes three
    // different texts and so three cached statements.
    q_.SetSQL("SELECT ACC_LVL FROM ACC_LEVELS WHERE ACC_LVL > " + std::to_string(i));
    q_.Open();  // left open: the next SetSQL closes it
  }
  q_.Close();
  // Closing the query ends its result set but keeps the prepared statements on the server, so all
  // three still count.
  EXPECT_EQ(serverStatements(), before + 3);
  db_.ClearStatementCache();
  // Clearing the cache must free the statements on the server as well as forget them here. The
  // count statement was freed too, but this look prepares it again, which gives the starting
  // number.
  EXPECT_EQ(serverStatements(), before);
}

}  // namespace
}  // namespace lomaxit::test
