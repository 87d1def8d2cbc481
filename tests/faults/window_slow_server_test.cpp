// The window while its server is slow: a call held by the proxy leaves the window's event loop
// running (a timer fires, Cancel is handled), the run then stops before its next line, and the
// strip tells how it ended. The window and its job are in this process, offscreen.
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QtTest>
#include <filesystem>

#include "app/application.h"
#include "app/profile_editor.h"
#include "app/unit1.h"
#include "import/interrupt.h"
#include "tests/app/test_env.h"
#include "tests/db/db_test_support.h"
#include "tests/faults/people.h"
#include "tests/faults/proxy.h"
#include "tests/support/testdb.h"

using namespace lomaxit;
using namespace lomaxit::test;

namespace {}  // namespace

class WindowSlowServerTest : public QObject {
  Q_OBJECT

 private:
  ServerAccess server_;
  std::string path_, dir_, profile_;
  std::unique_ptr<TcpProxy> proxy_;
  std::unique_ptr<Probe> probe_;
  QStringList errors_, messages_;

  std::unique_ptr<app::TForm1> Form(const std::string& file) {
    auto form = std::make_unique<app::TForm1>();
    form->show();  // restores the saved settings: the fields are set after it
    form->MessageBox = [this](const QString& text, QMessageBox::Icon, QMessageBox::StandardButtons,
                              QMessageBox::StandardButton answer, const QString&) {
      messages_ << text;
      return answer;
    };
    form->ExecuteDialog = [file](QFileDialog&) -> std::optional<QString> {
      return QString::fromStdString(file);
    };
    form->Profile.LoadProfile(profile_);
    form->cbSkipFirstLine->setChecked(false);
    form->edDatabase->setText(QString::fromStdString(proxy_->Through(path_)));
    form->edUserName->setText(QString::fromStdString(server_.user));
    form->edPassword->setText(QString::fromStdString(server_.password));
    return form;
  }

 private slots:
  void init() {
    server_ = LocalServer();
    if (!server_.available()) QSKIP("no local Firebird server");
    path_ = NewServerDatabase("window-slow");
    probe_ = std::make_unique<Probe>(server_.host + ":" + path_, server_.user, server_.password);
    proxy_ = std::make_unique<TcpProxy>();
    dir_ = TempDir() + "/window-slow-" + std::to_string(QCoreApplication::applicationPid());
    std::filesystem::create_directories(dir_);
    profile_ = dir_ + "/people.profile";
    WriteFile(profile_, "[Columns]\r\nId=0\r\nLastName=1\r\nFirstName=2\r\nCard=3\r\n");
    errors_.clear();
    messages_.clear();
    app::SetErrorDisplay([this](const QString& text) { errors_ << text; });
  }
  void cleanup() {
    app::SetErrorDisplay(nullptr);
    proxy_.reset();
  }

  // A call of the run held by the proxy: the window's timers fire and its Cancel is taken;
  // once the call returns, no line after it is started.
  void heldCallLeavesTheWindowAliveAndCancelStopsTheRun() {
    const std::string file = dir_ + "/people.txt";
    const int total = 3000;
    WriteFile(file, People(1, total));
    auto form = Form(file);
    bool held = false, cancelEnabled = false;
    int ticksWhileHeld = 0;
    QTimer tick;
    tick.setInterval(20);
    connect(&tick, &QTimer::timeout, [&] {
      if (!held) {
        // The run has told its first lines: hold its next call.
        if (form->lblRecords->text().isEmpty()) return;
        proxy_->PauseAtTurn(proxy_->turns() + 1);
        held = proxy_->WaitPaused(std::chrono::seconds(20));
        return;
      }
      if (++ticksWhileHeld == 5) {
        cancelEnabled = form->butCancel->isEnabled();
        QTest::mouseClick(form->butCancel, Qt::LeftButton);
        proxy_->Resume();
      }
    });
    tick.start();
    form->butRun->click();
    tick.stop();
    QVERIFY(held);
    QVERIFY(ticksWhileHeld >= 5);
    QVERIFY(cancelEnabled);
    QVERIFY2(errors_.isEmpty(), qPrintable(errors_.join(" | ")));
    QVERIFY(messages_.isEmpty());
    QVERIFY(!form->Running());
    QVERIFY(form->butRun->isEnabled());
    QVERIFY(!form->butCancel->isEnabled());
    QVERIFY(!form->Job.Connected());
    const int records = form->lblRecords->text().toInt();
    QVERIFY(records > 0);
    QVERIFY(records < total);
    QCOMPARE(probe_->Count("USERS"), records);
    // The strip tells the run was cancelled, and where.
    QVERIFY(form->lblResult->isVisible());
    QVERIFY2(form->lblResult->text().contains(QStringLiteral("отменён на строке %1").arg(records)),
             qPrintable(form->lblResult->text()));
    QVERIFY(!form->pbProgress->isVisible());
  }

  // Cancel while a call stays held: the call is cancelled a second later and, as it still does
  // not return, abandoned; the run ends there without waiting for the call's time limit (60 s),
  // the connection closed, and the strip says where it stopped.
  void cancelEndsACallThatDoesNotReturn() {
    const std::string file = dir_ + "/people.txt";
    const int total = 3000;
    WriteFile(file, People(1, total));
    auto form = Form(file);
    bool held = false, clicked = false;
    QTimer tick;
    tick.setInterval(20);
    connect(&tick, &QTimer::timeout, [&] {
      if (!held) {
        if (form->lblRecords->text().isEmpty()) return;
        proxy_->PauseAtTurn(proxy_->turns() + 1);
        held = proxy_->WaitPaused(std::chrono::seconds(20));
        return;
      }
      if (!clicked) {
        QTest::mouseClick(form->butCancel, Qt::LeftButton);
        clicked = true;
      }
    });
    tick.start();
    form->butRun->click();  // returns only when the run has ended
    tick.stop();
    QVERIFY(held);
    QVERIFY(clicked);
    QVERIFY(!form->Running());
    QVERIFY(!form->Job.Connected());
    QVERIFY(form->butRun->isEnabled());
    const int records = form->lblRecords->text().toInt();
    QVERIFY(records < total);
    QVERIFY2(form->lblResult->text().contains(QStringLiteral("на строке %1").arg(records)),
             qPrintable(form->lblResult->text()));
    proxy_->Resume();
  }

  // The connect itself held: the window still repaints and its timers fire, and closing it
  // drops the attempt without a question.
  void closeDuringAHeldConnectDropsIt() {
    const std::string file = dir_ + "/people.txt";
    WriteFile(file, People(1, 5));
    auto form = Form(file);
    proxy_->PauseAtTurn(proxy_->turns() + 1);
    bool held = false;
    int ticks = 0;
    QTimer tick;
    tick.setInterval(20);
    connect(&tick, &QTimer::timeout, [&] {
      if (!held) {
        held = proxy_->WaitPaused(std::chrono::seconds(20));
        return;
      }
      if (++ticks == 5) form->close();
    });
    tick.start();
    form->butRun->click();
    tick.stop();
    QVERIFY(held);
    QVERIFY(ticks >= 5);
    QVERIFY(messages_.isEmpty());  // no question: nothing was running
    QVERIFY(!form->isVisible());
    QVERIFY(!form->Job.Connected());
    QCOMPARE(probe_->Count("USERS"), 0);
    proxy_->Resume();
    ClearInterrupt();
    app::ResetTerminated();
  }

  // A line the server refuses is told by the server's error code in the user's words, with
  // the server's own text beside it.
  void serverRefusalIsToldInTheUsersWords() {
    const std::string file = dir_ + "/long.txt";
    WriteFile(file, "1;Last1;First;1001\r\n2;" + std::string(60, 'L') + ";First;1002\r\n");
    auto form = Form(file);
    form->edDatabase->setText(QString::fromStdString(server_.host + ":" + path_));
    form->butRun->click();
    QVERIFY2(errors_.isEmpty(), qPrintable(errors_.join(" | ")));
    QCOMPARE(form->lblError->text(), QString("1"));
    QCOMPARE(form->Problems.size(), 1);
    QCOMPARE(form->Problems[0].lineNo, 2);
    QCOMPARE(form->Problems[0].reason, QStringLiteral("текст длиннее, чем вмещает поле базы"));
    QVERIFY2(form->Problems[0].serverText.contains("truncation"),
             qPrintable(form->Problems[0].serverText));
    // Its lines side by side, not its line feeds escaped as on a terminal.
    QVERIFY2(!form->Problems[0].serverText.contains("\\x0a"),
             qPrintable(form->Problems[0].serverText));
  }

  // The profile editor asks its database on a thread of its own: with the connect held by the
  // proxy the editor is open and shows the file at once, the dates left to the server; once
  // the server answers, the date it refuses marks its line.
  void theEditorAsksItsDatabaseOffTheWindowThread() {
    const std::string file = dir_ + "/dates.txt";
    WriteFile(file, "1;Last1;15.03.1980\r\n2;Last2;31.02.1985\r\n");
    const std::string profile = dir_ + "/dates.profile";
    WriteFile(profile, "[Columns]\r\nId=0\r\nLastName=1\r\nBirthDay=2\r\n");
    auto form = Form(file);
    form->Profile.LoadProfile(profile);
    proxy_->PauseAtTurn(proxy_->turns() + 1);
    QTest::mouseClick(form->butEditProfile, Qt::LeftButton);
    auto* editor = form->findChild<app::TProfileEditor*>();
    QVERIFY(editor != nullptr);
    QVERIFY(editor->isVisible());
    QVERIFY(proxy_->WaitPaused(std::chrono::seconds(20)));
    QCOMPARE(editor->lblDatabase->text(), QString("Соединение с базой данных..."));
    QTest::mouseClick(editor->butOpenFile, Qt::LeftButton);
    QCOMPARE(editor->gridRows->rowCount(), 2);
    const QString unknown =
        "в порядке; Дата рождения «31.02.1985»: примет ли сервер дату, "
        "станет известно при импорте";
    QCOMPARE(editor->gridRows->item(1, 0)->text(), unknown);
    QVERIFY(editor->property("databaseBusy").toBool());

    proxy_->Resume();
    const QDeadlineTimer guard(60000);
    while (editor->property("databaseBusy").toBool() && !guard.hasExpired())
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    QVERIFY(!editor->property("databaseBusy").toBool());
    QCOMPARE(editor->lblDatabase->text(),
             QString("Даты, подразделения и уровни доступа сверены с базой данных"));
    QCOMPARE(editor->gridRows->item(0, 0)->text(), QString("в порядке"));
    QVERIFY2(editor->gridRows->item(1, 0)->text().startsWith(
                 "отклонена: Дата рождения «31.02.1985»: сервер не принимает дату ("),
             qPrintable(editor->gridRows->item(1, 0)->text()));
    QVERIFY2(errors_.isEmpty(), qPrintable(errors_.join(" | ")));
  }

  // Rejected lines are listed with their reasons and saved with their own bytes.
  void rejectedLinesAreListedAndSaved() {
    const std::string file = dir_ + "/mixed.txt";
    WriteFile(file,
              "1;Last1;First;1001\r\nx;Last2;First;1002\r\n3;;;1003\r\n4;Last4;First;1004\r\n");
    auto form = Form(file);
    form->edDatabase->setText(QString::fromStdString(server_.host + ":" + path_));
    // During the run the strip shows the progress by the file's bytes and the line.
    QStringList progress;
    bool barShown = true;
    form->BetweenLines = [&] {
      barShown = barShown && form->pbProgress->isVisible() && !form->lblResult->isVisible();
      progress << form->lblProgress->text();
    };
    form->butRun->click();
    QVERIFY(barShown);
    QCOMPARE(progress.size(), 4);
    QVERIFY2(progress.last().startsWith(QStringLiteral("строка 4 из ≈4")),
             qPrintable(progress.last()));
    QCOMPARE(form->pbProgress->value(), form->pbProgress->maximum());
    QVERIFY2(errors_.isEmpty(), qPrintable(errors_.join(" | ")));
    QCOMPARE(form->lblRecords->text(), QString("4"));
    QCOMPARE(form->lblError->text(), QString("2"));
    QVERIFY2(form->lblResult->text().startsWith(QStringLiteral(
                 "Импортировано 2 из 4 строк: добавлено 2, обновлено 0, без изменений 0, "
                 "отклонено 2, ошибок 0")),
             qPrintable(form->lblResult->text()));
    QCOMPARE(form->Problems.size(), 2);
    QCOMPARE(form->Problems[0].lineNo, 2);
    QCOMPARE(form->Problems[0].reason, QStringLiteral("идентификатор не целое число"));
    QCOMPARE(form->Problems[1].lineNo, 3);
    QCOMPARE(form->Problems[1].reason, QStringLiteral("не указаны фамилия или ФИО"));
    QVERIFY(form->butDetails->isVisible());
    form->butDetails->click();
    QCOMPARE(form->gridProblems->rowCount(), 2);
    QCOMPARE(form->gridProblems->item(1, 0)->text(), QString("3"));
    const QString saved = QString::fromStdString(dir_ + "/rejects.txt");
    QCOMPARE(form->SaveRejects(saved).code(), Status::Code::kOk);
    QFile out(saved);
    QVERIFY(out.open(QIODevice::ReadOnly));
    QCOMPARE(out.readAll(), QByteArray("x;Last2;First;1002\r\n3;;;1003\r\n"));
    // The next start shows the same line, and the counters stay empty.
    app::TForm1 next;
    next.show();
    QCOMPARE(next.lblResult->text(), form->lblResult->text());
    QVERIFY(next.lblRecords->text().isEmpty());
  }
};

int main(int argc, char** argv) {
  IsolatedEnvironment env;  // the window's settings and journal in a scratch folder
  app::TApplication app(argc, argv);
  WindowSlowServerTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "window_slow_server_test.moc"
