// Connecting, disconnecting and the schema adjustment before a run, embedded and through the
// local server.
#include "db/session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "db/access.h"
#include "import/text.h"
#include "tests/db/db_test_support.h"
#include "tests/support/require.h"
#include "tests/support/testdb.h"

namespace lomaxit::test {
namespace {

using db::ConnectionSettings;
using db::Session;

// ExpectConnectFails looks for these codes with HasServerCode, so the cause of a refusal is
// checked without relying on the wording of the message.
constexpr intptr_t kLoginRefused = 335544472;
constexpr intptr_t kFileMissing = 335544344;
constexpr intptr_t kNetworkError = 335544721;

// Returns the name of the domain behind USERS.PASP_COMMENT, not its width. The system table pads
// names with blanks, so without Trim a comparison with "VCHAR255" would not match.
std::string PaspCommentSource(Probe& probe) {
  return Trim(
      probe.Value("SELECT RDB$FIELD_SOURCE FROM RDB$RELATION_FIELDS "
                  "WHERE RDB$RELATION_NAME = 'USERS' AND RDB$FIELD_NAME = 'PASP_COMMENT'"));
}

// The "host:" prefix makes the client library connect through the server, even to a file on the
// same machine; the bare path would be opened embedded.
ConnectionSettings OverServer(const std::string& path, const std::string& user,
                              const std::string& password) {
  ConnectionSettings s;
  s.Database = LocalServer().host + ":" + path;
  s.UserName = user;
  s.Password = password;
  return s;
}

struct FailureCase {
  std::string name;
  ConnectionSettings settings;
  // The code the returned status must contain; 0 means that no particular code is asked for and
  // the check is left out.
  intptr_t code;
  // The server slows down repeated failed logins from one address (by several seconds), and
  // other tests of the run may fail logins at the same time.
  double maxSeconds = 30.0;  // a bound against hanging, generous for a loaded machine
};

// A refused connect must return a failed status with a message, within the time limit, and leave
// the session unconnected but still usable for the calls that follow a normal connect.
void ExpectConnectFails(const FailureCase& c) {
  SCOPED_TRACE(c.name);
  Session session;
  auto start = std::chrono::steady_clock::now();
  const Status status = session.ConnectDatabase(c.settings);
  // The steady clock is not moved by changes of the system time, so the measured span is the
  // connect alone.
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, c.maxSeconds);
  EXPECT_EQ(status.code(), Status::Code::kFailed);
  EXPECT_FALSE(status.message().empty());
  EXPECT_FALSE(session.Connected());
  if (c.code != 0) {
    EXPECT_TRUE(status.HasServerCode(c.code)) << status.message();
  }
  // Nothing else fails afterwards.
  session.PrepareDatabase();
  // Neither call's outcome is checked: an exception from one of them would fail the test, and that
  // is all that is asked here.
  session.DisconnectDatabase();
}

TEST(ConnectDatabase, FailuresGiveFalseAndOneReport) {
  const std::string missing = TempDir() + "/missing.fdb";
  std::vector<FailureCase> cases = {
      {"missing file, embedded", Embedded(missing), kFileMissing},
      // Nothing listens on port 1: refused at once.
      {"unreachable server", Embedded("127.0.0.1/1:" + NewDatabase("unreachable")), kNetworkError},
  };
  if (LocalServer().available()) {
    // A database that exists, so that the wrong password is the only reason left for the refusal.
    // Its limit is 60 seconds instead of the default 30, since failed logins are slowed down.
    const std::string path = NewServerDatabase("login");
    cases.push_back({"wrong password", OverServer(path, LocalServer().user, "wrong-password"),
                     kLoginRefused, 60.0});
    // The login is right and the path is the one missing above, so the server has to pass on the
    // same file error that the embedded connect gives.
    cases.push_back({"missing file on the server",
                     OverServer(missing, LocalServer().user, LocalServer().password),
                     kFileMissing});
  }
  for (const FailureCase& c : cases) ExpectConnectFails(c);
  // Stands after the loop so that the embedded cases have already run when there is no server.
  LOMAXIT_REQUIRE(LocalServer().available(), "no local server: network cases not run");
}

TEST(ConnectDatabase, EmbeddedWithEmptyUserAndPassword) {
  if (DatabasesOnServer()) GTEST_SKIP() << "the databases are on a server: embedded access only";
  ConnectionSettings s;
  s.Database = NewDatabase("empty-login");
  Session session;
  const Status status = session.ConnectDatabase(s);
  // Comparing the message with "" rather than testing ok() puts the server's reason into the test
  // output when the connect fails.
  EXPECT_EQ(status.message(), "");
  EXPECT_TRUE(session.Connected());
  EXPECT_TRUE(status.serverCodes().empty());
}

// The client library takes the login from ISC_USER / ISC_PASSWORD only when the connection
// parameters hold none: a connect with empty fields that succeeds through the server shows
// that the empty values were left out rather than sent.
TEST(ConnectDatabase, EmptyUserAndPasswordAreLeftOutOverTheServer) {
  LOMAXIT_REQUIRE(LocalServer().available(), "no local server");
  const std::string path = NewServerDatabase("env-login");
  // The environment belongs to the whole process. The destructor takes the variables out again
  // however the test ends, so that later tests do not log in with them unnoticed.
  struct LoginFromEnvironment {
    LoginFromEnvironment() {
      setenv("ISC_USER", LocalServer().user.c_str(), 1);
      setenv("ISC_PASSWORD", LocalServer().password.c_str(), 1);
    }
    ~LoginFromEnvironment() {
      unsetenv("ISC_USER");
      unsetenv("ISC_PASSWORD");
    }
  } environment;
  struct Case {
    std::string user, password;
  };
  // Each case leaves out at least one of the two fields, which only the environment can then
  // supply. Sending an empty field as it stands would make that login fail.
  for (const Case& c :
       {Case{"", ""}, Case{LocalServer().user, ""}, Case{"", LocalServer().password}}) {
    SCOPED_TRACE("user '" + c.user + "'");
    Session session;
    EXPECT_EQ(session.ConnectDatabase(OverServer(path, c.user, c.password)).message(), "");
  }
  // With a value given, it is used instead: a wrong password fails.
  Session session;
  // The user name still comes from ISC_USER, so the refusal can only be due to the password given
  // here, which must win over ISC_PASSWORD.
  EXPECT_FALSE(session.ConnectDatabase(OverServer(path, "", "wrong-password")).ok());
}

TEST(ConnectDatabase, ConnectAgainClosesTheEarlierConnection) {
  const std::string path = NewDatabase("reconnect");
  Session session;
  ASSERT_TRUE(session.ConnectDatabase(Embedded(path)).ok());
  // Leaves an uncommitted insert behind on purpose: the second connect has to deal with an open
  // transaction as well as an open connection.
  session.tranWrite().StartTransaction();
  session.qryWrite().SetSQL("INSERT INTO DEPARTMENTS (DEPT_ID, NAME) VALUES (1, 'open')");
  session.qryWrite().ExecSQL();
  ASSERT_TRUE(session.ConnectDatabase(Embedded(path)).ok());
  EXPECT_TRUE(session.Connected());
  EXPECT_FALSE(session.tranWrite().InTransaction());
  Probe probe(path);
  // The open insert was rolled back, not committed. PrepareDatabase treats an open transaction the
  // other way round and commits it.
  EXPECT_EQ(probe.Count("DEPARTMENTS"), 0);
  // The filter drops the server's own system attachments and the probe's connection. What remains
  // must be the session's new connection alone; a count of 2 would mean that the earlier one is
  // still open.
  EXPECT_EQ(probe.Count("MON$ATTACHMENTS",
                        "MON$SYSTEM_FLAG = 0 AND MON$ATTACHMENT_ID <> CURRENT_CONNECTION"),
            1);
}

TEST(DisconnectDatabase, NeverFails) {
  Session session;
  session.DisconnectDatabase();  // not connected
  ASSERT_TRUE(session.ConnectDatabase(Embedded(NewDatabase("disc"))).ok());
  session.DisconnectDatabase();
  session.DisconnectDatabase();
  EXPECT_FALSE(session.Connected());
}

// The first pass changes the column; the second connects to a database already changed and must
// find nothing to break. The probe stays connected throughout, so the alteration also has to work
// beside another client.
TEST(PrepareDatabase, AltersOnceAndIsHarmlessAgain) {
  const std::string path = NewDatabase("prepare");
  Probe probe(path);
  // A precondition: if new databases already had the wide column, the checks below would pass
  // without PrepareDatabase doing anything.
  ASSERT_NE(PaspCommentSource(probe), "VCHAR255");
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Session session;
    ASSERT_TRUE(session.ConnectDatabase(Embedded(path)).ok());
    session.PrepareDatabase();
    EXPECT_FALSE(session.tranWrite().InTransaction());
    EXPECT_TRUE(session.Connected());
    EXPECT_EQ(PaspCommentSource(probe), "VCHAR255");
    // The widened column takes 255 bytes.
    session.tranWrite().StartTransaction();
    session.qryWrite().SetSQL("INSERT INTO USERS (USER_ID, PASP_COMMENT) VALUES (?, ?)");
    // The pass number serves as USER_ID, so the second insert does not collide with the row kept
    // from the first.
    session.qryWrite().ParamInteger(0, run);
    session.qryWrite().ParamText(1, std::string(255, 'p'));
    session.qryWrite().ExecSQL();
    session.tranWrite().Commit();
    session.DisconnectDatabase();
  }
  // One row from each pass, both stored at full length.
  EXPECT_EQ(probe.Count("USERS", "CHAR_LENGTH(PASP_COMMENT) = 255"), 2);
}

// Work left open before the schema change is kept: the row must be visible to another connection
// afterwards.
TEST(PrepareDatabase, CommitsATransactionLeftOpen) {
  const std::string path = NewDatabase("prepare-open");
  Session session;
  ASSERT_TRUE(session.ConnectDatabase(Embedded(path)).ok());
  session.tranWrite().StartTransaction();
  session.qryWrite().SetSQL("INSERT INTO DEPARTMENTS (DEPT_ID, NAME) VALUES (1, 'left open')");
  session.qryWrite().ExecSQL();
  session.PrepareDatabase();
  EXPECT_FALSE(session.tranWrite().InTransaction());
  Probe probe(path);
  EXPECT_EQ(probe.Count("DEPARTMENTS"), 1);
}

TEST(PrepareDatabase, StatementsPreparedBeforeSeeTheNewWidth) {
  const std::string path = NewDatabase("prepare-cache");
  Session session;
  ASSERT_TRUE(session.ConnectDatabase(Embedded(path)).ok());
  // The same query object is used before and after PrepareDatabase, as a run would do, so anything
  // it remembers from the narrow column would show.
  db::Query& q = session.qryWrite();
  const char* kInsert = "INSERT INTO USERS (USER_ID, PASP_COMMENT) VALUES (?, ?)";
  session.tranWrite().StartTransaction();
  q.SetSQL(kInsert);
  q.ParamInteger(0, 1);
  q.ParamText(1, std::string(150, 'x'));
  // 150 characters do not fit into 100, so the statement fails. By then it has been prepared
  // against the narrow column.
  EXPECT_THROW(q.ExecSQL(), db::Error);  // still 100 wide
  session.tranWrite().Rollback();
  // Shows that a prepared statement really is cached at this point; without one, the second half
  // would prove nothing about stale statements.
  EXPECT_GT(session.database().CachedStatements(), 0u);

  session.PrepareDatabase();
  session.tranWrite().StartTransaction();
  // Exactly the same text as before, so a statement still cached from the narrow column could be
  // picked up again and refuse the 150 characters.
  q.SetSQL(kInsert);
  q.ParamInteger(0, 1);
  q.ParamText(1, std::string(150, 'x'));
  EXPECT_NO_THROW(q.ExecSQL());
  session.tranWrite().Commit();
}

TEST(PrepareDatabase, NotConnectedDoesNothing) {
  Session session;
  session.PrepareDatabase();
  EXPECT_FALSE(session.Connected());
  EXPECT_FALSE(session.tranWrite().InTransaction());
}

// A login of the local server that exists for one test.
class ServerUser {
 public:
  // Drops a login of the same name left by an earlier run; the error when there is none is
  // expected and ignored. CREATE USER stands outside the try, so a failure there ends the test.
  // The name goes into the SQL unquoted and must be a plain identifier.
  ServerUser(Probe& admin, std::string name) : admin_(admin), name_(std::move(name)) {
    try {
      admin_.Exec("DROP USER " + name_);
    } catch (const db::Error&) {
    }
    admin_.Exec("CREATE USER " + name_ + " PASSWORD 'pw1'");
  }
  // An exception leaving a destructor would end the whole test program, so a failed DROP USER is
  // swallowed.
  ~ServerUser() {
    try {
      admin_.Exec("DROP USER " + name_);
    } catch (const db::Error&) {
    }
  }
  const std::string& name() const { return name_; }

 private:
  // Held by reference and used again in the destructor, so the probe must be declared before the
  // ServerUser and outlive it.
  Probe& admin_;
  std::string name_;
};

TEST(PrepareDatabase, UserWithoutTheRightToAlterGoesOn) {
  LOMAXIT_REQUIRE(LocalServer().available(), "no local server");
  const std::string path = NewServerDatabase("prepare-rights");
  const std::string dsn = LocalServer().host + ":" + path;
  Probe admin(dsn, LocalServer().user, LocalServer().password);
  // The process number keeps test programs running at the same time on one server apart: process
  // 4321 gets LMX_CLERK_4321.
  ServerUser user(admin, "LMX_CLERK_" + std::to_string(getpid()));
  // GRANT ALL on a table covers its data, not its definition. The user can therefore insert rows,
  // while altering USERS is refused.
  for (const char* table : {"USERS", "CARDS", "DEPARTMENTS", "ACC_LEVELS"})
    admin.Exec(std::string("GRANT ALL ON ") + table + " TO " + user.name());
  const std::string before = PaspCommentSource(admin);
  ASSERT_NE(before, "VCHAR255");

  Session session;
  ASSERT_EQ(session.ConnectDatabase(OverServer(path, user.name(), "pw1")).message(), "");
  session.PrepareDatabase();
  EXPECT_FALSE(session.tranWrite().InTransaction());
  EXPECT_TRUE(session.Connected());
  // The refused alteration left the column as it was, and PrepareDatabase neither threw nor
  // dropped the connection.
  EXPECT_EQ(PaspCommentSource(admin), before);

  // The run goes on: the connection still writes.
  session.tranWrite().StartTransaction();
  session.qryWrite().SetSQL("INSERT INTO DEPARTMENTS (DEPT_ID, NAME) VALUES (?, ?)");
  session.qryWrite().ParamInteger(0, 1);
  session.qryWrite().ParamText(1, "after prepare");
  session.qryWrite().ExecSQL();
  session.tranWrite().Commit();
  session.DisconnectDatabase();
  EXPECT_EQ(admin.Count("DEPARTMENTS"), 1);
}

// One Session object is reused for both passes, so whatever the first leaves behind after
// disconnecting would disturb the second.
TEST(Session, TwoRunsInARowOverTheServer) {
  LOMAXIT_REQUIRE(LocalServer().available(), "no local server");
  const std::string path = NewServerDatabase("two-runs");
  Session session;
  for (int run = 1; run <= 2; ++run) {
    ASSERT_TRUE(
        session.ConnectDatabase(OverServer(path, LocalServer().user, LocalServer().password)).ok());
    session.PrepareDatabase();
    session.tranWrite().StartTransaction();
    session.qryWrite().SetSQL("INSERT INTO DEPARTMENTS (DEPT_ID, NAME) VALUES (?, ?)");
    session.qryWrite().ParamInteger(0, run);
    session.qryWrite().ParamText(1, Cp1251("Отдел ") + std::to_string(run));
    session.qryWrite().ExecSQL();
    session.tranWrite().Commit();
    session.DisconnectDatabase();
    EXPECT_FALSE(session.Connected());
  }
  Probe probe(LocalServer().host + ":" + path, LocalServer().user, LocalServer().password);
  EXPECT_EQ(PaspCommentSource(probe), "VCHAR255");
  // The name must come back as the CP1251 bytes that were sent. Digits are the same byte in CP1251
  // and ASCII, so converting "Отдел 2" whole equals converting the word and appending the number.
  EXPECT_EQ(probe.Value("SELECT NAME FROM DEPARTMENTS WHERE DEPT_ID = 2"), Cp1251("Отдел 2"));
}

// The identity of a database as the server tells it: kept by a copy of the file and by
// another name for it, new in a restore of its backup.
db::DatabaseIdentity IdentityOf(const ConnectionSettings& settings) {
  // Uses EXPECT because ASSERT works only in functions returning void. After a failure the
  // identity returned is not meaningful, but the test has already been marked as failed.
  Session session;
  const Status connected = session.ConnectDatabase(settings);
  EXPECT_TRUE(connected.ok()) << connected.message();
  db::DatabaseIdentity identity;
  const Status read = session.ReadIdentity(&identity);
  EXPECT_TRUE(read.ok()) << read.message();
  return identity;
}

// Sets the path only; user name and password stay as ConnectionSettings initialises them.
ConnectionSettings Embedded(const std::string& path) {
  ConnectionSettings s;
  s.Database = path;
  return s;
}

TEST(DatabaseIdentity, KeptByACopyOfTheFileNewInARestore) {
  const std::string path = NewDatabase("identity");
  const std::string copy = TempDir() + "/identity-copy.fdb";
  // Copied before this test opens a connection, so that the file is not being changed by it
  // meanwhile.
  std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
  const std::string restored = RestoredDatabase(path);

  const db::DatabaseIdentity original = IdentityOf(Embedded(path));
  // Two identities that could not be read might compare equal, so the original must be known
  // before the comparisons mean anything.
  ASSERT_TRUE(original.known());
  // "YYYY-MM-DD HH:MM:SS.ffff", in the server's own time.
  EXPECT_EQ(original.created.size(), 24u) << original.created;
  EXPECT_EQ(IdentityOf(Embedded(copy)), original);
  EXPECT_NE(IdentityOf(Embedded(restored)), original);
  // Checks the creation time by itself, since the inequality above could also come from another
  // field.
  EXPECT_NE(IdentityOf(Embedded(restored)).created, original.created);
}

TEST(DatabaseIdentity, TheSameThroughTheServerAsEmbedded) {
  LOMAXIT_REQUIRE(LocalServer().available(), "no local server");
  const std::string path = NewServerDatabase("identity-srv");
  const db::DatabaseIdentity embedded = IdentityOf(Embedded(path));
  const db::DatabaseIdentity served =
      IdentityOf(OverServer(path, LocalServer().user, LocalServer().password));
  ASSERT_TRUE(served.known());
  EXPECT_EQ(served, embedded);
}

// The server's answers as bytes: item, length (two bytes, little-endian), value.
std::string Item(unsigned char item, const std::string& value) {
  // The length goes low byte first: 38 bytes give 38, 0 and 256 bytes would give 0, 1. Two bytes
  // hold at most 65535. The casts are needed because braces do not allow narrowing to char.
  return std::string{static_cast<char>(item), static_cast<char>(value.size() & 0xFF),
                     static_cast<char>(value.size() >> 8)} +
         value;
}
// Shifting gives the same bytes on any machine: 61407 is 0xEFDF and becomes DF EF 00 00. The
// braced list keeps zero bytes, where a C string would stop at the first.
std::string Le32(uint32_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
          static_cast<char>((v >> 16) & 0xFF), static_cast<char>(v >> 24)};
}

TEST(DatabaseIdentity, ReadsEachServersAnswer) {
  // 2027-01-02 is day 61407 after 17 November 1858; 02:04:51.2345 in ten-thousandths.
  const std::string stamp = Le32(61407) + Le32(((2 * 60 + 4) * 60 + 51) * 10000 + 2345);
  // 61406 is the day before, 2027-01-01, and 23:04:51 is 83091 seconds, written as 830910000.
  // Differing from the local stamp in both day and hour, it shows which of the two was taken.
  const std::string utcStamp = Le32(61406) + Le32(((23 * 60 + 4) * 60 + 51) * 10000) + "\x41\x00";
  // The value is five bytes: the item refused, 0x8b or 139, then the error code. The parser must
  // step over it by its length and read on.
  const std::string unknown = Item(3, std::string("\x8b") + Le32(335544384));  // isc_info_error
  const std::string end = "\x01";
  struct Case {
    const char* name;
    std::string answer;
    bool known;
    std::string created, guid;
  };
  // Only a creation time makes an identity known, and the UTC one wins when both are present. The
  // cut item keeps 6 of its 11 bytes, so its stated length of 8 runs past the end. In the
  // truncated answer a complete time follows the mark and must still not be read.
  const std::vector<Case> cases = {
      {"Firebird 3: the time, the other items unknown", Item(111, stamp) + unknown + unknown + end,
       true, "2027-01-02 02:04:51.2345", ""},
      {"Firebird 4: the time in UTC is kept, with the GUID",
       Item(111, stamp) + Item(139, utcStamp) +
           Item(144, "{0A1B2C3D-0000-4000-8000-00000000ABCD}") + end,
       true, "2027-01-01 23:04:51.0000 UTC", "{0A1B2C3D-0000-4000-8000-00000000ABCD}"},
      {"no time: not known, a GUID alone is not enough",
       unknown + Item(144, "{0A1B2C3D-0000-4000-8000-00000000ABCD}") + end, false, "", ""},
      {"an item cut short ends the answer", Item(111, stamp).substr(0, 6), false, "", ""},
      {"truncated before the time", std::string("\x02") + Item(111, stamp), false, "", ""},
      {"an empty answer", "", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db::DatabaseIdentity id;
    EXPECT_EQ(db::ParseIdentityInfo(c.answer, &id), c.known);
    // Also compared when the answer is not known: both fields must then stay empty, even where a
    // GUID was present.
    EXPECT_EQ(id.created, c.created);
    EXPECT_EQ(id.guid, c.guid);
  }
}

}  // namespace
}  // namespace lomaxit::test
