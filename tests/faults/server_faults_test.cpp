// The writer and the run loop against a real server that goes away or falls silent (through
// a proxy in this process), against other clients holding locks or creating the same
// department, and against a read-only database.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <thread>

#include "db/access.h"
#include "db/session.h"
#include "db/writer.h"
#include "import/line_reader.h"
#include "import/run.h"
#include "import/stream.h"
#include "tests/db/db_test_support.h"
#include "tests/faults/people.h"
#include "tests/faults/proxy.h"
#include "tests/support/require.h"
#include "tests/support/testdb.h"

namespace lomaxit::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kDidNotHang = std::chrono::seconds(30);

void MapPeople(TImportProfile& p) {
  p.Id = 0, p.LastName = 1, p.FirstName = 2, p.Card = 3;
}

// Calls `hook` after every line, and before every statement of a given line.
struct Hooks : RunObserver {
  std::function<void(int64_t lineNo)> afterLine;
  int64_t currentLine = 1;  // the line being written
  void LineDone(int64_t lineNo, const std::string&, const Status&) override {
    if (afterLine) afterLine(lineNo);
  }
};

struct RunOutcome {
  Status ended;  // why the run ended
  int32_t records = 0;
  int32_t errors = 0;
  Clock::duration took{};
};

RunOutcome RunText(const std::string& text, Row& row, RowWriter& writer, RunObserver& observer) {
  MemoryStream stream(text);
  Cp1251Source reader(&stream);
  ImportRun run;
  RunOutcome out;
  const auto start = Clock::now();
  out.ended = run.Run(reader, false, row, writer, observer);
  out.took = Clock::now() - start;
  out.records = run.Records;
  out.errors = run.ErrorCount;
  return out;
}

class ServerFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = LocalServer();
    LOMAXIT_REQUIRE(server_.available(), "no local Firebird server");
    path_ = NewServerDatabase("faults");
    direct_ = server_.host + ":" + path_;
    probe_ = std::make_unique<Probe>(direct_, server_.user, server_.password);
    proxy_ = std::make_unique<TcpProxy>();
    MapPeople(profile_);
  }

  db::ConnectionSettings Through(int statementTimeout = 60, int connectTimeout = 10) {
    db::ConnectionSettings s;
    s.Database = proxy_->Through(path_);
    s.UserName = server_.user;
    s.Password = server_.password;
    s.StatementTimeoutSeconds = statementTimeout;
    s.ConnectTimeoutSeconds = connectTimeout;
    return s;
  }

  // Every person stored has exactly its own card: no line was half written.
  void ExpectWholeLines(int people) {
    EXPECT_EQ(probe_->Count("USERS"), people);
    EXPECT_EQ(probe_->Count("CARDS"), people);
    EXPECT_EQ(probe_->Count("USERS u",
                            "NOT EXISTS (SELECT 1 FROM CARDS c WHERE c.USER_ID = "
                            "u.USER_ID AND c.CARD_NUM = 1000 + u.USER_ID)"),
              0);
    EXPECT_EQ(probe_->Value("SELECT COALESCE(MAX(USER_ID), 0) FROM USERS"), std::to_string(people));
  }

  ServerAccess server_;
  std::string path_, direct_;
  std::unique_ptr<Probe> probe_;
  std::unique_ptr<TcpProxy> proxy_;
  TImportProfile profile_;
};

struct MidRunCase {
  const char* name;
  int linesBefore;          // lines imported before the fault
  const char* atStatement;  // the fault comes just before this statement of the next line;
                            // nullptr: between two lines
};

// Makes `fault` happen where the case says: before the first line, between two lines, or just
// before a statement of the line after `linesBefore`. `hooks` must outlive the run.
void ArmFault(const MidRunCase& c, db::Session& session, Hooks& hooks,
              std::function<void()> fault) {
  hooks.afterLine = [&hooks, &c, fault](int64_t lineNo) {
    hooks.currentLine = lineNo + 1;
    if (c.atStatement == nullptr && lineNo == c.linesBefore) fault();
  };
  session.database().SetStatementHook([&hooks, &c, fault](const std::string& sql) {
    if (c.atStatement != nullptr && hooks.currentLine == c.linesBefore + 1 &&
        sql.find(c.atStatement) != std::string::npos)
      fault();
  });
  if (c.atStatement == nullptr && c.linesBefore == 0) fault();
}

class ServerGoneTest : public ServerFaultTest, public ::testing::WithParamInterface<MidRunCase> {};

TEST_P(ServerGoneTest, CommittedLinesStayAndTheRunStops) {
  const MidRunCase& c = GetParam();
  db::Session session;
  ASSERT_TRUE(session.ConnectDatabase(Through()).ok());
  db::Writer writer(session, profile_);
  Row row(profile_);
  Hooks hooks;
  ArmFault(c, session, hooks, [this] { proxy_->Cut(); });

  const RunOutcome out = RunText(People(1, 20), row, writer, hooks);
  ASSERT_TRUE(out.ended.IsConnectionLost()) << out.ended.message();
  EXPECT_FALSE(out.ended.message().empty());
  EXPECT_EQ(out.records, c.linesBefore + 1);  // the failed line is counted
  EXPECT_EQ(out.errors, 1);
  EXPECT_LT(out.took, kDidNotHang);

  session.DisconnectDatabase();
  EXPECT_FALSE(session.Connected());
  ExpectWholeLines(c.linesBefore);

  // The server is back: a new run over the whole file completes it.
  proxy_->Restore();
  session.database().SetStatementHook({});
  ASSERT_TRUE(session.ConnectDatabase(Through()).ok());
  db::Writer again(session, profile_);
  RunObserver quiet;
  const RunOutcome second = RunText(People(1, 20), row, again, quiet);
  EXPECT_TRUE(second.ended.ok()) << second.ended.message();
  EXPECT_EQ(second.records, 20);
  EXPECT_EQ(second.errors, 0);
  session.DisconnectDatabase();
  ExpectWholeLines(20);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ServerGoneTest,
    ::testing::Values(MidRunCase{"BeforeTheFirstLine", 0, nullptr},
                      MidRunCase{"BetweenLines", 5, nullptr},
                      MidRunCase{"AfterThePersonBeforeTheCard", 5, "INSERT INTO CARDS"},
                      MidRunCase{"AtThePersonInsert", 7, "INSERT INTO USERS"},
                      MidRunCase{"AtTheLookup", 3, "SELECT USER_ID FROM USERS"}),
    [](const auto& info) { return std::string(info.param.name); });

class NetworkSilentTest : public ServerFaultTest,
                          public ::testing::WithParamInterface<MidRunCase> {};

TEST_P(NetworkSilentTest, TheCallIsCancelledAndTheRunStops) {
  const MidRunCase& c = GetParam();
  db::Session session;
  ASSERT_TRUE(session.ConnectDatabase(Through(/*statementTimeout=*/2)).ok());
  db::Writer writer(session, profile_);
  Row row(profile_);
  Hooks hooks;
  ArmFault(c, session, hooks, [this] { proxy_->Silence(); });

  const RunOutcome out = RunText(People(1, 20), row, writer, hooks);
  ASSERT_EQ(out.ended.code(), Status::Code::kTimedOut) << out.ended.message();
  EXPECT_NE(out.ended.message().find("did not answer within 2 s"), std::string::npos)
      << out.ended.message();
  EXPECT_EQ(out.records, c.linesBefore + 1);
  EXPECT_EQ(out.errors, 1);
  EXPECT_LT(out.took, kDidNotHang);

  const auto start = Clock::now();
  session.DisconnectDatabase();
  EXPECT_LT(Clock::now() - start, kDidNotHang);
  EXPECT_FALSE(session.Connected());
  // Let the server see the connection go, so that the unfinished line is rolled back there.
  proxy_->Cut();
  ExpectWholeLines(c.linesBefore);
}

INSTANTIATE_TEST_SUITE_P(Faults, NetworkSilentTest,
                         ::testing::Values(MidRunCase{"BetweenLines", 4, nullptr},
                                           MidRunCase{"AtThePersonInsert", 6, "INSERT INTO USERS"},
                                           MidRunCase{"AtTheCardLookup", 2, "SELECT * FROM CARDS"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerFaultTest, ConnectingToASilentServerTimesOut) {
  proxy_->Silence();
  db::Session session;
  const auto start = Clock::now();
  const Status status = session.ConnectDatabase(Through(60, /*connectTimeout=*/2));
  EXPECT_LT(Clock::now() - start, kDidNotHang);
  EXPECT_FALSE(status.ok());
  EXPECT_FALSE(status.message().empty());
  EXPECT_FALSE(session.Connected());
}

// A host that takes the connection and never answers (the proxy, silent, in this process):
// with a connect timeout of one second the connect gives up on its own.
TEST(FaultConnect, ConnectTimeoutBoundsAConnect) {
  TcpProxy silent;
  silent.Silence();
  db::ConnectionSettings s;
  s.Database = silent.Through("/db/none.fdb");
  s.ConnectTimeoutSeconds = 1;
  db::Session session;
  const auto start = Clock::now();
  const Status status = session.ConnectDatabase(s);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));  // the system's own wait is minutes
  EXPECT_FALSE(status.ok());
  EXPECT_FALSE(status.message().empty());
  EXPECT_FALSE(session.Connected());
}

}  // namespace
}  // namespace lomaxit::test
