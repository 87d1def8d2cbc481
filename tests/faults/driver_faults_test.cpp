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
#include <regex>

#include "app/application.h"
#include "app/unit1.h"
#include "tests/cli/process.h"
#include "tests/db/db_test_support.h"
#include "tests/faults/proxy.h"
#include "tests/support/testdb.h"

namespace lomaxit::test {
namespace {

std::string People(int first, int last) {
  std::string text;
  for (int i = first; i <= last; ++i)
    text += std::to_string(i) + ";Last" + std::to_string(i) + ";First;" + std::to_string(1000 + i) +
            "\r\n";
  return text;
}

class DriverFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = LocalServer();
    if (!server_.available()) GTEST_SKIP() << "no local Firebird server";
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

struct CliCase {
  const char* name;
  int commitEvery;
  int cutAt;  // the proxy cuts once this many people are committed
};

class CliServerGoneTest : public DriverFaultTest, public ::testing::WithParamInterface<CliCase> {};

TEST_P(CliServerGoneTest, ExitsWithTheReasonAndTheLinesDone) {
  const CliCase& c = GetParam();
  const std::string file = dir_ + "/people.txt";
  WriteFile(file, People(1, 3000));
  ProcessOptions options;
  options.env["XDG_CONFIG_HOME"] = dir_ + "/xdg";
  options.env["XDG_DATA_HOME"] = dir_ + "/xdg";
  options.env["LOMAXIT_DEFAULTS_FILE"] = dir_ + "/no-defaults.ini";
  options.env["LOMAXIT_PASSWORD"] = server_.password;
  options.timeoutSeconds = 120;
  // The signal is only the poll's way to stop once the cut is made; the process ignores it.
  options.signal = SIGCONT;
  options.when = [&] {
    if (probe_->Count("USERS") < c.cutAt) return false;
    proxy_->Cut();
    return true;
  };
  const ProcessResult r =
      RunProcess({LOMAXIT_IMPORT_BIN, "--profile", profilePath_, "--database",
                  proxy_->Through(path_), "--user", server_.user, "--no-skip-first-line",
                  "--commit-every", std::to_string(c.commitEvery), file},
                 options);

  EXPECT_EQ(r.exitCode, 2) << r.err;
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
  std::smatch inserted;
  ASSERT_TRUE(std::regex_search(r.err, inserted, std::regex("inserted (\\d+) (person|people)")))
      << r.err;

  const int stored = probe_->Count("USERS");
  const int reported = std::stoi(inserted[1]);
  EXPECT_GE(stored, c.cutAt);
  EXPECT_LT(linesDone, 3000);
  ExpectWholeLines(stored);
  // The cut comes right after a commit the probe saw; it may take that commit's answer with
  // it, and then the last commit's outcome is not known to the importer.
  if (c.commitEvery == 1) {
    EXPECT_TRUE(stored == linesDone - 1 || stored == linesDone) << r.err;
    EXPECT_TRUE(reported == stored || reported == stored - 1) << r.err;
  } else if (r.err.find("lost its answer: whether the server kept them is not known") !=
             std::string::npos) {
    EXPECT_EQ(stored % c.commitEvery, 0);
    EXPECT_TRUE(reported == stored || reported == stored - c.commitEvery) << r.err;
  } else {
    EXPECT_EQ(stored % c.commitEvery, 0);
    EXPECT_EQ(reported, stored) << r.err;  // the summary counts what stayed
    if (linesDone - 1 > stored) {
      EXPECT_NE(r.err.find("had not been committed and are not imported"), std::string::npos)
          << r.err;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, CliServerGoneTest,
                         ::testing::Values(CliCase{"CommitEachLine", 1, 20},
                                           CliCase{"CommitEvery25", 25, 50}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DriverFaultTest, WindowShowsTheErrorOnceAndReturnsToIdle) {
  const std::string file = dir_ + "/people.txt";
  WriteFile(file, People(1, 30));
  QStringList errors;
  app::SetErrorDisplay([&](const QString& text) { errors << text; });
  QStringList messages;
  {
    app::TForm1 form;
    form.MessageBox = [&](const QString& text, QMessageBox::Icon, QMessageBox::StandardButtons,
                          QMessageBox::StandardButton answer) {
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
    EXPECT_EQ(form.lblRecords->text(), "9");  // the failed line counted
    EXPECT_EQ(form.lblError->text(), "1");
    ExpectWholeLines(8);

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
