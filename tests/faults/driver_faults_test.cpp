// How the two drivers end a run whose server goes away: the command line (lomaxit-import as a
// process) and the window (TForm1 in this process, offscreen), both through the proxy.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "app/application.h"
#include "app/unit1.h"
#include "cli/importer.h"
#include "db/writer.h"
#include "job/backend.h"
#include "job/import_job.h"
#include "tests/db/db_test_support.h"
#include "tests/faults/people.h"
#include "tests/faults/proxy.h"
#include "tests/support/require.h"
#include "tests/support/testdb.h"

namespace lomaxit::test {
namespace {

class DriverFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = LocalServer();
    LOMAXIT_REQUIRE(server_.available(), "no local Firebird server");
    path_ = NewServerDatabase("drivers");
    probe_ = std::make_unique<Probe>(server_.host + ":" + path_, server_.user, server_.password);
    proxy_ = std::make_unique<TcpProxy>();
    dir_ = TempDir() + "/drivers-" + std::to_string(++counter_);
    std::filesystem::create_directories(dir_);
    profilePath_ = dir_ + "/people.profile";
    WriteFile(profilePath_, "[Columns]\r\nId=0\r\nLastName=1\r\nFirstName=2\r\nCard=3\r\n");
  }

  // Every person stored has its own card and nothing else is there.
  void ExpectWholeLines(int people) {
    EXPECT_EQ(probe_->Count("USERS"), people);
    EXPECT_EQ(probe_->Count("CARDS"), people);
    EXPECT_EQ(probe_->Count("USERS u",
                            "NOT EXISTS (SELECT 1 FROM CARDS c WHERE c.USER_ID = "
                            "u.USER_ID AND c.CARD_NUM = 1000 + u.USER_ID)"),
              0);
  }

  ServerAccess server_;
  std::string path_, dir_, profilePath_;
  std::unique_ptr<Probe> probe_;
  std::unique_ptr<TcpProxy> proxy_;
  static inline int counter_ = 0;
};

// Where the cut lands, at a known point of the conversation: just before the nth row call is
// sent (the call never reaches the server), or just before the COMMIT that follows the nth
// row call (the call was answered; the commit's outcome cannot be known to the importer).
enum class CutAt { kCall, kCommit };

// Cuts `proxy` where `at` and `nth` say, in the conversation of `backend`; `*cut` tells it
// happened.
void CutAtTurn(job::DatabaseBackend& backend, TcpProxy& proxy, CutAt at, int nth, bool* cut) {
  auto calls = std::make_shared<int>(0);
  backend.session().database().SetStatementHook(
      [&proxy, at, nth, cut, calls](const std::string& sql) {
        if (*cut) return;
        const bool call = sql.rfind("EXECUTE BLOCK", 0) == 0;
        if (call) ++*calls;
        const bool here = at == CutAt::kCall ? call : sql == "COMMIT";
        if (here && *calls == nth) {
          *cut = true;
          proxy.Cut();
        }
      });
}

struct CutCase {
  const char* name;
  int commitEvery;
  CutAt at;
  int nthCall;
};

// The command line's importer, in this process with the real database backend, so that the
// statement hook can cut the proxy at an exact point; it reports as lomaxit-import does.
class CliServerGoneTest : public DriverFaultTest, public ::testing::WithParamInterface<CutCase> {
 protected:
  struct Outcome {
    int exitCode = -1;
    std::string err;
  };

  Outcome Import(const CutCase& c, const std::string& file, const std::string& summaryJson) {
    auto backend = std::make_unique<job::DatabaseBackend>();
    bool cut = false;
    CutAtTurn(*backend, *proxy_, c.at, c.nthCall, &cut);
    cli::Options options;
    options.file = file;
    options.commitEvery = c.commitEvery;
    options.summaryJsonPath = summaryJson;
    cli::RunSettings settings;
    settings.profile = profilePath_;
    settings.database = proxy_->Through(path_);
    settings.user = server_.user;
    settings.password = server_.password;
    settings.skipFirstLine = false;
    std::ostringstream out, err;
    volatile std::sig_atomic_t interrupted = 0;
    cli::Importer importer(options, settings, cli::Console{out, err, false}, &interrupted, {},
                           std::move(backend));
    Outcome o;
    o.exitCode = importer.Run();
    o.err = err.str();
    EXPECT_TRUE(cut) << "the run never reached the cut";
    return o;
  }
};

TEST_P(CliServerGoneTest, ExitsWithTheReasonAndTheLinesDone) {
  const CutCase& c = GetParam();
  const std::string file = dir_ + "/people.txt";
  const std::string json = dir_ + "/summary.json";
  WriteFile(file, People(1, 300));
  const Outcome r = Import(c, file, json);

  // Lines were committed before the cut: the run stopped partway.
  EXPECT_EQ(r.exitCode, 3) << r.err;
  EXPECT_NE(r.err.find("the connection to the database was lost: "), std::string::npos) << r.err;
  // Firebird's own reason for the broken connection.
  EXPECT_TRUE(std::regex_search(r.err, std::regex("Error (reading|writing) data|connection "
                                                  "(lost|shutdown)|network request")))
      << r.err;
  std::smatch done;
  ASSERT_TRUE(std::regex_search(r.err, done,
                                std::regex("; (\\d+) lines? done(, the last of them failed)?")))
      << r.err;
  const int linesDone = std::stoi(done[1]);
  const bool lastFailed = done[2].matched;
  const nlohmann::json summary = nlohmann::json::parse(ReadFile(json));
  const int reported = summary["inserted"];
  const int stored = probe_->Count("USERS");
  ExpectWholeLines(stored);

  // The lines of the calls before the cut's.
  const int before = (c.nthCall - 1) * c.commitEvery;
  if (c.commitEvery == 1 && c.at == CutAt::kCommit) {
    // One transaction a line, many lines a call. Cut before the commit of the call's own
    // transaction, which holds nothing: every row of the call had committed on its own inside
    // it and was answered, so none is uncertain. The next call meets the cut before it is
    // sent, and its first line is the failed last one.
    EXPECT_TRUE(lastFailed) << r.err;
    EXPECT_EQ(reported, stored) << r.err;
    EXPECT_EQ(linesDone, stored + 1) << r.err;
    EXPECT_GE(stored, c.nthCall) << r.err;
    EXPECT_TRUE(summary["uncertain"].is_null()) << summary;
  } else if (c.commitEvery == 1) {
    // Cut before the call: it never reached the server, but the importer cannot know that:
    // the call's lines are uncertain. Every line counted is stored, the uncertain ones end the
    // lines done.
    EXPECT_FALSE(lastFailed) << r.err;
    EXPECT_EQ(reported, stored) << r.err;
    EXPECT_GE(stored, c.nthCall - 1) << r.err;
    ASSERT_TRUE(summary["uncertain"].is_object()) << summary;
    EXPECT_EQ(summary["uncertain"]["from"], stored + 1) << summary;
    EXPECT_EQ(summary["uncertain"]["to"], linesDone) << summary;
    EXPECT_LE(linesDone - stored, static_cast<int>(db::Writer::kLinesPerCall)) << r.err;
    // Uncertain lines are neither imported nor failed: no error at all.
    EXPECT_EQ(summary["errors"], 0) << summary;
    EXPECT_NE(r.err.find("lost its answer: whether the server kept"), std::string::npos) << r.err;
  } else if (c.at == CutAt::kCall) {
    // The call never reached the server: its first row is the failed last line, and every line
    // reported done is stored.
    EXPECT_EQ(linesDone, before + 1) << r.err;
    EXPECT_TRUE(lastFailed) << r.err;
    EXPECT_EQ(reported, before) << r.err;
    EXPECT_EQ(stored, before) << r.err;
    EXPECT_TRUE(summary["uncertain"].is_null()) << summary;
  } else {
    // The cut commit's lines were written and are named uncertain, not counted: the server
    // kept all of them or none. Every line counted is stored.
    const int written = c.commitEvery;
    EXPECT_EQ(linesDone, before + written) << r.err;
    EXPECT_FALSE(lastFailed) << r.err;
    EXPECT_EQ(summary["uncertain"],
              nlohmann::json({{"from", before + 1}, {"to", before + written}}))
        << summary;
    EXPECT_NE(r.err.find("lost its answer: whether the server kept"), std::string::npos) << r.err;
    EXPECT_EQ(reported, before) << r.err;
    EXPECT_TRUE(stored == before || stored == before + written) << stored << "\n" << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fault, CliServerGoneTest,
    ::testing::Values(CutCase{"CommitEachLineDuringTheCall", 1, CutAt::kCall, 3},
                      CutCase{"CommitEachLineBeforeTheCommit", 1, CutAt::kCommit, 3},
                      CutCase{"CommitEvery25DuringTheCall", 25, CutAt::kCall, 3},
                      CutCase{"CommitEvery25BeforeTheCommit", 25, CutAt::kCommit, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// A call of many lines, each committed on its own, cut just before it is sent: the lines
// before it are known done and stored; the call's lines are each uncertain (the job cannot
// know that it never arrived) and told so in their order; no line after them is written. Cut
// just before the commit of the call's own transaction, which holds nothing: every line of the
// call was committed inside it and is told done; the next line fails, as the next call meets
// the cut, and nothing is uncertain.
TEST_F(DriverFaultTest, ACutCallLeavesItsLinesUncertain) {
  for (const CutAt at : {CutAt::kCall, CutAt::kCommit}) {
    SCOPED_TRACE(at == CutAt::kCall ? "before the call" : "before its commit");
    if (at != CutAt::kCall) SetUp();  // a new database and proxy
    struct Told {
      int64_t lineNo;
      bool ok, uncertain;
    };
    struct Lines : job::JobObserver {
      std::vector<Told> told;
      int32_t errorsShown = -1;  // what the window's error counter would show last
      void LineDone(const job::LineResult& l) override {
        told.push_back({l.lineNo, l.status.ok(), l.uncertain});
      }
      void Counters(int32_t, int32_t errors) override { errorsShown = errors; }
    } observer;
    const std::string file = dir_ + "/people.txt";
    WriteFile(file, People(1, 300));
    auto backend = std::make_unique<job::DatabaseBackend>();
    bool cut = false;
    CutAtTurn(*backend, *proxy_, at, 3, &cut);
    job::ImportJob job(std::move(backend));
    job::JobRequest request;
    request.profilePath = profilePath_;
    request.inputPath = file;
    request.connection.Database = proxy_->Through(path_);
    request.connection.UserName = server_.user;
    request.connection.Password = server_.password;
    request.run.skipFirstLine = false;
    const job::JobResult r = job.Execute(request, observer);

    ASSERT_TRUE(cut);
    EXPECT_TRUE(r.status.IsConnectionLost()) << r.status.message();
    ASSERT_FALSE(observer.told.empty());
    if (at == CutAt::kCommit) {
      // Every line done and stored but the last told, which failed with the connection.
      EXPECT_EQ(r.uncertainFrom, 0);
      EXPECT_EQ(r.uncertainTo, 0);
      for (size_t i = 0; i < observer.told.size(); ++i) {
        const Told& t = observer.told[i];
        EXPECT_EQ(t.lineNo, static_cast<int64_t>(i + 1));
        EXPECT_FALSE(t.uncertain) << "line " << t.lineNo;
        EXPECT_EQ(t.ok, i + 1 < observer.told.size()) << "line " << t.lineNo;
      }
      const int stored = static_cast<int>(observer.told.size()) - 1;
      EXPECT_GE(stored, 3);  // at least three calls of lines
      EXPECT_EQ(probe_->Count("USERS"), stored);
      ExpectWholeLines(stored);
      continue;
    }
    // Every line in order: done, then the uncertain ones, which end the run.
    for (size_t i = 0; i < observer.told.size(); ++i) {
      const Told& t = observer.told[i];
      EXPECT_EQ(t.lineNo, static_cast<int64_t>(i + 1));
      const bool inRange = t.lineNo >= r.uncertainFrom && t.lineNo <= r.uncertainTo;
      EXPECT_EQ(t.uncertain, inRange) << "line " << t.lineNo;
      EXPECT_EQ(t.ok, !inRange) << "line " << t.lineNo;
    }
    EXPECT_GE(r.uncertainFrom, 3);  // two calls of lines before the cut's
    // Neither imported nor failed: the lines done before them are all the run counts, and
    // none of them is an error.
    EXPECT_EQ(r.errors, 0);
    EXPECT_EQ(observer.errorsShown, 0);
    EXPECT_EQ(r.uncertainTo, observer.told.back().lineNo);
    EXPECT_LE(r.uncertainTo - r.uncertainFrom + 1, static_cast<int64_t>(db::Writer::kLinesPerCall));
    // Here the uncertain lines were never stored: the cut came before they were sent.
    EXPECT_EQ(probe_->Count("USERS"), r.uncertainFrom - 1);
    EXPECT_EQ(probe_->Count("USERS", "USER_ID >= " + std::to_string(r.uncertainFrom)), 0);
    ExpectWholeLines(static_cast<int>(r.uncertainFrom - 1));
  }
}

TEST_F(DriverFaultTest, WindowShowsTheErrorOnceAndReturnsToIdle) {
  const std::string file = dir_ + "/people.txt";
  WriteFile(file, People(1, 30));
  QStringList errors;
  app::SetErrorDisplay([&](const QString& text) { errors << text; });
  QStringList messages;
  {
    app::TForm1 form;
    form.MessageBox = [&](const QString& text, QMessageBox::Icon, QMessageBox::StandardButtons,
                          QMessageBox::StandardButton answer, const QString&) {
      messages << text;
      return answer;
    };
    form.ExecuteDialog = [&](QFileDialog&) -> std::optional<QString> {
      return QString::fromStdString(file);
    };
    form.Profile.LoadProfile(profilePath_);
    form.cbSkipFirstLine->setChecked(false);
    form.edDatabase->setText(QString::fromStdString(proxy_->Through(path_)));
    form.edUserName->setText(QString::fromStdString(server_.user));
    form.edPassword->setText(QString::fromStdString(server_.password));
    int lines = 0;
    form.BetweenLines = [&] {
      if (++lines == 8) proxy_->Cut();
    };

    form.butRun->click();
    EXPECT_EQ(errors.size(), 1) << errors.join(" | ").toStdString();
    EXPECT_TRUE(messages.isEmpty()) << messages.join(" | ").toStdString();
    EXPECT_FALSE(form.Running());
    EXPECT_TRUE(form.butRun->isEnabled());
    EXPECT_FALSE(form.butCancel->isEnabled());
    EXPECT_FALSE(form.Job.Connected());
    // The cut comes while the lines of a call are told (all of them committed); the next
    // call's first line fails and is counted.
    const int stored = probe_->Count("USERS");
    EXPECT_GE(stored, 8);
    EXPECT_EQ(form.lblRecords->text(), QString::number(stored + 1));
    EXPECT_EQ(form.lblError->text(), "1");
    ExpectWholeLines(stored);

    // The server is back: the next run imports the whole file.
    proxy_->Restore();
    form.BetweenLines = {};
    form.butRun->click();
    EXPECT_EQ(errors.size(), 1) << errors.join(" | ").toStdString();
    EXPECT_EQ(form.lblRecords->text(), "30");
    EXPECT_EQ(form.lblError->text(), "0");
    EXPECT_FALSE(form.Job.Connected());
    ExpectWholeLines(30);
  }
  app::SetErrorDisplay(nullptr);
}

}  // namespace
}  // namespace lomaxit::test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  lomaxit::app::TApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
